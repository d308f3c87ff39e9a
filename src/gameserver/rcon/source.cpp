// The Source RCON client: Asio resolves and connects; the exchange runs on
// the non-blocking socket with poll for every wait, each with a deadline.
// Bytes read past one packet stay buffered for the next, so a time-out never
// splits the stream, and a connection whose framing is lost is closed.
#include "gameserver/rcon/source.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "gameserver/rcon/resolve.hpp"

namespace korvane::gameserver::rcon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {

void putLE(std::string& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

std::int32_t getLE(const char* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<std::int32_t>(u);
}

Error timeoutError() { return Error("i/o timeout", Errc::timeout); }

Error netError(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error("EOF", Errc::io);
    return Error(ec.message(), Errc::io);
}

// Splits "host:port" (a host in square brackets may hold colons).
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& a) {
    auto colon = a.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) return std::nullopt;
    return std::make_pair(host, port);
}

struct Packet {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::string body;
};

}  // namespace

std::string encodePacket(std::int32_t id, std::int32_t type, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 14);
    putLE(out, static_cast<std::int32_t>(body.size() + 10));
    putLE(out, id);
    putLE(out, type);
    out.append(body);
    out.append(2, '\0');
    return out;
}

struct SourceClient::Impl {
    SourceOptions opts;
    asio::io_context io;
    tcp::socket sock{io};
    std::string rbuf;

    void closeSocket() {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }

    // Waits until the socket is ready for `w`, or the deadline passes
    // (nothing then). A plain poll: one system call on the hot path.
    std::optional<boost::system::error_code> waitReady(tcp::socket::wait_type w, clock::time_point deadline) {
        pollfd p{sock.native_handle(), static_cast<short>(w == tcp::socket::wait_write ? POLLOUT : POLLIN), 0};
        while (true) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::nullopt;
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (r > 0) return boost::system::error_code{};
            if (r == 0) continue;  // re-check the deadline
            if (errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
        }
    }

    // The socket is non-blocking: reads and writes are tried at once and
    // wait in the reactor only when the kernel has nothing (or no room).
    Status send(std::int32_t id, std::int32_t type, std::string_view body, Deadline overall) {
        const std::string buf = encodePacket(id, type, body);
        const auto deadline = stepDeadline(opts.write_timeout, overall);
        std::size_t written = 0;
        while (written < buf.size()) {
            boost::system::error_code ec;
            std::size_t n = sock.write_some(asio::buffer(buf.data() + written, buf.size() - written), ec);
            written += n;
            if (!ec) continue;
            std::optional<boost::system::error_code> ready;
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                ready = waitReady(tcp::socket::wait_write, deadline);
            else
                ready = ec;
            if (ready && !*ready) continue;
            // Half a packet on the wire: nothing after it could be framed.
            if (written > 0) closeSocket();
            return fail(ready ? netError(*ready) : timeoutError());
        }
        return ok();
    }

    Status fill(std::size_t want, clock::time_point deadline) {
        char chunk[8192];
        while (rbuf.size() < want) {
            // An answer is rarely there before it was waited for: wait first.
            auto ready = waitReady(tcp::socket::wait_read, deadline);
            if (!ready) return fail(timeoutError());
            if (*ready) return fail(netError(*ready));
            boost::system::error_code ec;
            std::size_t got = sock.read_some(asio::buffer(chunk), ec);
            if (!ec) {
                rbuf.append(chunk, got);
                continue;
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) return fail(netError(ec));
        }
        return ok();
    }

    Result<Packet> recv(std::chrono::milliseconds limit, Deadline overall) {
        const auto deadline = stepDeadline(limit, overall);
        if (auto st = fill(4, deadline); !st) return fail_wrap("size lesen fehlgeschlagen", st.error());
        const std::int32_t size = getLE(rbuf.data());
        if (size < kMinPacketSize || size > kMaxPacketSize) {
            closeSocket();
            rbuf.clear();
            return failf("ungültige RCON-Paketgröße: {}", size);
        }
        const std::size_t total = 4 + static_cast<std::size_t>(size);
        if (auto st = fill(total, deadline); !st) return fail_wrap("payload lesen fehlgeschlagen", st.error());
        Packet p;
        p.id = getLE(rbuf.data() + 4);
        p.type = getLE(rbuf.data() + 8);
        p.body.assign(rbuf.data() + 12, static_cast<std::size_t>(size) - 10);
        rbuf.erase(0, total);
        return p;
    }
};

SourceClient::SourceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceClient::~SourceClient() { Close(); }

void SourceClient::Close() {
    if (impl_) impl_->closeSocket();
}

Result<std::unique_ptr<SourceClient>> SourceClient::Connect(const std::string& address, const std::string& password,
                                                            const SourceOptions& opts, Deadline overall) {
    auto impl = std::make_unique<Impl>();
    impl->opts = opts;
    auto connectFail = [&](const Error& cause) {
        return fail(Error::wrap_text(fmt::format("RCON-Verbindung fehlgeschlagen ({}): {}", address, cause), cause));
    };
    auto hp = splitHostPort(address);
    if (!hp) return connectFail(Error("missing port in address", Errc::invalid));
    const auto deadline = stepDeadline(opts.connect_timeout, overall);

    auto endpoints = ResolveWithin(hp->first, hp->second, deadline);
    if (!endpoints) return connectFail(endpoints.error());

    bool connected = false;
    boost::system::error_code cec;
    impl->io.restart();
    asio::async_connect(impl->sock, *endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
        cec = ec;
        connected = true;
    });
    auto left = deadline - clock::now();
    if (left > clock::duration::zero()) impl->io.run_for(left);
    if (!connected) {
        impl->closeSocket();
        impl->io.restart();
        impl->io.run();
        // A connect cut short by the command's deadline ends on that deadline.
        if (deadline == overall && overall != kNoDeadline) return fail(deadlineError());
        return connectFail(timeoutError());
    }
    if (cec) return connectFail(netError(cec));
    boost::system::error_code ignored;
    impl->sock.set_option(tcp::no_delay(true), ignored);
    impl->sock.non_blocking(true, ignored);

    std::unique_ptr<SourceClient> c(new SourceClient(std::move(impl)));
    if (auto st = c->auth(password, overall); !st) {
        c->Close();
        return fail(st.error());
    }
    return c;
}

Status SourceClient::auth(const std::string& password, Deadline overall) {
    if (auto st = impl_->send(requestID_, kAuth, password, overall); !st)
        return fail_wrap("Auth-Paket senden fehlgeschlagen", st.error());
    for (int i = 0; i < 2; ++i) {
        auto p = impl_->recv(impl_->opts.auth_timeout, overall);
        if (!p) return fail_wrap("Auth-Antwort Empfangsfehler", p.error());
        if (p->type != kAuthResponse) continue;  // servers send an empty response value first
        if (p->id == -1) return fail("RCON-Authentifizierung fehlgeschlagen: falsches Passwort");
        return ok();
    }
    return fail("RCON-Authentifizierung: keine gültige Antwort erhalten");
}

Result<std::string> SourceClient::Execute(const std::string& command, Deadline overall) {
    const std::int32_t cmdID = ++requestID_;
    if (auto st = impl_->send(cmdID, kExecCommand, command, overall); !st)
        return fail_wrap("Senden fehlgeschlagen", st.error());
    const std::int32_t sentinelID = ++requestID_;
    const bool noSentinelMode = noSentinel_;
    bool sentinelSent = false;
    int accepted = 0;
    std::string reply;
    for (int reads = 0; reads < kMaxReplyPackets; ++reads) {
        // Packets of other ids are skipped, but never past the command's end.
        if (clock::now() >= overall) return fail_wrap("Empfangen fehlgeschlagen", deadlineError());
        const auto wait = accepted == 0 ? impl_->opts.first_packet_timeout : impl_->opts.next_packet_timeout;
        // A wait cut short by the command's deadline ends on that deadline, even
        // when its timer fired a moment before the clock reached it.
        const bool cutByDeadline = overall != kNoDeadline && overall - clock::now() <= wait;
        auto p = impl_->recv(wait, overall);
        if (!p) {
            if (clock::now() >= overall || (cutByDeadline && p.error().is(Errc::timeout)))
                return fail_wrap("Empfangen fehlgeschlagen", deadlineError());
            if (accepted == 0) return fail_wrap("Empfangen fehlgeschlagen", p.error());
            noSentinel_ = true;
            break;
        }
        if (p->id == -1) return fail("RCON: Authentifizierung abgelehnt");
        if (sentinelSent && p->id == sentinelID) break;
        // On a kept connection a late packet of an earlier command (or the
        // rest of an earlier end-marker echo) is never part of this reply.
        if (p->id != cmdID) continue;
        ++accepted;
        reply += p->body;
        if (reply.size() > kMaxReplyBytes) return failf("RCON-Antwort zu groß (> {} Byte)", kMaxReplyBytes);
        if (noSentinelMode) {
            if (p->body.size() >= kFullBody) continue;
            break;
        }
        if (sentinelSent) continue;
        if (!impl_->send(sentinelID, kResponseValue, "", overall)) break;
        sentinelSent = true;
    }
    return reply;
}

namespace {

class SourceDriver final : public Driver {
public:
    explicit SourceDriver(std::unique_ptr<SourceClient> c) : client_(std::move(c)) {}
    Status Close() override {
        if (client_) client_->Close();
        return ok();
    }
    Result<std::string> Execute(const std::string& command, Deadline deadline) override {
        return client_->Execute(command, deadline);
    }
    bool SupportsKeepAlive() const override { return true; }

private:
    std::unique_ptr<SourceClient> client_;
};

}  // namespace

DialFunc SourceDialer(SourceOptions opts) {
    return [opts](const std::string& address, const std::string& password,
                  Deadline deadline) -> Result<std::unique_ptr<Driver>> {
        auto c = SourceClient::Connect(address, password, opts, deadline);
        if (!c) return fail(c.error());
        return std::unique_ptr<Driver>(std::make_unique<SourceDriver>(std::move(*c)));
    };
}

}  // namespace korvane::gameserver::rcon
