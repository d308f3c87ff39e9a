/*
 * Performs one blocking HTTPS GET over a fresh TLS connection, with a single deadline covering
 * everything from name lookup to the last body byte. The address is parsed first, then the
 * exchange is opened, the request written, and header and body read in separate steps. Failures up
 * to the header become the returned error; a failure in the body travels inside the response next
 * to its status.
 */
#include "updater/https.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/tls_exchange.hpp"

namespace korvane::updater {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

struct Url {
    std::string host;  // without brackets
    std::string port = "443";
    std::string target = "/";
};

Result<Url> parse_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return failf("nicht unterstützte Adresse {}: nur https", url);
    std::string rest = url.substr(scheme.size());
    Url u;
    // A query may follow the host directly, so either character ends the authority. With neither,
    // substr takes the whole rest and the target stays "/".
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) u.target = rest.substr(slash);
    // A request target has to start with a slash.
    if (u.target.starts_with("?")) u.target = "/" + u.target;
    // User information in the address is refused instead of being dropped silently.
    if (authority.find('@') != std::string::npos) return failf("ungültige Adresse {}", url);
    if (!split_host_port(authority, u.host, u.port)) return failf("ungültige Adresse {}", url);
    if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
        return failf("ungültige Adresse {}", url);
    return u;
}

}  // namespace

Result<HttpsResponse> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body) {
    auto u = parse_url(url);
    if (!u) return fail(u.error());
    // Fixed once as a point in time, so slow steps use up the time of later ones instead of each
    // getting the full timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string timeout_text = fmt::format("zeitlimit von {} ms überschritten", timeout.count());
    try {
        TlsExchange ex({.deadline = deadline});
        if (auto t = ex.setup(); !t) return fail(t.error());
        // The deadline ends a step with the stream's time-out, or a lookup cancelled.
        auto expired = [](const beast::error_code& ec, bool lookup) {
            return ec == beast::error::timeout || (lookup && ec == net::error::operation_aborted);
        };
        if (auto f = ex.open(u->host, u->port)) {
            using Step = TlsExchange::Failure::Step;
            // Tested first, as this message uses neither the error code nor the timeout check.
            if (f->step == Step::peer) return failf("TLS-Einrichtung für {} fehlgeschlagen", u->host);
            if (expired(f->ec, f->step == Step::lookup)) return failf("{}: {}", url, timeout_text);
            if (f->step == Step::lookup) return failf("{}: Namensauflösung: {}", url, f->ec.message());
            if (f->step == Step::connect) return failf("{}: verbinden: {}", url, f->ec.message());
            std::string why = f->ec.message();
            if (auto v = f->verify_text(); !v.empty()) why = fmt::format("{} ({})", why, v);
            return failf("{}: TLS-Handshake: {}", url, why);
        }

        http::request<http::empty_body> req{http::verb::get, u->target, 11};
        bool default_port = u->port == "443";
        // A colon in the host means an IPv6 literal, which needs its brackets back: "::1" with
        // port 8443 becomes "[::1]:8443".
        std::string host_header = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        if (!default_port) host_header += ":" + u->port;
        req.set(http::field::host, host_header);
        req.set(http::field::user_agent, "korvane-daemon");
        req.set(http::field::connection, "close");
        if (auto ec = ex.write(req)) {
            if (expired(ec, false)) return failf("{}: {}", url, timeout_text);
            return failf("{}: anfrage senden: {}", url, ec.message());
        }

        http::response_parser<http::string_body> parser;
        // Set before reading starts, so an oversized body is stopped during the transfer and not
        // after it fills memory.
        parser.body_limit(max_body);
        if (auto ec = ex.read_header(parser)) {
            if (expired(ec, false)) return failf("{}: {}", url, timeout_text);
            return failf("{}: antwort lesen: {}", url, ec.message());
        }

        HttpsResponse out;
        out.status = static_cast<int>(parser.get().result_int());
        // Any other status is returned without its body and without an error, so callers must
        // check status.
        if (out.status != 200) return out;

        // From here on the status is 200 even if the body fails; callers have to look at
        // body_error before they use the body, which stays empty then.
        if (auto ec = ex.read(parser)) {
            if (expired(ec, false)) {
                out.body_error = Error(timeout_text, Errc::timeout);
            } else {
                out.body_error = Error(ec == http::error::body_limit ? fmt::format("antwort größer als {} Bytes", max_body)
                                                                     : ec.message());
            }
            return out;
        }
        out.body = parser.release().body();
        return out;
    } catch (const std::exception& e) {
        // Exceptions thrown during the exchange end here and become an ordinary error result.
        return failf("{}: {}", url, e.what());
    }
}

}  // namespace korvane::updater
