// The REST driver on Beast: plain HTTP/1.1, one kept connection reused while
// it is fresh, every request bounded in time and the body bounded in size.
#include "gameserver/rcon/rest.hpp"

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gameserver/rcon/resolve.hpp"

namespace korvane::gameserver::rcon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {

std::string base64(std::string_view in) {
    // Four characters for every started group of three bytes: 8 bytes give 4 * (10 / 3) = 12.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
    // not counted in n.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Gives a time-out its own code and folds both forms of a closed connection into "EOF"; everything
// else keeps the system's message.
Error netError(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return Error("i/o timeout", Errc::timeout);
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error("EOF", Errc::io);
    return Error(ec.message(), Errc::io);
}

struct Response {
    unsigned status = 0;
    std::string body;
};

// Whether a failed exchange may be repeated on a fresh connection: nothing
// of the answer came on a connection that had been idle.
struct ExchangeError {
    Error error;
    bool headerPhase = false;  // failed before the response headers were read
    bool retryable = false;    // the kept connection was closed by the server before answering
};

// Execute checks the path and turns the outcome into a body or an error text, exchange does one
// request and answer, and connect is called only when no fresh connection is there. Stream, buffer
// and io_context are shared between calls without a lock, so calls on one driver must not overlap.
class RestDriver final : public Driver {
public:
    RestDriver(std::string address, std::string password, RestOptions opts)
        : address_(std::move(address)), authorization_("Basic " + base64("admin:" + password)), opts_(opts) {}
    ~RestDriver() override { dropConnection(); }

    // Not final: exchange finds no stream afterwards and connects anew on the next Execute.
    Status Close() override {
        dropConnection();
        return ok();
    }
    bool SupportsKeepAlive() const override { return true; }

    Result<std::string> Execute(const std::string& command, Deadline deadline) override {
        std::string path = trim(command);
        if (path.empty()) return fail("Palworld-REST: kein Pfad angegeben");
        if (path.front() != '/') path.insert(path.begin(), '/');
        // The path becomes the request line: nothing that could end or split it.
        for (unsigned char c : path)
            if (c <= 0x20 || c == 0x7f)
                return fail("Palworld-REST: Anfrage nicht baubar: ungültiges Zeichen im Pfad");

        auto r = exchange(path, deadline);
        // One repeat at most. The failed exchange has dropped its connection, so the second one
        // has to dial and cannot be retryable again.
        if (!r && r.error().retryable && clock::now() < deadline) r = exchange(path, deadline);
        if (!r) {
            if (r.error().headerPhase)
                return fail(Error::wrap_text(fmt::format("Palworld-REST ({}): {}", path, r.error().error),
                                             r.error().error));
            return fail(Error::wrap_text(fmt::format("Palworld-REST ({}): Antwort nicht lesbar: {}", path,
                                                     r.error().error),
                                         r.error().error));
        }
        // The answer was read in full or cut by now, so an HTTP error does not by itself cost the
        // kept connection. A status below 400 counts as success.
        if (r->status == 401) return fail("Palworld-REST: Anmeldung abgelehnt - stimmt AdminPassword?");
        if (r->status == 404) return failf("Palworld-REST: Pfad {} unbekannt - ist RESTAPIEnabled=True gesetzt?", path);
        if (r->status >= 400) return failf("Palworld-REST ({}): HTTP {}", path, r->status);
        return std::move(r->body);
    }

private:
    // Does nothing without a stream, so every failure path may call it. Shutdown errors are
    // ignored because the peer may be gone already.
    void dropConnection() {
        if (stream_) {
            boost::system::error_code ignored;
            stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream_->close();
            stream_.reset();
        }
    }

    // Runs the io_context until the operation's handler has run.
    template <class Start>
    boost::system::error_code run(Start&& start) {
        boost::system::error_code result;
        // Once run() has returned for lack of work the context stays stopped; without the restart
        // the next run() would return at once and the handler would not be called.
        io_.restart();
        // The handler drops extra arguments such as a byte count or endpoint, so one helper serves
        // connect, write and read. Capturing result by reference works because io_.run() returns
        // only after the handler is done.
        start([&](const boost::system::error_code& ec, auto&&...) { result = ec; });
        io_.run();
        return result;
    }

    std::optional<Error> connect(clock::time_point deadline) {
        auto colon = address_.rfind(':');
        if (colon == std::string::npos) return Error("missing port in address", Errc::invalid);
        std::string host = address_.substr(0, colon), port = address_.substr(colon + 1);
        // Resolving needs the bare address: [::1]:8212 gives host ::1 and port 8212.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const auto connectBy = stepDeadline(opts_.connect_timeout, deadline);
        auto eps = ResolveWithin(host, port, connectBy);
        if (!eps) return eps.error();
        stream_.emplace(io_);
        stream_->expires_at(connectBy);
        auto ec = run([&](auto h) { stream_->async_connect(*eps, h); });
        if (ec) {
            // A stream left here could pass for a reusable one in the next exchange, as lastUsed_
            // may still be recent.
            stream_.reset();
            return netError(ec);
        }
        // Bytes left from the previous connection would otherwise be parsed as the start of the
        // new answer.
        buffer_.clear();
        return std::nullopt;
    }

    std::expected<Response, ExchangeError> exchange(const std::string& path, Deadline overall) {
        // Fixed before connecting, so dialling, sending and reading share one request time-out. A
        // repeated exchange computes it afresh.
        const auto deadline = stepDeadline(opts_.request_timeout, overall);
        bool reused = stream_.has_value() && clock::now() - lastUsed_ < opts_.idle_timeout;
        if (!reused) {
            dropConnection();
            if (auto e = connect(deadline)) return std::unexpected(ExchangeError{*e, true, false});
        }
        http::request<http::empty_body> req{http::verb::get, path, 11};
        req.set(http::field::host, address_);
        req.set(http::field::authorization, authorization_);
        req.set(http::field::accept, "application/json");
        req.set(http::field::user_agent, "korvane-daemon");
        req.keep_alive(true);

        // Replaces the connect deadline, or the one left by the previous request on a kept
        // connection. The stream applies it to asynchronous operations only, which is why each
        // step goes through run.
        stream_->expires_at(deadline);
        if (auto ec = run([&](auto h) { http::async_write(*stream_, req, h); }); ec) {
            dropConnection();
            return std::unexpected(ExchangeError{netError(ec), true, reused});
        }
        http::response_parser<http::buffer_body> parser;
        // Bounded below, by cutting (this Beast compares an empty limit as "exceeded").
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (auto ec = run([&](auto h) { http::async_read_header(*stream_, buffer_, parser, h); }); ec) {
            // Only a close or reset on a reused connection qualifies. A time-out does not, since
            // the server may still be working on the request.
            bool closedIdle = reused && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                         ec == asio::error::connection_reset);
            dropConnection();
            return std::unexpected(ExchangeError{netError(ec), true, closedIdle});
        }
        Response r;
        r.status = parser.get().result_int();
        char chunk[16384];
        bool cut = false;
        while (!parser.is_done()) {
            // The parser writes into this chunk and moves its pointer and size on, so both are set
            // again before each read.
            parser.get().body().data = chunk;
            parser.get().body().size = sizeof chunk;
            auto ec = run([&](auto h) { http::async_read(*stream_, buffer_, parser, h); });
            // Means only that the chunk is full while more body follows, not a failure.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                dropConnection();
                return std::unexpected(ExchangeError{netError(ec), false, false});
            }
            // The parser leaves the unused space in size, so the difference is what it wrote.
            std::size_t n = sizeof chunk - parser.get().body().size;
            // Cannot wrap below zero, as the append never takes more than room. With a limit of
            // 20000 the first full chunk leaves 3616, and the second is cut to that.
            std::size_t room = opts_.max_body - r.body.size();
            r.body.append(chunk, std::min(n, room));
            if (n >= room && !parser.is_done()) {
                cut = true;
                break;
            }
        }
        // After a cut, the rest of the body is still in transit and would be read as the next
        // answer. The cut body itself is returned as a success, with no sign of the cut.
        if (cut || !parser.keep_alive()) dropConnection();
        else lastUsed_ = clock::now();
        return r;
    }

    std::string address_;
    std::string authorization_;
    RestOptions opts_;
    // Declared before stream_, which is built on it and must be destroyed first.
    asio::io_context io_;
    std::optional<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    clock::time_point lastUsed_{};
};

}  // namespace

DialFunc RestDialer(RestOptions opts) {
    return [opts](const std::string& address, const std::string& password,
                  Deadline deadline) -> Result<std::unique_ptr<Driver>> {
        if (password.empty()) return fail("Palworld-REST: kein AdminPassword gesetzt");
        auto d = std::make_unique<RestDriver>(address, password, opts);
        // Makes a wrong password or a disabled API fail the dial instead of the first command. On
        // success the probe's connection can serve that command; on failure the driver is
        // destroyed and closes it.
        if (auto probe = d->Execute("/v1/api/info", deadline); !probe) return fail(probe.error());
        return std::unique_ptr<Driver>(std::move(d));
    };
}

}  // namespace korvane::gameserver::rcon
