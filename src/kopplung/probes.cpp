// The pairing probe (WebSocket over TLS) and the registry probe (HTTPS GET).
// Every connection verifies the peer's certificate chain against the system
// trust store and the certificate's name against the host it dialled.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/tls_exchange.hpp"
#include "common/text.hpp"
#include "kopplung/registry.hpp"
#include "kopplung/vorlauf.hpp"

namespace korvane::kopplung {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// host, port and target of an address.
struct Ziel {
    std::string host;  // without brackets
    std::string port;
    std::string target;
    bool is_ip = false;
    // Rebuilds what zerlege took apart: a colon in the host marks an IPv6 literal and brings the
    // brackets back, and the default port is dropped. "::1" with port 8443 gives "[::1]:8443",
    // "example.org" with port 443 stays "example.org".
    std::string host_header() const {
        std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        return port == "443" ? h : h + ":" + port;
    }
};

// Refuses characters that would end the authority or break out of the Host header line: spaces,
// control characters, and the separators / ? # @ and backslash. Bytes from 0x80 up are let
// through.
bool gueltiger_host(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h) {
        // Where char is signed, a byte above 0x7f would be negative and fall under the 0x20 test
        // without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    }
    return true;
}

// Splits "host[:port][/path]" (the part after the scheme).
Result<Ziel> zerlege(std::string_view rest) {
    Ziel z;
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    z.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A request target has to begin with a slash, so "host?x=1" becomes the target "/?x=1".
    if (z.target.front() == '?') z.target = "/" + z.target;
    if (!split_host_port(authority, z.host, z.port)) return fail(fmt::format("ungültiger Host {}", quote(authority)));
    if (!gueltiger_host(z.host)) return fail(fmt::format("ungültiger Host {}", quote(authority)));
    if (z.port.empty()) z.port = "443";
    // The digits are checked before std::stoi below, which throws on text that does not start with
    // a number.
    for (char c : z.port)
        if (c < '0' || c > '9') return fail(fmt::format("ungültiger Port {}", quote(z.port)));
    // The length test comes first and keeps std::stoi in range: five digits give at most 99999.
    // Port 0 and ports above 65535 are refused.
    if (z.port.size() > 5 || std::stoi(z.port) == 0 || std::stoi(z.port) > 65535)
        return fail(fmt::format("ungültiger Port {}", quote(z.port)));
    boost::system::error_code ec;
    // The overload with an error code does not throw; an error simply means the host is a name and
    // not an IP literal.
    net::ip::make_address(z.host, ec);
    z.is_ip = !ec;
    return z;
}

std::string text_of(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "zeitlimit überschritten";
    return ec.message();
}

// One TLS connection with a deadline; the caller's context ending cancels
// whatever is in flight.
class Verbindung {
public:
    // A trust store that cannot be read fails the handshake later.
    Verbindung(const Context& ctx, Clock::time_point deadline) : ctx_(ctx), ex_({.deadline = deadline, .ctx = &ctx}) {}

    // Connects and shakes hands through TlsExchange::open, then turns the step that failed into an
    // error text naming that step. A result that tests false means the stream is ready for use.
    template <class Stream>
    Status oeffne(Stream& stream, const Ziel& z) {
        auto f = ex_.open(stream_ssl(stream), z.host, z.port);
        if (!f) return ok();
        using Step = TlsExchange::Failure::Step;
        switch (f->step) {
        // A refused peer brings its own finished error, so it skips fehler and its error-code
        // text.
        case Step::peer: return fail(f->peer_error);
        case Step::lookup: return fail(fehler(fmt::format("lookup {}", z.host), f->ec));
        case Step::connect: return fail(fehler(fmt::format("connect {}:{}", z.host, z.port), f->ec));
        case Step::handshake: return fail(fehler("tls handshake", f->ec));
        }
        return ok();
    }

    // Runs one operation; the context ending meanwhile closes the stream.
    template <class Start>
    beast::error_code lauf(beast::tcp_stream& lowest, Start&& start) {
        return ex_.run(lowest, std::forward<Start>(start));
    }

    // A cancelled operation fails with some incidental error code. When the context has ended, its
    // own reason and code are therefore reported instead. Hole and PruefeRegistry pass on just the
    // text.
    Error fehler(std::string_view was, const beast::error_code& ec) const {
        if (ctx_.done()) return Error(fmt::format("{}: {}", was, ctx_.err().text()), ctx_.err().code());
        return Error(fmt::format("{}: {}", was, text_of(ec)));
    }

    // The streams are built on these two objects, so a Verbindung has to be declared before its
    // stream and outlive it.
    net::io_context& ioc() { return ex_.ioc(); }
    ssl::context& tls() { return ex_.tls(); }

private:
    // The two overloads let oeffne take either kind of stream: a plain TLS stream is returned as
    // it is, a WebSocket stream hands out the TLS layer below it.
    static beast::ssl_stream<beast::tcp_stream>& stream_ssl(beast::ssl_stream<beast::tcp_stream>& s) { return s; }
    static beast::ssl_stream<beast::tcp_stream>& stream_ssl(
        websocket::stream<beast::ssl_stream<beast::tcp_stream>>& s) {
        return s.next_layer();
    }

    // Held by reference, and its address is given to ex_ as well: the context must outlive the
    // connection.
    const Context& ctx_;
    TlsExchange ex_;
};

// Puts the sentinel's text in front and keeps the sentinel as the cause, which is what Ist looks
// for when it walks the chain.
Error mit_sentinel(const Error& sentinel, const std::string& rest) {
    return Error::wrap_text(fmt::format("{}: {}", sentinel.text(), rest), sentinel);
}

// The dashboard's answer is read strictly: a member of the wrong kind fails.
constexpr JsonStrict kLeser{
    .wrong_kind = "json: {0} ist {1}",
    .kind_text = "kein Text",
    .kind_integer = "keine ganze Zahl",
    .kind_boolean = "kein Wahrheitswert",
    .kind_object = "kein Objekt",
    .code = Errc::generic,
};

// The type decides which other field counts: "error" goes with error, "probe_ok" with vorlauf.
struct Antwort {
    std::string type, error;
    Vorlauf vorlauf;
};

// Turns the answer's text into an Antwort. The first member of a wrong kind ends the decoding with
// an error; without a "rootserver" member the Vorlauf keeps its defaults.
Result<Antwort> dekodiere(const std::string& text) {
    auto j = parse_json_bounded(text);
    if (j.is_discarded()) return fail("json: ungültiges JSON");
    if (!j.is_object()) return fail("json: Antwort ist kein Objekt");
    Antwort a;
    // The status is carried along: each further read happens only while the earlier ones
    // succeeded, so the first error is the one returned.
    Status s = kLeser.read(j, "type", a.type);
    if (s) s = kLeser.read(j, "error", a.error);
    if (!s) return fail(s.error());
    if (const nlohmann::json* it = json_member(j, "rootserver")) {
        const auto& rs = *it;
        if (auto p = kLeser.object(rs, "rootserver"); !p) return fail(p.error());
        // Passing kLeser.object is not taken as proof of an object: members are read only after
        // this second test, and otherwise the defaults stay.
        if (rs.is_object()) {
            Vorlauf& v = a.vorlauf;
            for (auto [k, f] : {std::pair{"name", &v.Name}, std::pair{"base_directory", &v.BaseDirectory},
                                std::pair{"system_user", &v.SystemUser}})
                if (auto t = kLeser.read(rs, k, *f); !t) return fail(t.error());
            if (const nlohmann::json* ab = json_member(rs, "absicht")) {
                if (auto p = kLeser.object(*ab, "absicht"); !p) return fail(p.error());
                if (ab->is_object()) {
                    Status t = kLeser.read(*ab, "fqdn", v.Absicht.Fqdn);
                    if (t) t = kLeser.read(*ab, "fastdl", v.Absicht.Fastdl);
                    if (t) t = kLeser.read(*ab, "datenbanken", v.Absicht.Datenbanken);
                    if (t) t = kLeser.read(*ab, "db_je_server", v.Absicht.DbJeServer);
                    if (!t) return fail(t.error());
                }
            }
        }
    }
    return a;
}

}  // namespace

const Error& ErrNichtErreichbar() {
    static const Error e("dashboard nicht erreichbar");
    return e;
}

const Error& ErrAbgelehnt() {
    static const Error e("daemon-id oder token abgelehnt");
    return e;
}

// The search starts with the error itself, so a bare sentinel matches as well as a wrapped one.
bool Ist(const Error& e, const Error& sentinel) {
    for (const Error* p = &e; p; p = p->cause())
        if (*p == sentinel) return true;
    return false;
}

// Registers with the probe flag set, reads a single answer and closes. The error's sentinel tells
// the caller what to do: ErrAbgelehnt means the dashboard itself said no, while an unusable
// address, a network failure, a timeout or an unreadable answer all carry ErrNichtErreichbar.
Result<Vorlauf> Hole(const Context& ctx, const std::string& adresse, const std::string& daemonId,
                     const std::string& token, std::chrono::milliseconds zeitlimit) {
    auto unerreichbar = [](const std::string& why) { return fail(mit_sentinel(ErrNichtErreichbar(), why)); };
    // The token travels in the first frame, so an address without TLS is turned down before
    // anything is dialled.
    if (!adresse.starts_with("wss://"))
        return unerreichbar(fmt::format("adresse {} ist keine wss://-Adresse", quote(adresse)));
    auto ziel = zerlege(std::string_view(adresse).substr(6));
    if (!ziel) return unerreichbar(ziel.error().text());

    // One point in time bounds the connection, the handshake and the exchange together. The
    // earlier limit wins: with a zeitlimit of 8 seconds and 3 seconds left in the context, it lies
    // 3 seconds ahead.
    auto deadline = Clock::now() + zeitlimit;
    if (auto r = ctx.remaining(); r && Clock::now() + *r < deadline) deadline = Clock::now() + *r;
    Verbindung v(ctx, deadline);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(v.ioc(), v.tls());
    auto& lowest = beast::get_lowest_layer(ws);

    if (auto s = v.oeffne(ws, *ziel); !s) return unerreichbar(s.error().text());
    // The WebSocket layer gets 30 seconds for its handshake, no idle limit and no keep-alive
    // pings.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    if (auto ec = v.lauf(lowest, [&](auto h) { ws.async_handshake(ziel->host_header(), ziel->target, std::move(h)); }))
        return unerreichbar(v.fehler("websocket handshake", ec).text());

    // Run at once as a lambda so that each return inside it, good or bad, still reaches the
    // closing handshake below.
    auto ergebnis = [&]() -> Result<Vorlauf> {
        // Like every frame but the event: keys in ascending order, one line feed.
        nlohmann::json msg = {
            {"type", "register"},
            {"payload", {{"token", token}, {"daemon_id", daemonId}, {"probe", true}}},
        };
        // With the replace handler, invalid UTF-8 in the token or id becomes a replacement
        // character instead of making dump throw. net::buffer merely refers to this string, so it
        // must live until the write has ended.
        std::string out = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        ws.text(true);
        if (auto ec = v.lauf(lowest, [&](auto h) { ws.async_write(net::buffer(out), std::move(h)); }))
            return unerreichbar(v.fehler("senden", ec).text());
        beast::flat_buffer buf;
        if (auto ec = v.lauf(lowest, [&](auto h) { ws.async_read(buf, std::move(h)); }))
            return unerreichbar(v.fehler("lesen", ec).text());
        if (!ws.got_text()) return unerreichbar("antwort ist keine Textnachricht");
        auto antwort = dekodiere(beast::buffers_to_string(buf.data()));
        if (!antwort) return unerreichbar(antwort.error().text());
        // An unknown type counts as unreachable, not as rejected: the token is not blamed for an
        // answer nobody understood.
        if (antwort->type == "probe_ok") return antwort->vorlauf;
        if (antwort->type == "error") return fail(mit_sentinel(ErrAbgelehnt(), antwort->error));
        return unerreichbar("unerwartete Antwort " + quote(antwort->type));
    }();

    // Close politely, but never wait long for the peer's close frame.
    auto close_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    // Takes the place of the exchange's deadline. The outcome of the close is ignored because the
    // result is already fixed.
    lowest.expires_at(close_deadline);
    (void)v.lauf(lowest, [&](auto h) { ws.async_close(websocket::close_reason(websocket::close_code::normal), std::move(h)); });
    return ergebnis;
}

// Asks for the header of "/v2/", follows redirects and judges the last status. An early exit
// leaves both flags at false and puts the reason into Grund.
Registrybefund PruefeRegistry(const Context& ctx, const std::string& host, std::chrono::milliseconds zeitlimit) {
    Registrybefund b;
    b.Host = host;
    if (host.empty()) {
        b.Grund = "Keine Registry angegeben.";
        return b;
    }
    auto deadline = Clock::now() + zeitlimit;
    if (auto r = ctx.remaining(); r && Clock::now() + *r < deadline) deadline = Clock::now() + *r;

    // Kept beside the parsed address for the error texts, and updated with it on each redirect.
    std::string url = "https://" + host + "/v2/";
    auto ziel = zerlege(std::string_view(url).substr(8));
    if (!ziel) {
        b.Grund = fmt::format("Adresse nicht verwendbar: {}", ziel.error().text());
        return b;
    }
    auto nicht_erreichbar = [&](const std::string& why) {
        b.Grund = fmt::format("{} ist nicht erreichbar ({}).", host, why);
        return b;
    };

    // Follows redirects to https addresses, at most ten, like a default HTTP client.
    for (int hop = 0;; ++hop) {
        // Each hop opens a fresh connection, but the deadline was set before the loop: all
        // redirects share the one time limit.
        Verbindung v(ctx, deadline);
        beast::ssl_stream<beast::tcp_stream> stream(v.ioc(), v.tls());
        auto& lowest = beast::get_lowest_layer(stream);
        std::string get = fmt::format("Get {}", quote(url));
        if (auto s = v.oeffne(stream, *ziel); !s) return nicht_erreichbar(get + ": " + s.error().text());

        http::request<http::empty_body> req{http::verb::get, ziel->target, 11};
        req.set(http::field::host, ziel->host_header());
        if (auto ec = v.lauf(lowest, [&](auto h) { http::async_write(stream, req, std::move(h)); }))
            return nicht_erreichbar(get + ": " + v.fehler("senden", ec).text());
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // the body is not read
        // Status and Location are all the probe needs, so reading stops after the header.
        if (auto ec = v.lauf(lowest, [&](auto h) { http::async_read_header(stream, buf, parser, std::move(h)); }))
            return nicht_erreichbar(get + ": " + v.fehler("lesen", ec).text());
        const auto& res = parser.get();
        unsigned status = res.result_int();
        beast::error_code ignored;
        // The answer is already complete, so the socket is shut down without a TLS goodbye and an
        // error here changes nothing.
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);

        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        std::string location(res[http::field::location]);
        if (redirect && !location.empty()) {
            // Ten redirects are followed; the eleventh ends the probe.
            if (hop >= 10) return nicht_erreichbar(get + ": nach 10 Weiterleitungen abgebrochen");
            std::optional<Ziel> next;
            if (location.starts_with("https://")) {
                auto z = zerlege(std::string_view(location).substr(8));
                if (z) next = *z, url = location;
            } else if (location.starts_with("/") && !location.starts_with("//")) {
                // A path alone keeps the current host and port and swaps just the target.
                next = *ziel;
                next->target = location;
                url = "https://" + ziel->host_header() + location;
            }
            if (next) {
                ziel = *next;
                continue;
            }
        }
        // 200 and 401 settle the login question. Another status, such as 503 or a 302 that was not
        // followed, proves no more than that the host answers over HTTPS.
        if (status == 200) {
            b.Erreichbar = true;
            b.Grund = fmt::format("{} antwortet ohne Anmeldung.", host);
        } else if (status == 401) {
            b.Erreichbar = true;
            b.AnmeldungNoetig = true;
            b.Grund = fmt::format("{} verlangt eine Anmeldung (HTTP 401).", host);
        } else {
            b.Erreichbar = true;
            b.Grund = fmt::format("{} antwortet mit HTTP {} — unklar, ob eine Anmeldung nötig ist.", host, status);
        }
        return b;
    }
}

}  // namespace korvane::kopplung
