// Docker Engine API client over HTTP/1.1 (Beast) on a Unix socket or TCP,
// optionally TLS. One connection per call: calls are independent and the
// client is safe for concurrent use. Cancellation shuts the socket down, which
// unblocks every blocking read, write or connect at once.
//
// Every connection of a client is made on the client's one io_context, so
// the reactor's own descriptors (epoll, its interrupter, its timer) exist
// once and a connection costs its socket alone. The calls are blocking ones
// on their caller's thread: the reactor only registers the sockets, no
// thread needs to run it.
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <variant>

#include "common/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/host_limits.hpp"
#include "common/text.hpp"
#include "gameserver/docker/engine.hpp"

namespace korvane::gameserver::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using json = nlohmann::json;

namespace {

// Ceiling for the negotiated version, and the version used when the engine reports none that can
// be read. A newer engine is spoken to in this version, an older one in its own.
constexpr const char* kMaxApiVersion = "1.43";
// 268435456 bytes (256 MiB), for answers that call() reads whole into memory. A longer answer
// fails the read. open() lifts the limit for its streams, whose length has no bound.
constexpr std::size_t kBodyLimit = 256u << 20;

// Compares "1.41" < "1.43" numerically.
bool versionLess(std::string_view a, std::string_view b) {
    // Splits into a pair of numbers, since a text compare would put "1.9" after "1.43", while (1,
    // 9) < (1, 43) holds. The part before the dot is taken as digits unchecked, so both texts must
    // have passed validVersion or be constants.
    auto parse = [](std::string_view v) {
        int maj = 0, min = 0;
        size_t i = 0;
        while (i < v.size() && v[i] != '.') maj = maj * 10 + (v[i++] - '0');
        if (i < v.size()) ++i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') min = min * 10 + (v[i++] - '0');
        return std::pair{maj, min};
    };
    return parse(a) < parse(b);
}

// Accepts digits with exactly one dot inside: "1.43" passes, "143", "1.", ".43" and "1.4.3" do
// not. With ten characters at most, one part has no more than eight digits, so versionLess cannot
// overflow an int. The text also goes into the request path, and this check keeps slashes and
// other characters out of it.
bool validVersion(std::string_view v) {
    if (v.empty() || v.size() > 10) return false;
    bool dot = false;
    for (char c : v) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dot && v.front() != '.' && v.back() != '.';
}

// One connection to the engine: a plain Unix or TCP socket, or TLS over TCP.
class Conn {
public:
    using unix_socket = asio::local::stream_protocol::socket;
    using tcp_socket = asio::ip::tcp::socket;
    using tls_stream = asio::ssl::stream<tcp_socket>;

    // A stream may outlive its client: it keeps the shared io_context alive.
    explicit Conn(std::shared_ptr<asio::io_context> io) : io_(std::move(io)), ioc(*io_) {}
    // The cancel callback holds this object's address, so a Conn must stay where it was made.
    // Declaring the copy constructor also suppresses the implicit move; owners pass the unique_ptr
    // around instead.
    Conn(const Conn&) = delete;
    ~Conn() {
        cancel_cb_.reset();  // no callback may run while the socket goes away
        sock = std::monostate{};  // the socket leaves the reactor before the reactor may go
    }

private:
    // Declared before ioc, which is bound to *io_ in the constructor. Members are destroyed in
    // reverse order, so the reference to the reactor is given up after the socket's place is gone.
    std::shared_ptr<asio::io_context> io_;

public:
    asio::io_context& ioc;
    // The order of the alternatives is part of the code: fd(), tls() and the raw calls pick them
    // by index, 1 for Unix, 2 for TCP, 3 for TLS. Index 0 means no socket yet.
    std::variant<std::monostate, std::unique_ptr<unix_socket>, std::unique_ptr<tcp_socket>,
                 std::unique_ptr<tls_stream>>
        sock;

    // Reads sock without a lock, so it is for the threads that use an established connection.
    // shutdown() works on fd_ instead, because it may run while connect() is still exchanging
    // sockets.
    int fd() {
        if (auto* u = std::get_if<1>(&sock)) return (*u)->native_handle();
        if (auto* t = std::get_if<2>(&sock)) return (*t)->native_handle();
        if (auto* s = std::get_if<3>(&sock)) return (*s)->lowest_layer().native_handle();
        return -1;
    }
    bool tls() const { return sock.index() == 3; }

    // Unblocks every operation on the socket; safe from any thread.
    void shutdown() {
        // Flag and descriptor change under one lock, so no cancellation falls between them: either
        // shutdown() finds the published descriptor, or the set_fd() that comes later returns
        // false. The descriptor is shut down but not closed, since closing it would let the kernel
        // give the number to another file while a thread still blocks on it.
        std::lock_guard lk(fd_mu_);
        shut_.store(true);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    bool was_shut() const { return shut_.load(); }
    // Publishes the descriptor that shutdown acts on (-1: none). Gives false
    // when the connection was shut down already.
    bool set_fd(int f) {
        std::lock_guard lk(fd_mu_);
        fd_ = f;
        return !shut_.load();
    }

    void bind(const Context& ctx) {
        // Bound before the first socket exists, so that a cancellation during connect takes effect
        // as well. The destructor resets the callback first, because it uses this object.
        cancel_cb_ = ctx.on_done([this] { shutdown(); });
    }

    // SyncReadStream / SyncWriteStream for Beast.
    template <class MB>
    std::size_t read_some(const MB& buffers, error_code& ec) {
        // The other alternatives are unique_ptrs to sockets with the same read_some, hence one
        // generic body. An empty variant answers not_connected where a dereference would have
        // nothing to point to.
        return std::visit(
            [&](auto& s) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                    ec = asio::error::not_connected;
                    return 0;
                } else {
                    return s->read_some(buffers, ec);
                }
            },
            sock);
    }
    // The throwing form belongs to what Beast and Asio ask of a synchronous stream; it wraps the
    // form with the error code.
    template <class MB>
    std::size_t read_some(const MB& buffers) {
        error_code ec;
        auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class CB>
    std::size_t write_some(const CB& buffers, error_code& ec) {
        return std::visit(
            [&](auto& s) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                    ec = asio::error::not_connected;
                    return 0;
                } else {
                    return s->write_some(buffers, ec);
                }
            },
            sock);
    }
    template <class CB>
    std::size_t write_some(const CB& buffers) {
        error_code ec;
        auto n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() { return ioc.get_executor(); }

    // Raw I/O on the hijacked connection. One reader and one writer may run at
    // the same time: plain sockets use recv/send directly; TLS shares one
    // SSL object, so its calls are serialised (the reader waits for data
    // outside the lock).
    Result<std::size_t> raw_read(char* buf, std::size_t n) {
        if (!tls()) {
            for (;;) {
                ssize_t r = ::recv(fd(), buf, n, 0);
                // Zero bytes is the peer's orderly end and is passed on as such. A signal that
                // interrupts recv is no error, so the call is made again.
                if (r >= 0) return static_cast<std::size_t>(r);
                if (errno == EINTR) continue;
                return fail(std::string("read: ") + std::strerror(errno), Errc::io);
            }
        }
        auto& s = *std::get<3>(sock);
        for (;;) {
            {
                std::unique_lock lk(tls_mu_);
                // SSL_pending counts bytes already decrypted inside the SSL object. The socket
                // does not become readable for those, so going straight to poll could wait
                // although data is there. After a shutdown the read is tried at once too, as it no
                // longer has anything to wait for.
                if (SSL_pending(s.native_handle()) > 0 || was_shut()) {
                    error_code ec;
                    auto r = s.read_some(asio::buffer(buf, n), ec);
                    // A TLS close and a TCP connection that ends without one are both given as
                    // zero bytes, the end of the stream, as on a plain socket.
                    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t{0};
                    if (ec) return fail("read: " + ec.message(), Errc::io);
                    return r;
                }
            }
            pollfd p{fd(), POLLIN, 0};
            // Waits without limit and without tls_mu_, so a writer can use the SSL object while
            // the console is quiet. A shutdown of the socket makes it readable and ends the wait.
            int pr = ::poll(&p, 1, -1);
            if (pr < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno), Errc::io);
            if (pr > 0) {
                std::unique_lock lk(tls_mu_);
                error_code ec;
                auto r = s.read_some(asio::buffer(buf, n), ec);
                if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t{0};
                if (ec) return fail("read: " + ec.message(), Errc::io);
                // A TLS record may carry no application data. Returning zero for it would look
                // like the end of the stream, so the loop waits again.
                if (r > 0) return r;
            }
        }
    }
    // Writes all of data before deadline. A plain socket is written without
    // blocking and waited on with poll, so a peer that stops reading costs a
    // failed write (Errc::timeout) and the connection stays readable. TLS
    // keeps its deadline in HijackStream: an SSL write cannot stop half-way.
    Status raw_write(std::string_view data, Context::clock::time_point deadline) {
        if (!tls()) {
            std::lock_guard lk(write_mu_);  // one command line = one uninterrupted write
            std::size_t off = 0;
            for (;;) {
                // off survives the passes, so the next send goes on where the last one stopped: if
                // 60 of 100 bytes went out, the next pass offers the remaining 40. After a failure
                // or a timeout part of the data may already be with the peer, so the same line
                // must not simply be sent again.
                auto blocked = send_now(data, off);
                if (!blocked) return fail(blocked.error());
                if (!*blocked) return ok();
                // Rounded up, so a remaining 0.4 ms becomes a poll of 1 ms. Rounded down it would
                // be 0 and count as a missed deadline too early.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Context::clock::now());
                if (left.count() <= 0) return fail("write: Zeitüberschreitung", Errc::timeout);
                pollfd p{fd(), POLLOUT, 0};
                // The cap keeps the value within poll's int for distant deadlines. If it runs out
                // first, the loop sends again and works out the remaining time anew.
                int pr = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
                if (pr < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno), Errc::io);
                // Hang-up and errors show in the next send.
            }
        }
        // write_mu_ comes before tls_mu_, and any code that takes both must keep that order. The
        // reader takes tls_mu_ alone. asio::write returns after all of the data or an error; the
        // deadline is enforced from outside, by WriteWithin shutting the connection down.
        std::lock_guard wl(write_mu_);
        std::lock_guard lk(tls_mu_);
        error_code ec;
        asio::write(*std::get<3>(sock), asio::buffer(data.data(), data.size()), ec);
        if (ec) return fail("write: " + ec.message(), Errc::io);
        return ok();
    }
    // Writes what the socket takes now; never waits (TLS: nothing, its
    // writes go through raw_write).
    Result<std::size_t> raw_try_write(std::string_view data) {
        if (tls()) return std::size_t{0};
        // If another write is under way the answer is zero bytes taken, not a wait. Sending
        // regardless would put these bytes into the middle of the other writer's line.
        std::unique_lock lk(write_mu_, std::try_to_lock);
        if (!lk) return std::size_t{0};
        std::size_t off = 0;
        // A failure after part of the line went out shows in the next write.
        if (auto blocked = send_now(data, off); !blocked && off == 0) return fail(blocked.error());
        // May be anything from 0 to data.size(); the caller keeps the rest and has to send it
        // later.
        return off;
    }

private:
    // Sends data from off on as far as the socket takes it without waiting;
    // true when it would block before the end.
    Result<bool> send_now(std::string_view data, std::size_t& off) {
        while (off < data.size()) {
            // MSG_DONTWAIT makes this one call non-blocking although the socket itself is in
            // blocking mode, which the reads rely on. MSG_NOSIGNAL turns a write to a closed
            // connection into EPIPE; without it SIGPIPE would by default end the process.
            ssize_t r = ::send(fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) {
                off += static_cast<std::size_t>(r);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return fail(std::string("write: ") + std::strerror(errno), Errc::io);
        }
        return false;
    }

    std::mutex fd_mu_;  // guards fd_ against a shutdown racing a socket change
    int fd_ = -1;
    std::atomic<bool> shut_{false};
    std::unique_ptr<Context::Callback> cancel_cb_;
    std::mutex tls_mu_;    // guards the SSL object of a hijacked TLS connection
    std::mutex write_mu_;  // one write at a time on a hijacked connection
};

// Takes the text from the engine's JSON field "message", else the trimmed body, else the status
// number, so the error has some text in each case. A body that is not JSON is expected here and
// ignored by the catch. The code lets callers tell cases apart without reading the text: 404 gives
// not_found, 409 exists, 400 invalid, other statuses generic.
Error engineError(unsigned status, const std::string& body) {
    std::string msg;
    try {
        auto j = json::parse(body);
        if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"].get<std::string>();
    } catch (...) {
    }
    if (msg.empty()) msg = trim(body);
    if (msg.empty()) msg = fmt::format("status {}", status);
    Errc code = Errc::generic;
    if (status == 404) code = Errc::not_found;
    if (status == 409) code = Errc::exists;
    if (status == 400) code = Errc::invalid;
    return Error("Error response from daemon: " + msg, code);
}

// Query string builder.
class Query {
public:
    Query& add(std::string_view k, std::string_view v) {
        // The first parameter brings the question mark itself: t=10 and signal=SIGINT give
        // "?t=10&signal=SIGINT". An unused Query stays empty, so str() can be appended to a path
        // in either case.
        q_ += q_.empty() ? '?' : '&';
        q_ += urlEscape(k);
        q_ += '=';
        q_ += urlEscape(v);
        return *this;
    }
    // A false flag is written out as 0, so the engine's own default for that parameter does not
    // come into play.
    Query& flag(std::string_view k, bool v) { return add(k, v ? "1" : "0"); }
    Query& filters(const Filters& f) {
        if (f.empty()) return *this;
        json j = json::object();
        // The engine expects one JSON object that maps a filter name to its list of values, for
        // instance {"label":["a=b"]}, sent as a single escaped parameter. Without filters the
        // parameter is left out.
        for (auto& [k, vs] : f) j[k] = vs;
        return add("filters", j.dump());
    }
    const std::string& str() const { return q_; }

private:
    std::string q_;
};

// A context-bound follow-up of an open response: body stream of a streaming
// call.
class BodyStream final : public Stream {
public:
    // The buffer comes along with the connection because reading the header may already have
    // pulled in the first body bytes. A new buffer would lose them.
    BodyStream(std::unique_ptr<Conn> c, std::unique_ptr<beast::flat_buffer> b,
               std::unique_ptr<http::response_parser<http::buffer_body>> p, Context ctx)
        : conn_(std::move(c)), buf_(std::move(b)), parser_(std::move(p)), ctx_(std::move(ctx)) {}
    ~BodyStream() override { Close(); }

    Result<std::size_t> Read(std::span<char> out) override {
        // With no room the parser would report need_buffer with zero bytes on each pass, and the
        // loop below would not end.
        if (out.empty()) return std::size_t{0};
        std::lock_guard lk(read_mu_);
        for (;;) {
            if (parser_->is_done()) return std::size_t{0};
            auto& body = parser_->get().body();
            // The parser writes straight into the caller's memory and lowers body.size by what it
            // stored: with room for 4096 and 3000 left over, n is 1096. The pointer is cleared
            // afterwards, so the parser keeps no address that is valid during this call alone.
            body.data = out.data();
            body.size = out.size();
            error_code ec;
            http::read_some(*conn_, *buf_, *parser_, ec);
            std::size_t n = out.size() - body.size;
            body.data = nullptr;
            body.size = 0;
            // need_buffer says that the caller's span is full while the body goes on, which is a
            // normal result here.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                // The order decides what the caller sees. An ended context is reported as its
                // error, and a Close from our side as a plain end. Next come bytes that arrived
                // before the failure, and then a connection that ended early, which counts as the
                // end of the stream. What remains is a real read error.
                if (ctx_.done()) return fail(ctx_.err());
                if (conn_->was_shut()) return std::size_t{0};
                if (n > 0) return n;
                if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                    ec == asio::error::eof)
                    return std::size_t{0};
                return fail("read: " + ec.message(), Errc::io);
            }
            // A pass may consume nothing but chunk framing. Zero would tell the caller that the
            // stream is over, so the loop reads on.
            if (n > 0) return n;
        }
    }
    Status Write(std::string_view) override { return fail("stream is read-only", Errc::invalid); }
    // Does without read_mu_, which a blocked Read holds; shutting the socket down is what makes
    // that Read return. The descriptor itself is freed with the Conn.
    void Close() override { conn_->shutdown(); }

private:
    std::unique_ptr<Conn> conn_;
    std::unique_ptr<beast::flat_buffer> buf_;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
    Context ctx_;
    std::mutex read_mu_;  // guards parser_ and buf_
};

// The raw connection after a protocol upgrade (attach).
class HijackStream final : public Stream {
public:
    HijackStream(std::unique_ptr<Conn> c, std::string pending, Context ctx)
        : conn_(std::move(c)), pending_(std::move(pending)), ctx_(std::move(ctx)) {}
    ~HijackStream() override { Close(); }

    Result<std::size_t> Read(std::span<char> out) override {
        if (out.empty()) return std::size_t{0};
        std::lock_guard lk(read_mu_);
        // Bytes that arrived together with the response header go out before the socket is read,
        // or the console would lose its beginning. With 10 such bytes and room for 4, the calls
        // give 4, 4 and 2, and then the socket follows.
        if (pos_ < pending_.size()) {
            std::size_t n = std::min(out.size(), pending_.size() - pos_);
            std::memcpy(out.data(), pending_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (conn_->was_shut()) {
            if (ctx_.done()) return fail(ctx_.err());
            return std::size_t{0};
        }
        auto r = conn_->raw_read(out.data(), out.size());
        // A failed or empty read may come from our own shutdown. An ended context is reported as
        // its error and a Close as the end; otherwise the socket's own result stands.
        if (!r || *r == 0) {
            if (ctx_.done()) return fail(ctx_.err());
            if (conn_->was_shut()) return std::size_t{0};
        }
        return r;
    }
    // Applies the 30 second limit, so a container that stops reading its input cannot hold the
    // caller for good.
    Status Write(std::string_view data) override { return WriteWithin(data, kWriteLimit); }
    Result<std::size_t> TryWrite(std::string_view data) override {
        if (ctx_.done()) return fail(ctx_.err());
        if (conn_->was_shut()) return fail("write: connection closed", Errc::io);
        return conn_->raw_try_write(data);
    }
    Status WriteWithin(std::string_view data, std::chrono::milliseconds limit) override {
        if (ctx_.done()) return fail(ctx_.err());
        if (conn_->was_shut()) return fail("write: connection closed", Errc::io);
        const auto deadline = Context::clock::now() + limit;
        // A plain socket keeps the deadline inside raw_write and can still be read after a
        // timeout, so it needs no callback.
        if (!conn_->tls()) return conn_->raw_write(data, deadline);
        // A TLS write that misses its deadline shuts the connection down:
        // the SSL object cannot be left in the middle of a record.
        Context wctx = ctx_.with_deadline(deadline);
        // Fires at the deadline or when the outer context ends, whichever comes first. It is reset
        // right after the write, since otherwise a deadline passing later would shut down a
        // connection whose write had succeeded.
        auto cb = wctx.on_done([this] { conn_->shutdown(); });
        auto st = conn_->raw_write(data, deadline);
        cb.reset();
        // The shutdown makes the write fail with some socket error. If the inner context has ended
        // and the outer one has not, the deadline was the cause, and the caller gets a timeout in
        // place of that error.
        if (!st && wctx.done() && !ctx_.done()) return fail("write: Zeitüberschreitung", Errc::timeout);
        return st;
    }
    void Close() override { conn_->shutdown(); }

private:
    // Writes without a deadline of their own.
    static constexpr std::chrono::milliseconds kWriteLimit{30'000};

    std::unique_ptr<Conn> conn_;
    std::string pending_;
    std::size_t pos_ = 0;
    Context ctx_;
    std::mutex read_mu_;  // guards pending_ and pos_
};

// Turns the engine's framed output into the merged payload bytes.
class DemuxStream final : public Stream {
public:
    explicit DemuxStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
    Result<std::size_t> Read(std::span<char> out) override {
        std::lock_guard lk(mu_);
        // A block from the engine may hold just a frame header, or part of one, and then adds
        // nothing to ready_. The loop reads on, because zero bytes would mean the end.
        while (pos_ >= ready_.size()) {
            ready_.clear();
            pos_ = 0;
            char tmp[16384];
            auto r = inner_->Read(tmp);
            if (!r) return r;
            if (*r == 0) return std::size_t{0};
            demux_.Feed(std::string_view(tmp, *r), ready_);
        }
        // Hands out what fits and keeps the rest for the next call; the inner stream is read again
        // once ready_ is used up.
        std::size_t n = std::min(out.size(), ready_.size() - pos_);
        std::memcpy(out.data(), ready_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    // Input goes to the engine as it is, since framing exists in the output direction alone. The
    // writes and Close do not take mu_, so a Read waiting for output does not hold them up.
    Status Write(std::string_view data) override { return inner_->Write(data); }
    Result<std::size_t> TryWrite(std::string_view data) override { return inner_->TryWrite(data); }
    Status WriteWithin(std::string_view data, std::chrono::milliseconds limit) override {
        return inner_->WriteWithin(data, limit);
    }
    void Close() override { inner_->Close(); }

private:
    std::unique_ptr<Stream> inner_;
    Demuxer demux_;
    std::string ready_;
    std::size_t pos_ = 0;
    std::mutex mu_;  // guards demux_, ready_, pos_
};

// What a connection is for, as the descriptor reserve sees it.
enum class Need {
    // New work that holds its descriptor (a start, a stream): refused when
    // it would eat into the reserve.
    work,
    // Stops, removals, look-ups and the exit watch of a running server:
    // they may use the reserve, since the daemon's own work needs them.
    always,
};

Status admit(Need need) {
    if (need == Need::always) return ok();
    const Usage fds = openFiles();
    const std::size_t reserve = DescriptorReserve(fds.limit);
    // Strictly more than the reserve must be free. With a limit of 1024 the reserve is 64, so new
    // work passes with 65 free descriptors and is refused with 64.
    if (fds.free() > reserve) return ok();
    return failf("zu wenige freie Dateideskriptoren für eine neue Docker-Verbindung ({} von {} belegt, {} bleiben "
                 "für Stopps, Shutdown und Dashboard)",
                 fds.inUse, fds.limit, reserve);
}

std::mutex startsMu;          // guards startsUnderWay, and makes a claim's check and count one step
std::size_t startsUnderWay = 0;

}  // namespace

// A quarter of a small limit (at most 64), a thirty-second of a large one.
std::size_t DescriptorReserve(std::size_t limit) {
    // Worked values: a limit of 100 gives 25 (a quarter), 1024 gives 64 (the cap), 65536 gives
    // 2048 (a thirty-second). The two parts meet at a limit of 2048, where both are 64.
    return std::max<std::size_t>(std::min<std::size_t>(64, limit / 4), limit / 32);
}

Result<StartClaim> ClaimStart() {
    std::lock_guard lk(startsMu);
    const Usage fds = openFiles();
    const std::size_t reserve = DescriptorReserve(fds.limit);
    // A start under way may not have opened its descriptors yet, so the count of open files alone
    // would admit too many at once. Each running start is therefore counted in full, plus the one
    // asking: with two under way, the free descriptors must cover the reserve and three times
    // kDescriptorsPerServer.
    const std::size_t need = reserve + kDescriptorsPerServer * (startsUnderWay + 1);
    if (fds.free() < need)
        return failf("zu wenige freie Dateideskriptoren für einen weiteren Start ({} von {} belegt, {} Starts "
                     "laufen, {} bleiben für Stopps, Shutdown und Dashboard)",
                     fds.inUse, fds.limit, startsUnderWay, reserve);
    ++startsUnderWay;
    return StartClaim();
}

StartClaim::~StartClaim() {
    // A claim that holds no count gives none back. The counter is unsigned: one decrement too many
    // at zero would wrap to a huge number and spoil the sum in ClaimStart.
    if (!held_) return;
    std::lock_guard lk(startsMu);
    --startsUnderWay;
}

struct Client::Impl {
    // One reactor for every connection of this client.
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    ClientOptions opts;
    // A set unix_path selects the Unix socket, and the TCP fields are then unused. For TCP, ssl
    // decides between TLS (set) and plain (null). New() fills these before the client exists, and
    // the calls just read them.
    std::string unix_path;
    std::string tcp_host, tcp_port;
    std::shared_ptr<asio::ssl::context> ssl;

    std::mutex version_mu;  // guards version
    // Empty until the first successful negotiation, after which it stays. A configured version is
    // set by New() and spares the ping.
    std::string version;    // negotiated or configured

    Result<std::unique_ptr<Conn>> connect(const Context& ctx, Need need) {
        if (ctx.done()) return fail(ctx.err());
        if (auto st = admit(need); !st) return std::unexpected(st.error());
        auto c = std::make_unique<Conn>(io);
        // Tied to the context before any blocking step, so that a cancellation reaches the socket
        // as soon as its descriptor is published.
        c->bind(ctx);
        try {
            error_code ec;
            if (!unix_path.empty()) {
                auto s = std::make_unique<Conn::unix_socket>(c->ioc);
                s->open();
                Conn::unix_socket* raw = s.get();
                // Moving the unique_ptr leaves the socket at its address, so raw stays valid. The
                // socket is stored first and its descriptor published next; a false from set_fd
                // means a shutdown has already happened, and the connect is skipped.
                c->sock = std::move(s);
                if (c->set_fd(raw->native_handle()))
                    raw->connect(asio::local::stream_protocol::endpoint(unix_path), ec);
                // Tested before ec, because a cancellation shows up as an ordinary socket error
                // and would be reported as an unreachable daemon.
                if (ctx.done()) return fail(ctx.err());
                if (ec)
                    return fail(fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", unix_path,
                                            ec.message()),
                                Errc::io);
                return c;
            }
            asio::ip::tcp::resolver res(c->ioc);
            auto eps = res.resolve(tcp_host, tcp_port, ec);
            if (ec) return fail(fmt::format("resolve {}: {}", tcp_host, ec.message()), Errc::io);
            // Starts as an error, so that an empty address list ends in a failure and not in a
            // Conn without a socket.
            error_code last = asio::error::host_not_found;
            for (auto& ep : eps) {
                Conn::tcp_socket* raw = nullptr;
                if (ssl) {
                    auto t = std::make_unique<Conn::tls_stream>(c->ioc, *ssl);
                    raw = &t->next_layer();
                    // Withdraws the previous address's descriptor before the next line destroys
                    // its socket. Otherwise a shutdown in between could hit a number that the
                    // kernel has since given to another file.
                    c->set_fd(-1);
                    c->sock = std::move(t);
                } else {
                    auto t = std::make_unique<Conn::tcp_socket>(c->ioc);
                    raw = t.get();
                    c->set_fd(-1);
                    c->sock = std::move(t);
                }
                raw->open(ep.endpoint().protocol(), last);
                // An address family the host lacks fails here, for instance IPv6 on a machine
                // without it, and the next address gets its turn.
                if (last) continue;
                // False means that the context's callback has shut the connection down; the check
                // after the loop reports it.
                if (!c->set_fd(raw->native_handle())) break;
                raw->connect(ep.endpoint(), last);
                if (!last || ctx.done()) break;
            }
            if (ctx.done()) return fail(ctx.err());
            if (last)
                return fail(fmt::format("Cannot connect to the Docker daemon at tcp://{}:{}: {}", tcp_host,
                                        tcp_port, last.message()),
                            Errc::io);
            if (auto* t = std::get_if<3>(&c->sock)) {
                // Must run before the handshake, with the host as configured and not the resolved
                // address. The SSL object has no use for the peer's name once the handshake is
                // done.
                if (auto p = tls_client_peer((*t)->native_handle(), tcp_host); !p) return fail(p.error());
                (*t)->handshake(asio::ssl::stream_base::client, ec);
                if (ctx.done()) return fail(ctx.err());
                if (ec) return fail("tls handshake: " + ec.message(), Errc::io);
            }
            return c;
        } catch (const std::exception& e) {
            // Some steps, such as open() without an error code, report by exception. They end here
            // as a failure, with an ended context again taking precedence over the message.
            if (ctx.done()) return fail(ctx.err());
            return fail(std::string("connect: ") + e.what(), Errc::io);
        }
    }

    // HTTP/1.1 requires a Host header. A Unix socket has no host name, so a fixed word takes its
    // place.
    std::string hostHeader() const { return unix_path.empty() ? tcp_host + ":" + tcp_port : "docker"; }

    Result<std::string> apiVersion(const Context& ctx) {
        {
            // Released before the ping, so callers do not queue behind a network round trip.
            // Several first calls may therefore ping at once; the first to finish stores its
            // result, and the others return that one. A failed ping stores nothing, so the next
            // call tries again.
            std::lock_guard lk(version_mu);
            if (!version.empty()) return version;
        }
        auto v = ping(ctx);
        if (!v) return std::unexpected(v.error());
        std::string use = kMaxApiVersion;
        // The lower of both sides wins: an engine that reports 1.41 is used with 1.41, one that
        // reports 1.47 with 1.43. The validity check stands first because versionLess expects a
        // well-formed text.
        if (validVersion(*v) && versionLess(*v, use)) use = *v;
        std::lock_guard lk(version_mu);
        if (version.empty()) version = use;
        return version;
    }

    Result<std::string> ping(const Context& ctx) {
        auto c = connect(ctx, Need::always);
        if (!c) return std::unexpected(c.error());
        // The path carries no version, since the version is what this answer provides. Going
        // through path() would lead back to this ping.
        http::request<http::string_body> req{http::verb::get, "/_ping", 11};
        req.set(http::field::host, hostHeader());
        req.set(http::field::user_agent, "korvane-daemon");
        error_code ec;
        http::write(**c, req, ec);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        if (!ec) http::read(**c, buf, res, ec);
        if (ec) {
            if (ctx.done()) return fail(ctx.err());
            return fail("ping: " + ec.message(), Errc::io);
        }
        if (res.result_int() / 100 != 2) return fail(engineError(res.result_int(), res.body()));
        auto it = res.find("Api-Version");
        // A missing header gives an empty text, not an error; apiVersion() then falls back to its
        // ceiling.
        return it == res.end() ? std::string() : std::string(it->value());
    }

    Result<std::string> path(const Context& ctx, const std::string& p) {
        auto v = apiVersion(ctx);
        if (!v) return std::unexpected(v.error());
        // With version 1.43, "/containers/json" becomes "/v1.43/containers/json". The first use
        // may cost a ping on a connection of its own.
        return "/v" + *v + p;
    }

    http::request<http::string_body> makeRequest(http::verb verb, const std::string& target, const json* body,
                                                 const std::vector<std::pair<std::string, std::string>>& headers) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, hostHeader());
        req.set(http::field::user_agent, "korvane-daemon");
        for (auto& [k, v] : headers) req.set(k, v);
        if (body) {
            req.set(http::field::content_type, "application/json");
            req.body() = body->dump();
        }
        // Has to follow the body, from which it derives Content-Length. A body set later would be
        // sent with the wrong length.
        req.prepare_payload();
        return req;
    }

    struct Reply {
        unsigned status = 0;
        std::string body;
    };

    // A call whose whole answer is read.
    Result<Reply> call(const Context& ctx, http::verb verb, const std::string& p, const std::string& query,
                       const json* body = nullptr,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       Need need = Need::always) {
        // Stands before connect(), because the version may have to be asked for first. That ping's
        // connection is closed again before this call opens its own.
        auto target = path(ctx, p);
        if (!target) return std::unexpected(target.error());
        auto c = connect(ctx, need);
        if (!c) return std::unexpected(c.error());
        auto req = makeRequest(verb, *target + query, body, headers);
        // The connection serves this one call, so the engine is told to close it after the answer.
        req.set(http::field::connection, "close");
        error_code ec;
        http::write(**c, req, ec);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        if (!ec) http::read(**c, buf, parser, ec);
        // One check for both steps: the read is skipped when the write failed, so ec still holds
        // the first error.
        if (ec) {
            if (ctx.done()) return fail(ctx.err());
            return fail(fmt::format("{} {}: {}", std::string(http::to_string(verb)), p, ec.message()), Errc::io);
        }
        auto& res = parser.get();
        Reply r{res.result_int(), std::move(res.body())};
        // Statuses below 400 count as success. That includes 304, the engine's answer to starting
        // a container that runs or stopping one that does not.
        if (r.status >= 400) return fail(engineError(r.status, r.body));
        return r;
    }

    // A call whose answer body is read as a stream. upgrade: hijack the connection.
    Result<std::unique_ptr<Stream>> open(const Context& ctx, http::verb verb, const std::string& p,
                                         const std::string& query, const json* body,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         bool upgrade, std::string* content_type) {
        auto target = path(ctx, p);
        if (!target) return std::unexpected(target.error());
        // A stream holds its descriptor for as long as it is followed.
        auto c = connect(ctx, Need::work);
        if (!c) return std::unexpected(c.error());
        auto req = makeRequest(verb, *target + query, body, headers);
        if (upgrade) {
            // Asks the engine to turn the HTTP connection into a raw two-way byte stream after its
            // response header.
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "tcp");
        } else {
            req.set(http::field::connection, "close");
        }
        error_code ec;
        http::write(**c, req, ec);
        auto buf = std::make_unique<beast::flat_buffer>();
        auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
        // (a none limit compares as exceeded in this Beast version)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Reads no further than the header by intent, though the buffer may already hold the first
        // bytes after it. Whichever stream is made below takes them over.
        if (!ec) http::read_header(**c, *buf, *parser, ec);
        if (ec) {
            if (ctx.done()) return fail(ctx.err());
            return fail(fmt::format("{} {}: {}", std::string(http::to_string(verb)), p, ec.message()), Errc::io);
        }
        unsigned status = parser->get().result_int();
        if (content_type) {
            auto it = parser->get().find(http::field::content_type);
            *content_type = it == parser->get().end() ? std::string() : std::string(it->value());
        }
        if (status >= 400) {
            // read the (small) error body
            std::string text;
            char tmp[4096];
            // Stops asking once the text has reached 1 MiB, so a faulty answer cannot fill the
            // memory. Each piece is appended before its error is looked at, which keeps what came
            // with the last read.
            while (!parser->is_done() && text.size() < (1u << 20)) {
                parser->get().body().data = tmp;
                parser->get().body().size = sizeof tmp;
                http::read_some(**c, *buf, *parser, ec);
                text.append(tmp, sizeof tmp - parser->get().body().size);
                if (ec == http::error::need_buffer) ec = {};
                if (ec) break;
            }
            if (ctx.done()) return fail(ctx.err());
            return fail(engineError(status, text));
        }
        // The engine answers 101 when it accepts the upgrade and 200 when it hands over the
        // connection without one. Both are raw from here on, so the HTTP parser is dropped and the
        // buffered bytes become the stream's beginning.
        if (upgrade && (status == 101 || status == 200)) {
            std::string pending(static_cast<const char*>(buf->data().data()), buf->size());
            return std::unique_ptr<Stream>(new HijackStream(std::move(*c), std::move(pending), ctx));
        }
        return std::unique_ptr<Stream>(new BodyStream(std::move(*c), std::move(buf), std::move(parser), ctx));
    }

    // Whether a container has a terminal: its output is then not framed.
    Result<bool> hasTty(const Context& ctx, const std::string& id, const std::string& content_type) {
        // Only the multiplexed type says it: engines before API 1.42 answer an
        // attach with "raw-stream" whether the container has a terminal or not.
        if (content_type.find("multiplexed-stream") != std::string::npos) return false;
        auto r = call(ctx, http::verb::get, "/containers/" + urlEscape(id) + "/json", "");
        if (!r) return std::unexpected(r.error());
        try {
            auto j = json::parse(r->body);
            // A missing Config throws and becomes a decode error, while a missing Tty counts as
            // false. Guessing wrong would show frame headers as text, or swallow console text as
            // headers.
            return j.at("Config").value("Tty", false);
        } catch (const std::exception& e) {
            return fail(std::string("inspect decode: ") + e.what());
        }
    }
};

Result<ClientOptions> OptionsFromEnv() {
    ClientOptions o;
    auto env = [](const char* n) -> std::string {
        const char* v = std::getenv(n);
        return v ? std::string(v) : std::string();
    };
    // An unset or empty variable leaves the default host of ClientOptions in place.
    if (auto h = env("DOCKER_HOST"); !h.empty()) o.host = h;
    o.api_version = env("DOCKER_API_VERSION");
    o.cert_path = env("DOCKER_CERT_PATH");
    // Any non-empty value switches it on, "0" included; the content is not looked at.
    bool verify = !env("DOCKER_TLS_VERIFY").empty();
    if (verify && o.cert_path.empty()) {
        auto home = env("HOME");
        if (!home.empty()) o.cert_path = home + "/.docker";
    }
    // Certificates named means TLS; it is always verified (never an unchecked peer).
    o.tls = verify || !o.cert_path.empty();
    return o;
}

Result<std::shared_ptr<Client>> Client::FromEnv() {
    auto o = OptionsFromEnv();
    if (!o) return std::unexpected(o.error());
    return New(std::move(*o));
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
    auto impl = std::make_unique<Impl>();
    if (!opts.api_version.empty()) {
        // A configured version is checked for its form and then used as it is, without negotiation
        // or ceiling.
        if (!validVersion(opts.api_version))
            return failf("ungültige Docker-API-Version {}", quote(opts.api_version));
        impl->version = opts.api_version;
    }
    const std::string& h = opts.host;
    if (h.starts_with("unix://")) {
        impl->unix_path = h.substr(7);
        if (impl->unix_path.empty()) return fail("docker host: leerer Socket-Pfad", Errc::invalid);
        if (opts.tls) opts.tls = false;  // TLS applies to tcp only
    } else if (h.starts_with("tcp://")) {
        std::string rest = h.substr(6);
        if (auto s = rest.find('/'); s != std::string::npos) rest.resize(s);
        std::string host, port;
        if (!split_host_port(rest, host, port)) return failf("docker host {}: ungültige Adresse", quote(h));
        if (host.empty()) return failf("docker host {}: ungültige Adresse", quote(h));
        // The customary Docker ports, 2376 with TLS and 2375 without, apply when the host names
        // none.
        if (port.empty()) port = opts.tls ? "2376" : "2375";
        for (char ch : port)
            if (ch < '0' || ch > '9') return failf("docker host {}: ungültiger Port", quote(h));
        impl->tcp_host = host;
        impl->tcp_port = port;
        if (opts.tls) {
            try {
                auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
                ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                 asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
                ctx->set_verify_mode(asio::ssl::verify_peer);
                std::string ca = opts.cert_path + "/ca.pem";
                // A readable ca.pem is loaded in place of the system's certificate store, so the
                // engine's certificate must then chain to that CA. Without the file the system's
                // store decides. The test for an empty cert_path keeps "/ca.pem" in the root
                // directory from being tried.
                if (!opts.cert_path.empty() && ::access(ca.c_str(), R_OK) == 0)
                    ctx->load_verify_file(ca);
                else
                    ctx->set_default_verify_paths();
                std::string cert = opts.cert_path + "/cert.pem", key = opts.cert_path + "/key.pem";
                // The client certificate and its key are used as a pair. If either is missing or
                // unreadable, the connection is made without a client certificate, and it is up to
                // the engine whether to accept that.
                if (!opts.cert_path.empty() && ::access(cert.c_str(), R_OK) == 0 &&
                    ::access(key.c_str(), R_OK) == 0) {
                    ctx->use_certificate_chain_file(cert);
                    ctx->use_private_key_file(key, asio::ssl::context::pem);
                }
                impl->ssl = std::move(ctx);
            } catch (const std::exception& e) {
                return failf("docker TLS-Zertifikate ({}): {}", opts.cert_path, e.what());
            }
        }
    } else {
        return failf("docker host {}: nicht unterstütztes Schema (unix:// oder tcp://)", quote(h));
    }
    // h refers to opts.host, so this move has to come after the last use of h.
    impl->opts = std::move(opts);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Client::~Client() = default;

Result<std::string> Client::ApiVersion(const Context& ctx) { return impl_->apiVersion(ctx); }

Result<std::string> Client::Ping(const Context& ctx) { return impl_->ping(ctx); }

namespace {
Result<json> parseJson(const std::string& body, std::string_view what) {
    try {
        return json::parse(body);
    } catch (const std::exception& e) {
        return failf("{}: ungültige Antwort: {}", what, e.what());
    }
}
}  // namespace

Result<std::string> Client::ContainerCreate(const Context& ctx, const std::string& name, const json& config) {
    Query q;
    if (!name.empty()) q.add("name", name);
    // Counted as new work, so creating a container is refused when descriptors run short; stopping
    // and removing go through call() with its default and may use the reserve.
    auto r = impl_->call(ctx, http::verb::post, "/containers/create", q.str(), &config, {}, Need::work);
    if (!r) return std::unexpected(r.error());
    auto j = parseJson(r->body, "container create");
    if (!j) return std::unexpected(j.error());
    // The object check comes first, since operator[] with a key throws on other JSON kinds. A
    // missing Id is inserted as null by the lookup and then fails the string test.
    if (!j->is_object() || !(*j)["Id"].is_string()) return fail("container create: Antwort ohne Id");
    return (*j)["Id"].get<std::string>();
}

Status Client::ContainerStart(const Context& ctx, const std::string& id) {
    auto r = impl_->call(ctx, http::verb::post, "/containers/" + urlEscape(id) + "/start", "", nullptr, {},
                         Need::work);
    if (!r) return std::unexpected(r.error());
    return ok();
}

Status Client::ContainerStop(const Context& ctx, const std::string& id, std::optional<int> timeout_s,
                             const std::string& signal) {
    Query q;
    // No value leaves the grace period to the container's or the engine's setting, whereas 0 is
    // sent and means no grace. The engine answers once the container has stopped, so the context
    // must last longer than this time.
    if (timeout_s) q.add("t", std::to_string(*timeout_s));
    if (!signal.empty()) q.add("signal", signal);
    auto r = impl_->call(ctx, http::verb::post, "/containers/" + urlEscape(id) + "/stop", q.str());
    if (!r) return std::unexpected(r.error());
    return ok();
}

Status Client::ContainerKill(const Context& ctx, const std::string& id, const std::string& signal) {
    Query q;
    // Without a signal the engine uses SIGKILL.
    if (!signal.empty()) q.add("signal", signal);
    auto r = impl_->call(ctx, http::verb::post, "/containers/" + urlEscape(id) + "/kill", q.str());
    if (!r) return std::unexpected(r.error());
    return ok();
}

Status Client::ContainerRemove(const Context& ctx, const std::string& id, bool force, bool volumes) {
    Query q;
    // With force the engine kills a running container first; without it the removal of a running
    // one fails. The v flag takes the container's anonymous volumes along.
    q.flag("force", force).flag("v", volumes).flag("link", false);
    auto r = impl_->call(ctx, http::verb::delete_, "/containers/" + urlEscape(id), q.str());
    if (!r) return std::unexpected(r.error());
    return ok();
}

Result<json> Client::ContainerList(const Context& ctx, bool all, const Filters& filters) {
    Query q;
    q.flag("all", all).flag("size", false).filters(filters);
    auto r = impl_->call(ctx, http::verb::get, "/containers/json", q.str());
    if (!r) return std::unexpected(r.error());
    return parseJson(r->body, "container list");
}

Result<json> Client::ContainerInspect(const Context& ctx, const std::string& id) {
    auto r = impl_->call(ctx, http::verb::get, "/containers/" + urlEscape(id) + "/json", "");
    if (!r) return std::unexpected(r.error());
    return parseJson(r->body, "container inspect");
}

Result<std::int64_t> Client::ContainerWait(const Context& ctx, const std::string& id, const std::string& condition) {
    Query q;
    // Without a condition the engine waits for "not-running", which a stopped container meets at
    // once. The call holds its thread and connection until the condition is met, with the context
    // as the way to end it early.
    if (!condition.empty()) q.add("condition", condition);
    auto r = impl_->call(ctx, http::verb::post, "/containers/" + urlEscape(id) + "/wait", q.str());
    if (!r) return std::unexpected(r.error());
    auto j = parseJson(r->body, "container wait");
    if (!j) return std::unexpected(j.error());
    if (!j->is_object() || !(*j)["StatusCode"].is_number_integer())
        return fail("container wait: Antwort ohne StatusCode");
    return (*j)["StatusCode"].get<std::int64_t>();
}

Result<std::unique_ptr<Stream>> Client::ContainerAttach(const Context& ctx, const std::string& id,
                                                        const AttachOptions& o) {
    Query q;
    q.flag("stream", o.stream).flag("stdin", o.stdin_).flag("stdout", o.stdout_).flag("stderr", o.stderr_);
    q.flag("logs", o.logs);
    std::string ct;
    auto s = impl_->open(ctx, http::verb::post, "/containers/" + urlEscape(id) + "/attach", q.str(), nullptr, {},
                         true, &ct);
    if (!s) return s;
    // Decided once the stream is open, as the content type may spare the inspect call. If the
    // look-up fails, the stream s goes out of scope and its connection is closed.
    auto tty = impl_->hasTty(ctx, id, ct);
    if (!tty) return std::unexpected(tty.error());
    if (*tty) return s;
    return std::unique_ptr<Stream>(new DemuxStream(std::move(*s)));
}

Result<std::unique_ptr<Stream>> Client::ContainerLogs(const Context& ctx, const std::string& id,
                                                      const LogsOptions& o) {
    Query q;
    q.flag("follow", o.follow).flag("stdout", o.stdout_).flag("stderr", o.stderr_);
    // An empty tail asks for the whole log. The result cannot be written to, as no upgrade is
    // requested.
    q.flag("timestamps", o.timestamps).add("tail", o.tail.empty() ? "all" : o.tail);
    std::string ct;
    auto s = impl_->open(ctx, http::verb::get, "/containers/" + urlEscape(id) + "/logs", q.str(), nullptr, {},
                         false, &ct);
    if (!s) return s;
    auto tty = impl_->hasTty(ctx, id, ct);
    if (!tty) return std::unexpected(tty.error());
    if (*tty) return s;
    return std::unique_ptr<Stream>(new DemuxStream(std::move(*s)));
}

Result<std::unique_ptr<Stream>> Client::ContainerStats(const Context& ctx, const std::string& id, bool stream) {
    Query q;
    // With stream off the engine sends a single sample and ends the body; with it on, samples
    // follow until the caller closes the stream or the context ends.
    q.flag("stream", stream);
    return impl_->open(ctx, http::verb::get, "/containers/" + urlEscape(id) + "/stats", q.str(), nullptr, {},
                       false, nullptr);
}

Result<json> Client::NetworkList(const Context& ctx, const Filters& filters) {
    Query q;
    q.filters(filters);
    auto r = impl_->call(ctx, http::verb::get, "/networks", q.str());
    if (!r) return std::unexpected(r.error());
    return parseJson(r->body, "network list");
}

Result<std::string> Client::NetworkCreate(const Context& ctx, const json& config) {
    auto r = impl_->call(ctx, http::verb::post, "/networks/create", "", &config);
    if (!r) return std::unexpected(r.error());
    auto j = parseJson(r->body, "network create");
    if (!j) return std::unexpected(j.error());
    // An answer without an Id gives an empty text and still counts as success, unlike in
    // ContainerCreate; the caller has to expect that.
    return j->is_object() && (*j)["Id"].is_string() ? (*j)["Id"].get<std::string>() : std::string();
}

Result<json> Client::Info(const Context& ctx) {
    auto r = impl_->call(ctx, http::verb::get, "/info", "");
    if (!r) return std::unexpected(r.error());
    return parseJson(r->body, "info");
}

Result<json> Client::ImageInspect(const Context& ctx, const std::string& ref) {
    auto r = impl_->call(ctx, http::verb::get, "/images/" + urlEscape(ref) + "/json", "");
    if (!r) return std::unexpected(r.error());
    return parseJson(r->body, "image inspect");
}

Result<std::unique_ptr<Stream>> Client::ImagePull(const Context& ctx, const std::string& ref,
                                                  const std::string& registry_auth) {
    auto [repo, tag] = splitImageRef(ref);
    Query q;
    q.add("fromImage", repo);
    if (!tag.empty()) q.add("tag", tag);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!registry_auth.empty()) headers.emplace_back("X-Registry-Auth", registry_auth);
    // A good status means that the pull has begun. Progress and later errors arrive as JSON
    // messages in the body, so the caller has to read to the end to learn whether the image is
    // there.
    return impl_->open(ctx, http::verb::post, "/images/create", q.str(), nullptr, headers, false, nullptr);
}

// Nothing to do: each connection belongs to its call or stream, and the client keeps none open
// between calls.
void Client::Close() {}

std::string urlEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Works on unsigned bytes; as a signed char, a byte above 127 would give a negative index into
    // hex. A space becomes %20, the byte 0xE4 becomes %E4, and a slash becomes %2F, so an id
    // cannot add a segment to the path.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::pair<std::string, std::string> splitImageRef(std::string_view ref) {
    // A digest already fixes the image, so the reference stays whole and the tag empty.
    if (ref.find('@') != std::string_view::npos) return {std::string(ref), ""};
    auto slash = ref.rfind('/');
    auto colon = ref.rfind(':');
    // A colon before the last slash belongs to the registry's port: "registry:5000/app" gives that
    // text with "latest", while "registry:5000/app:1.2" gives "registry:5000/app" and "1.2".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
        return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
    return {std::string(ref), "latest"};
}

void Demuxer::Feed(std::string_view data, std::string& out) {
    std::size_t i = 0;
    while (i < data.size()) {
        // Inside a payload: copies what is there and carries the rest in remaining_ to the next
        // call, so a frame may span any number of reads.
        if (remaining_ > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
            out.append(data.data() + i, n);
            i += n;
            remaining_ -= n;
            continue;
        }
        // A header may be split as well: if 3 of its 8 bytes end one block, the next call takes
        // the missing 5 first.
        std::size_t n = std::min<std::size_t>(8 - header_have_, data.size() - i);
        std::memcpy(header_ + header_have_, data.data() + i, n);
        header_have_ += n;
        i += n;
        if (header_have_ == 8) {
            // Bytes 4 to 7 hold the payload length, highest byte first: 00 00 01 02 is 258 bytes.
            // The first byte, which names stdout or stderr, is not used, so both are merged in the
            // order of arrival. A length of 0 leads straight to the next header.
            remaining_ = (std::uint64_t(header_[4]) << 24) | (std::uint64_t(header_[5]) << 16) |
                         (std::uint64_t(header_[6]) << 8) | std::uint64_t(header_[7]);
            header_have_ = 0;
        }
    }
}

}  // namespace korvane::gameserver::docker
