#include "updater/https.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/tls.hpp"

namespace korvane::updater {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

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
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) u.target = rest.substr(slash);
    if (u.target.starts_with("?")) u.target = "/" + u.target;
    if (authority.find('@') != std::string::npos) return failf("ungültige Adresse {}", url);
    if (!split_host_port(authority, u.host, u.port)) return failf("ungültige Adresse {}", url);
    if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
        return failf("ungültige Adresse {}", url);
    return u;
}

// Runs the io_context until done is set or the deadline passes; on the
// deadline everything in flight is cancelled and the time-out reported.
bool run_until(net::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline,
               const std::function<void()>& cancel) {
    ioc.restart();
    while (!done) {
        if (ioc.run_one_until(deadline) == 0 && !done) {
            if (std::chrono::steady_clock::now() >= deadline || ioc.stopped()) break;
        }
    }
    if (done) return true;
    cancel();
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    return false;
}

}  // namespace

Result<HttpsResponse> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body) {
    auto u = parse_url(url);
    if (!u) return fail(u.error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string timeout_text = fmt::format("zeitlimit von {} ms überschritten", timeout.count());
    try {
        net::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        if (auto t = tls_client_context(tls.native_handle()); !t) return fail(t.error());
        beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
        if (auto t = tls_client_peer(stream.native_handle(), u->host); !t)
            return failf("TLS-Einrichtung für {} fehlgeschlagen", u->host);
        tcp::resolver resolver(ioc);
        auto& lowest = beast::get_lowest_layer(stream);
        auto cancel = [&] {
            resolver.cancel();
            beast::error_code ignored;
            lowest.socket().close(ignored);
        };
        lowest.expires_at(deadline);

        bool done = false;
        beast::error_code ec;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(u->host, u->port, [&](beast::error_code e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            done = true;
        });
        if (!run_until(ioc, done, deadline, cancel)) return failf("{}: {}", url, timeout_text);
        if (ec) return failf("{}: Namensauflösung: {}", url, ec.message());

        done = false;
        lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e, done = true; });
        if (!run_until(ioc, done, deadline, cancel)) return failf("{}: {}", url, timeout_text);
        if (ec) return failf("{}: verbinden: {}", url, ec.message());

        done = false;
        stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e, done = true; });
        if (!run_until(ioc, done, deadline, cancel)) return failf("{}: {}", url, timeout_text);
        if (ec) {
            std::string why = ec.message();
            long vr = SSL_get_verify_result(stream.native_handle());
            if (vr != X509_V_OK) why = fmt::format("{} ({})", why, X509_verify_cert_error_string(vr));
            return failf("{}: TLS-Handshake: {}", url, why);
        }

        http::request<http::empty_body> req{http::verb::get, u->target, 11};
        bool default_port = u->port == "443";
        std::string host_header = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        if (!default_port) host_header += ":" + u->port;
        req.set(http::field::host, host_header);
        req.set(http::field::user_agent, "korvane-daemon");
        req.set(http::field::connection, "close");
        done = false;
        http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        if (!run_until(ioc, done, deadline, cancel)) return failf("{}: {}", url, timeout_text);
        if (ec) return failf("{}: anfrage senden: {}", url, ec.message());

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(max_body);
        done = false;
        http::async_read_header(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        if (!run_until(ioc, done, deadline, cancel)) return failf("{}: {}", url, timeout_text);
        if (ec) return failf("{}: antwort lesen: {}", url, ec.message());

        HttpsResponse out;
        out.status = static_cast<int>(parser.get().result_int());
        if (out.status != 200) return out;

        done = false;
        http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        if (!run_until(ioc, done, deadline, cancel)) {
            out.body_error = Error(timeout_text, Errc::timeout);
            return out;
        }
        if (ec) {
            out.body_error = Error(ec == http::error::body_limit ? fmt::format("antwort größer als {} Bytes", max_body)
                                                                 : ec.message());
            return out;
        }
        out.body = parser.release().body();
        return out;
    } catch (const std::exception& e) {
        return failf("{}: {}", url, e.what());
    }
}

}  // namespace korvane::updater
