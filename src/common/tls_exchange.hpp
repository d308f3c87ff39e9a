#pragma once
// One blocking TLS client connection: a private io_context run on the
// caller's thread, one step at a time. Every step ends at the deadline (the
// stream's own timer; a timer for the name lookup) and, with a context, when
// that context ends. The peer is checked as tls.hpp sets it up: the chain
// against the trust store (plus a CA file), the name or address dialled.
// The callers (the self-update download, the dashboard's HTTP transfers, the
// pairing and registry probes) keep their own error texts: a failed step
// comes back as the step and its error code.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane {

class TlsExchange {
public:
    using Clock = std::chrono::steady_clock;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    struct Options {
        Clock::time_point deadline;
        std::string ca_file;         // trusted besides the system's store (empty: none)
        const Context* ctx = nullptr;  // its end cancels the step in flight
        // false: the name lookup is not bounded by the deadline (it blocks
        // as long as the system's resolver takes).
        bool bounded_lookup = true;
    };

    // A step of open() that failed, with its error code; verify is the
    // certificate check's result after a failed handshake.
    struct Failure {
        enum class Step { peer, lookup, connect, handshake } step;
        boost::beast::error_code ec;
        long verify = 0;  // X509_V_OK
        std::string peer_error;  // the text of a failed peer check
        std::string verify_text() const;  // "" when the chain was not the cause
    };

    explicit TlsExchange(const Options& opts);
    TlsExchange(const TlsExchange&) = delete;
    TlsExchange& operator=(const TlsExchange&) = delete;

    // The TLS context's set-up (an unreadable trust store or CA file).
    const Status& setup() const { return setup_; }
    boost::asio::io_context& ioc() { return ioc_; }
    boost::asio::ssl::context& tls() { return tls_; }
    // The exchange's own stream (a caller with a stream of its own, e.g. a
    // WebSocket, builds it on ioc() and tls() and opens its TLS layer).
    Stream& stream() { return stream_; }
    bool context_ended() const { return ctx_ && ctx_->done(); }

    // Peer check, name lookup, connect and handshake on stream.
    std::optional<Failure> open(Stream& stream, const std::string& host, const std::string& port);
    std::optional<Failure> open(const std::string& host, const std::string& port) { return open(stream_, host, port); }

    // Runs one operation to completion: start gets a handler taking an error
    // code (and whatever else). The context ending meanwhile closes lowest:
    // a composed operation whose inner step just completed would otherwise
    // start its next one and wait for the deadline.
    template <class Start>
    boost::beast::error_code run(boost::beast::tcp_stream& lowest, Start&& start) {
        return run_cancelling([&lowest] { lowest.close(); }, std::forward<Start>(start));
    }
    template <class Start>
    boost::beast::error_code run(Start&& start) {
        return run(boost::beast::get_lowest_layer(stream_), std::forward<Start>(start));
    }

    // HTTP on the exchange's own stream.
    template <class Msg>
    boost::beast::error_code write(Msg& msg) {
        return run([&](auto h) { boost::beast::http::async_write(stream_, msg, std::move(h)); });
    }
    template <class Parser>
    boost::beast::error_code read_header(Parser& p) {
        return run([&](auto h) { boost::beast::http::async_read_header(stream_, buf_, p, std::move(h)); });
    }
    template <class Parser>
    boost::beast::error_code read(Parser& p) {
        return run([&](auto h) { boost::beast::http::async_read(stream_, buf_, p, std::move(h)); });
    }
    // The bytes after what read_header() parsed, and where read_body() puts what it reads.
    boost::beast::flat_buffer& buffer() { return buf_; }
    // Reads the next piece of a body into p's buffer_body (its data and size
    // set by the caller) without the io_context: a handler chain per TLS
    // record costs more than the bytes of a bulk body. Returns once the body
    // buffer is full or the message is done; waits in poll() in slices, so
    // the deadline and the context's end are seen within 100 ms.
    boost::beast::error_code read_body(boost::beast::http::response_parser<boost::beast::http::buffer_body>& p);

private:
    template <class Cancel, class Start>
    boost::beast::error_code run_cancelling(Cancel cancel, Start&& start) {
        if (context_ended()) return boost::asio::error::operation_aborted;
        cancel_ = std::move(cancel);
        std::optional<boost::beast::error_code> res;
        start([&res](boost::beast::error_code ec, auto&&...) { res = ec; });
        ioc_.restart();
        while (!res && ioc_.run_one()) {
        }
        cancel_ = nullptr;
        // A composed operation may go on after the close and fail on the
        // closed socket (a bad descriptor): once the context has ended, any
        // failure but the deadline's is the cancel.
        if (res && *res && *res != boost::beast::error::timeout && context_ended())
            return boost::asio::error::operation_aborted;
        return res.value_or(boost::asio::error::operation_aborted);
    }

    const Context* ctx_;
    Clock::time_point deadline_;
    bool bounded_lookup_;
    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    Status setup_ = ok();
    Stream stream_;
    boost::beast::flat_buffer buf_;
    std::function<void()> cancel_;  // touched on the caller's thread only
    // Declared last: unregistered first, before the io_context goes away.
    std::unique_ptr<Context::Callback> on_done_;
};

}  // namespace korvane
