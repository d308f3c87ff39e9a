#include "websocket/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/tls.hpp"
#include "protocol/message.hpp"

namespace korvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wsb = boost::beast::websocket;
using tcp = asio::ip::tcp;

Result<Endpoint> ParseURL(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (!url.starts_with(scheme)) return failf("ungültige Dashboard-Adresse: {}", url);
    std::string_view rest = url.substr(scheme.size());
    auto cut = rest.find_first_of("/?#");
    std::string_view hostport = rest.substr(0, cut);
    std::string target = cut == std::string_view::npos ? "/" : std::string(rest.substr(cut));
    if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
    if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);

    Endpoint ep;
    ep.hostHeader = std::string(hostport);
    ep.target = std::move(target);
    ep.port = "443";
    if (!split_host_port(hostport, ep.host, ep.port)) return failf("ungültige Dashboard-Adresse: {}", url);
    if (ep.host.empty() || ep.port.empty() || ep.port.find_first_not_of("0123456789") != std::string::npos)
        return failf("ungültige Dashboard-Adresse: {}", url);
    boost::system::error_code ec;
    asio::ip::make_address(ep.host, ec);
    ep.ipLiteral = !ec;
    return ep;
}

namespace {

// A caller waiting for its frame (or the dial) to finish on the io thread.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Status result;
    bool started = false;                // the io thread began writing it (under m)
    std::atomic<bool> abandoned{false};  // the caller gave up before it started

    void complete(Status s) {
        {
            std::lock_guard lk(m);
            if (done) return;
            done = true;
            result = std::move(s);
        }
        cv.notify_all();
    }
    // Waits until done, or until ctx ends while the frame has not gone out
    // yet (false: it never will). A frame already being written is waited
    // for, so that a caller never takes a sent frame for an unsent one; the
    // write's deadline bounds that wait.
    bool wait(const Context& ctx) {
        auto cb = ctx.on_done([this] {
            std::lock_guard lk(m);
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done || (ctx.done() && !started); });
        if (done) return true;
        abandoned = true;
        return false;
    }
    // Called by the io thread before writing; false when the caller gave up.
    bool begin() {
        std::lock_guard lk(m);
        if (abandoned) return false;
        started = true;
        return true;
    }
};

}  // namespace

struct Connection::Impl {
    using Stream = wsb::stream<beast::ssl_stream<beast::tcp_stream>>;

    struct Out {
        std::string data;
        bool close = false;
        wsb::close_reason reason;
        std::shared_ptr<Waiter> waiter;  // a caller waiting for this frame
        Connection::DoneFn done;         // or a callback for it
        std::size_t bytes = 0;           // counted in pendingBytes while handed over
    };

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    tcp::resolver resolver{io};
    std::optional<Stream> stream;
    asio::steady_timer dialTimer{io};
    asio::steady_timer writeTimer{io};
    beast::flat_buffer rbuf;
    DialOptions opts;
    Endpoint ep;

    // io thread only:
    std::deque<Out> queue;
    bool writing = false;
    bool writeClosed = false;  // a close went out (or the stream broke)
    std::uint64_t writeGen = 0;
    bool dialAborted = false;
    std::string dialAbortWhy;
    std::shared_ptr<Waiter> dialWaiter;
    FrameFn onFrame;
    ClosedFn onClosed;
    bool closedReported = false;
    bool readPaused = false;  // onFrame's taker is full; Resume reads on

    std::atomic<bool> broken{false};  // read by writers on any thread
    std::jthread thread;

    // Frames handed over by other threads; the io thread takes them in
    // batches, so that a burst of frames costs one wake-up.
    std::mutex inboxMu;  // guards inbox, drainPosted, inboxClosed
    std::condition_variable inboxCv;
    std::vector<Out> inbox;
    bool drainPosted = false;
    bool inboxClosed = false;
    std::atomic<std::size_t> pending{0};  // handed over, not yet finished
    std::atomic<std::size_t> pendingBytes{0};  // the same in bytes
    std::atomic<int> blockedSenders{0};
    static constexpr std::size_t kMaxPending = 8192;
    static constexpr std::size_t kReadPiece = 1u << 20;

    static void finish(Out& o, const Status& s) {
        if (o.waiter) o.waiter->complete(s);
        if (o.done) {
            try {
                o.done(s);
            } catch (...) {
            }
        }
    }
    bool full() const { return pending.load() >= kMaxPending || pendingBytes.load() >= opts.sendQueueBytes; }
    bool halved() const { return pending.load() <= kMaxPending / 2 && pendingBytes.load() <= opts.sendQueueBytes / 2; }
    void finished(Out& o, const Status& s) {
        finish(o, s);
        if (!o.close) {
            pendingBytes.fetch_sub(o.bytes);
            pending.fetch_sub(1);
        }
        // Blocked senders are woken once the backlog has halved, not per frame.
        if (blockedSenders.load() > 0 && halved()) {
            std::lock_guard lk(inboxMu);
            inboxCv.notify_all();
        }
    }
    // Any thread. A sender that gives ctx (if any) waits for room no longer
    // than that context lives; its frame is then not handed over.
    void submit(Out o, const Context* ctx = nullptr) {
        bool post = false, taken = false;
        std::unique_ptr<Context::Callback> wake;
        {
            std::unique_lock lk(inboxMu);
            if (!o.close && full()) {
                if (ctx) {
                    // Registered without the lock: it runs at once when ctx has ended.
                    lk.unlock();
                    wake = ctx->on_done([this] {
                        std::lock_guard wl(inboxMu);
                        inboxCv.notify_all();
                    });
                    lk.lock();
                }
                // Back-pressure: wait for the wire rather than grow without
                // bound, in frames (events) as in bytes (console lines, large
                // replies). A frame larger than the bound alone still goes.
                ++blockedSenders;
                inboxCv.wait_for(lk, opts.writeTimeout,
                                 [&] { return inboxClosed || halved() || (ctx && ctx->done()); });
                --blockedSenders;
                if (ctx && ctx->done() && !inboxClosed && !halved()) {
                    lk.unlock();
                    wake.reset();
                    finish(o, fail(ctx->err()));
                    return;
                }
            }
            if (!inboxClosed) {
                if (!o.close) {
                    o.bytes = o.data.size();
                    pending.fetch_add(1);
                    pendingBytes.fetch_add(o.bytes);
                }
                inbox.push_back(std::move(o));
                taken = true;
                if (!drainPosted) drainPosted = post = true;
            }
        }
        if (!taken) finish(o, fail("websocket: verbindung geschlossen"));  // being torn down
        if (post) asio::post(io, [this] { drain(); });
    }
    void drain() {
        std::vector<Out> got;
        {
            std::lock_guard lk(inboxMu);
            got.swap(inbox);
            drainPosted = false;
        }
        for (auto& o : got) enqueue(std::move(o));
    }
    // After the io thread has stopped: every frame not written fails.
    void failAllAfterStop() {
        std::vector<Out> got;
        {
            std::lock_guard lk(inboxMu);
            inboxClosed = true;
            got.swap(inbox);
            inboxCv.notify_all();
        }
        for (auto& o : queue) finish(o, fail("websocket: verbindung geschlossen"));
        queue.clear();
        for (auto& o : got) finish(o, fail("websocket: verbindung geschlossen"));
    }

    // ---- dial ----
    void dialFinish(Status s) {
        dialTimer.cancel();
        if (dialWaiter) dialWaiter->complete(std::move(s));
        dialWaiter.reset();
    }
    bool dialFailed(const boost::system::error_code& ec, std::string_view step) {
        if (dialAborted) {
            dialFinish(fail(dialAbortWhy, Errc::cancelled));
            return true;
        }
        if (ec) {
            dialFinish(failf("{}: {}", step, ec.message()));
            return true;
        }
        return false;
    }
    void abortDial(std::string why) {
        if (!dialWaiter || dialAborted) return;
        dialAborted = true;
        dialAbortWhy = std::move(why);
        resolver.cancel();
        boost::system::error_code ec;
        beast::get_lowest_layer(*stream).socket().close(ec);
    }
    void startDial() {
        dialTimer.expires_after(opts.timeout);
        dialTimer.async_wait([this](boost::system::error_code ec) {
            if (!ec) abortDial("zeitüberschreitung beim verbindungsaufbau");
        });
        resolver.async_resolve(ep.host, ep.port, [this](boost::system::error_code ec, tcp::resolver::results_type r) {
            if (dialFailed(ec, "resolve")) return;
            beast::get_lowest_layer(*stream).async_connect(r, [this](boost::system::error_code ec, const tcp::endpoint&) {
                if (dialFailed(ec, "connect")) return;
                // Frames are small and latency counts (replies, heartbeats).
                boost::system::error_code ignored;
                beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true), ignored);
                stream->next_layer().async_handshake(asio::ssl::stream_base::client, [this](boost::system::error_code ec) {
                    if (dialFailed(ec, "tls handshake")) return;
                    // The upgrade carries no headers beyond the protocol's own.
                    stream->set_option(wsb::stream_base::decorator(
                        [](wsb::request_type& req) { req.erase(beast::http::field::user_agent); }));
                    stream->async_handshake(ep.hostHeader, ep.target, [this](boost::system::error_code ec) {
                        if (dialFailed(ec, "websocket handshake")) return;
                        beast::get_lowest_layer(*stream).expires_never();
                        // Bounds the closing handshake; reads wait as long as they need.
                        wsb::stream_base::timeout t{};
                        t.handshake_timeout = std::chrono::seconds(5);
                        t.idle_timeout = wsb::stream_base::none();
                        t.keep_alive_pings = false;
                        stream->set_option(t);
                        dialFinish(ok());
                    });
                });
            });
        });
    }

    // The io thread's loop. A handler that throws (no thread for the
    // resolver, no memory) fails the dial or breaks the stream; it never
    // ends the process, and the loop runs on for the rest.
    void runIo() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                handlerFailed(e.what());
            } catch (...) {
                handlerFailed("unbekannter fehler");
            }
        }
    }
    void handlerFailed(std::string_view what) {
        try {
            if (dialWaiter) {
                boost::system::error_code ec;
                beast::get_lowest_layer(*stream).socket().close(ec);
                dialFinish(failf("verbindungsaufbau: {}", what));
                return;
            }
            breakConnection();
            reportClosed(Error(fmt::format("websocket: {}", what)));
        } catch (...) {
        }
    }

    // ---- reading ----
    void reportClosed(const Error& why) {
        if (closedReported) return;
        closedReported = true;
        if (onClosed) {
            try {
                onClosed(why);
            } catch (...) {
            }
        }
    }
    // Ends the session for a frame it cannot take: the close goes out after
    // the frames queued before it, and the reading side reports that close
    // (not whatever the TLS layer says while the stream winds down).
    void closeForFrame(int code, const char* reason) {
        rbuf.consume(rbuf.size());
        rbuf.shrink_to_fit();
        enqueue(Out{{}, true, wsb::close_reason(static_cast<wsb::close_code>(code), reason), nullptr, nullptr});
        reportClosed(Error(fmt::format("websocket: verbindung mit {} geschlossen: {}", code, reason)));
    }
    void doRead() {
        // Read in pieces and bound the message here rather than through the
        // stream's own limit, whose close reports the TLS teardown's error.
        stream->async_read_some(rbuf, kReadPiece, [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                std::string text = ec.message();
                if (ec == wsb::error::closed) {
                    auto r = stream->reason();
                    text = fmt::format("websocket: close {} {}", static_cast<int>(r.code), std::string(r.reason));
                }
                markBroken();
                reportClosed(Error(text));
                return;
            }
            if (rbuf.size() > opts.readLimit) {
                closeForFrame(1009, "message too big");
                return;
            }
            if (!stream->is_message_done()) {
                doRead();
                return;
            }
            // Decoded from the buffer itself: a large message is held once
            // as bytes, not twice.
            const std::size_t bytes = rbuf.size();
            auto frame = protocol::DecodeFrame(
                std::string_view(static_cast<const char*>(rbuf.data().data()), rbuf.size()));
            rbuf.consume(rbuf.size());
            if (rbuf.capacity() > (1u << 20)) rbuf.shrink_to_fit();
            if (!frame) {
                closeForFrame(1007, "failed to unmarshal JSON");
                return;
            }
            bool more = true;
            if (onFrame) {
                try {
                    more = onFrame(std::move(*frame), bytes);
                } catch (...) {
                }
            }
            // A full taker stops the reading: the socket's buffers fill and
            // TCP holds the peer, instead of frames piling up here.
            if (!more) {
                readPaused = true;
                return;
            }
            doRead();
        });
    }
    void resumeReading() {
        if (!readPaused || closedReported) return;
        readPaused = false;
        // The stream may have broken meanwhile (write deadline, close sent):
        // nothing reads to report it, so report it here.
        if (broken) {
            reportClosed(Error("websocket: verbindung geschlossen"));
            return;
        }
        doRead();
    }

    // ---- writing ----
    void failQueued() {
        while (!queue.empty()) {
            Out o = std::move(queue.front());
            queue.pop_front();
            finished(o, fail("websocket: verbindung geschlossen"));
        }
    }
    void markBroken() {
        broken = true;
        writeClosed = true;
        if (!writing) failQueued();
    }
    void breakConnection() {
        markBroken();
        boost::system::error_code ec;
        beast::get_lowest_layer(*stream).socket().close(ec);
    }
    void enqueue(Out o) {
        if (writeClosed) {
            finished(o, fail("websocket: verbindung geschlossen"));
            return;
        }
        queue.push_back(std::move(o));
        if (!writing) doWrite();
    }
    void doWrite() {
        if (broken) {
            writing = false;
            failQueued();
            return;
        }
        while (!queue.empty() && queue.front().waiter && !queue.front().waiter->begin()) {
            Out o = std::move(queue.front());
            queue.pop_front();
            finished(o, fail("abandoned"));  // the caller has gone; nobody reads this
        }
        if (queue.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto gen = ++writeGen;
        // Large frames (migration archives) get one more second per MiB.
        writeTimer.expires_after(opts.writeTimeout + std::chrono::seconds(queue.front().data.size() >> 20));
        writeTimer.async_wait([this, gen](boost::system::error_code ec) {
            // A write stuck past its deadline leaves the stream unusable.
            if (!ec && gen == writeGen && writing) breakConnection();
        });
        Out& front = queue.front();
        if (front.close) {
            writeClosed = true;
            stream->async_close(front.reason, [this](boost::system::error_code ec) { onWritten(ec); });
        } else {
            stream->async_write(asio::buffer(front.data), [this](boost::system::error_code ec, std::size_t n) {
                // When the reading side fails the stream while this write is
                // finishing, the write reports an abort although every byte of
                // the message has gone out; such a frame counts as written, or
                // a resend would deliver it twice.
                if (ec && !queue.empty() && n == queue.front().data.size()) ec = {};
                onWritten(ec);
            });
        }
    }
    void onWritten(boost::system::error_code ec) {
        ++writeGen;
        writeTimer.cancel();
        Out o = std::move(queue.front());
        queue.pop_front();
        writing = false;
        if (o.close) {
            broken = true;
            failQueued();
            return;
        }
        if (ec) {
            finished(o, failf("websocket write: {}", ec.message()));
            breakConnection();
            failQueued();
            return;
        }
        finished(o, ok());
        doWrite();
    }
};

Connection::Connection() : impl_(std::make_shared<Impl>()) {}

Connection::~Connection() {
    if (!impl_) return;
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->failAllAfterStop();
}

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url,
                                                    const DialOptions& opts) {
    // The host's resources (descriptors for the event queue and the socket,
    // a thread, memory) may run out while the parts are made: an error of
    // the dial, which the caller retries later.
    try {
        return dial(ctx, url, opts);
    } catch (const std::exception& e) {
        if (ctx.done()) return fail(ctx.err());
        return fail(Error(fmt::format("verbindungsaufbau: {}", e.what()), Errc::io));
    }
}

Result<std::shared_ptr<Connection>> Connection::dial(const Context& ctx, const std::string& url,
                                                    const DialOptions& opts) {
    auto ep = ParseURL(url);
    if (!ep) return fail(ep.error());
    std::shared_ptr<Connection> c(new Connection());
    Impl* im = c->impl_.get();
    im->opts = opts;
    im->ep = *ep;

    if (auto t = tls_client_context(im->ssl.native_handle(), opts.caFile); !t) return fail(t.error());
    im->stream.emplace(im->io, im->ssl);
    if (auto t = tls_client_peer(im->stream->next_layer().native_handle(), ep->host); !t) return fail(t.error());
    im->stream->read_message_max(0);  // bounded by the reader itself (readLimit)
    im->stream->auto_fragment(false);  // one frame, one message
    im->stream->text(true);

    // No thread for the stream (the host's limit): this dial fails, the reconnect loop tries again.
    auto io = startThread("dashboard link", [im] { im->runIo(); });
    if (!io) return fail(io.error());
    im->thread = std::move(*io);
    auto w = std::make_shared<Waiter>();
    asio::post(im->io, [im, w] {
        im->dialWaiter = w;
        im->startDial();
    });
    {
        auto cb = ctx.on_done([im] { asio::post(im->io, [im] { im->abortDial("context canceled"); }); });
        // The dial always finishes: on success, failure, its time-out or the abort.
        w->wait(Context::background());
    }
    if (!w->result) {
        if (ctx.done()) return fail(ctx.err());
        return fail(w->result.error());
    }
    return c;
}

void Connection::Start(FrameFn onFrame, ClosedFn onClosed) {
    Impl* im = impl_.get();
    asio::post(im->io, [im, f = std::move(onFrame), cl = std::move(onClosed)]() mutable {
        im->onFrame = std::move(f);
        im->onClosed = std::move(cl);
        if (im->broken) {
            im->reportClosed(Error("websocket: verbindung geschlossen"));
            return;
        }
        im->doRead();
    });
}

void Connection::Resume() {
    Impl* im = impl_.get();
    asio::post(im->io, [im] { im->resumeReading(); });
}

Status Connection::Write(const Context& ctx, std::string text) {
    Impl* im = impl_.get();
    if (im->broken) return fail("websocket: verbindung geschlossen");
    if (ctx.done()) return fail(ctx.err());
    auto w = std::make_shared<Waiter>();
    im->submit(Impl::Out{std::move(text), false, {}, w, nullptr}, &ctx);
    if (!w->wait(ctx)) return fail(ctx.err());
    return w->result;
}

void Connection::Send(std::string text, DoneFn done) {
    Impl* im = impl_.get();
    if (im->broken) {
        if (done) done(fail("websocket: verbindung geschlossen"));
        return;
    }
    im->submit(Impl::Out{std::move(text), false, {}, nullptr, std::move(done)});
}

void Connection::Close(int code, std::string reason) {
    Impl* im = impl_.get();
    im->submit(Impl::Out{{}, true, wsb::close_reason(static_cast<wsb::close_code>(code), reason), nullptr, nullptr});
}

}  // namespace korvane::websocket
