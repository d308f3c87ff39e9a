/*
 * Drives a TLS client connection from the caller's thread: peer set-up, name lookup, connect and
 * handshake in open(), then bulk body reads in read_body(). The steps of open() run as
 * asynchronous operations on a private io_context until their handler reports, which lets the
 * deadline or the end of the context cut them short. read_body() leaves the io_context aside and
 * checks those two limits itself between non-blocking reads. Both share the stream and the
 * deadline, and open() has to succeed before a body can be read.
 */
#include "common/tls_exchange.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "common/tls.hpp"

namespace korvane {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

std::string TlsExchange::Failure::verify_text() const {
    if (step != Step::handshake || verify == X509_V_OK) return {};
    return X509_verify_cert_error_string(verify);
}

// setup_ is declared before stream_, so the context is configured before the stream is built on
// it. That order matters because an SSL object takes over its context's verify mode when it is
// created. A failure is kept for the caller to read through setup().
TlsExchange::TlsExchange(const Options& opts)
    : ctx_(opts.ctx), deadline_(opts.deadline), bounded_lookup_(opts.bounded_lookup),
      setup_(tls_client_context(tls_.native_handle(), opts.ca_file)), stream_(ioc_, tls_) {
    // The context's callback only posts; the posted handler touches nothing
    // but this object, on the caller's thread.
    if (ctx_)
        on_done_ = ctx_->on_done([this] {
            net::post(ioc_, [this] {
                if (cancel_) cancel_();
            });
        });
}

std::optional<TlsExchange::Failure> TlsExchange::open(Stream& stream, const std::string& host,
                                                      const std::string& port) {
    using Step = Failure::Step;
    // Done before the handshake, since the server name travels in the client's first message.
    if (auto t = tls_client_peer(stream.native_handle(), host); !t) return Failure{Step::peer, {}, 0, t.error().text()};
    auto& lowest = beast::get_lowest_layer(stream);
    // The deadline is a point in time, so the steps share one budget instead of getting a fresh
    // one each.
    lowest.expires_at(deadline_);

    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type results;
    beast::error_code ec;
    if (!bounded_lookup_) {
        // Blocks in the system's resolver; neither the deadline nor the context's end interrupts
        // it.
        results = resolver.resolve(host, port, ec);
    } else {
        net::steady_timer timer(ioc_, deadline_);  // the resolver has no deadline of its own
        // Lookup and timer race. If the timer fires first it cancels the resolver, whose handler
        // then reports the abort as a lookup failure. If the lookup ends first it cancels the
        // timer, whose handler sees an error and leaves the resolver alone.
        ec = run_cancelling([&] { resolver.cancel(); }, [&](auto h) {
            timer.async_wait([&](beast::error_code e) {
                if (!e) resolver.cancel();
            });
            resolver.async_resolve(host, port,
                                   [&, h = std::move(h)](beast::error_code e, tcp::resolver::results_type r) mutable {
                                       results = std::move(r);
                                       timer.cancel();
                                       h(e);
                                   });
        });
        ioc_.restart();
        ioc_.run();  // let the timer's handler finish while the resolver still exists
    }
    if (ec) return Failure{Step::lookup, ec};
    ec = run(lowest, [&](auto h) { lowest.async_connect(results, std::move(h)); });
    if (ec) return Failure{Step::connect, ec};
    ERR_clear_error();  // stale entries of this thread would be reported as the handshake's failure
    ec = run(lowest, [&](auto h) { stream.async_handshake(net::ssl::stream_base::client, std::move(h)); });
    if (ec) return Failure{Step::handshake, ec, SSL_get_verify_result(stream.native_handle())};
    return std::nullopt;
}

beast::error_code TlsExchange::read_body(beast::http::response_parser<beast::http::buffer_body>& p) {
    namespace http = beast::http;
    constexpr std::size_t kRead = 256 * 1024;
    constexpr int kSliceMs = 100;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    beast::error_code ec;
    // A blocking read would hold the thread past the deadline; a would-block
    // returns to the wait below instead.
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return ec;
    bool closed = false;  // the peer ended the connection
    // body().size is the room left in the caller's buffer, and the parser lowers it as it writes.
    while (!p.is_done() && p.get().body().size > 0) {
        if (buf_.size() > 0) {
            std::size_t used = p.put(buf_.data(), ec);
            buf_.consume(used);
            // need_buffer means that the caller's buffer is full, which is this method's normal
            // end. need_more falls through to the socket.
            if (ec == http::error::need_buffer) return {};
            if (ec && ec != http::error::need_more) return ec;
            if (!ec && used > 0) continue;
        }
        if (closed) {
            // A body that ends with the connection ends here; any other is cut.
            beast::error_code end;
            p.put_eof(end);
            return end;
        }
        if (context_ended()) return net::error::operation_aborted;
        const auto now = Clock::now();
        if (now >= deadline_) return beast::error::timeout;
        auto room = buf_.prepare(kRead);
        ec = {};
        std::size_t got = stream_.read_some(room, ec);
        buf_.commit(got);
        if (ec == net::error::would_block) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. With
            // 5 s left the wait is one slice of 100 ms.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
            pollfd pfd{sock.native_handle(), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
            continue;
        }
        // Either way the peer has ended the connection. Bytes still buffered go to the parser
        // first, then put_eof decides whether the body was complete.
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
            closed = true;
            continue;
        }
        if (ec) return ec;
    }
    return {};
}

}  // namespace korvane
