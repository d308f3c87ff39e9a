/*
 * Two loopback TCP servers, one speaking length-prefixed RCON packets and one HTTP/1.1, share the
 * same plumbing. An acceptor thread polls the listener and a wake pipe and gives each connection
 * its own thread, which reads requests, records them under the server's mutex and answers.
 * Connection threads only shut their sockets down; descriptors are closed at teardown, after the
 * joins, so a number in the open list cannot come to mean another socket meanwhile.
 */
#include "support/fake_rcon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ktest {

namespace {

int listenLoopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname below tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts until the wake pipe is written; calls serve on a thread per connection.
void acceptLoop(int listenFd, int wakeFd, std::mutex& mu, std::vector<int>& open, std::vector<std::thread>& threads,
                const std::function<void(int)>& serve) {
    while (true) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the listener, so a connection still queued at shutdown is not taken.
        if (p[1].revents) return;
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu);
        open.push_back(c);
        threads.emplace_back([c, &serve] { serve(c); });
    }
}

// The order matters: wake and join the acceptor first, so that no connection is added later, then
// shut the sockets down to end blocked reads, join their threads, and close the descriptors last.
void stopServer(int listenFd, int wake[2], std::mutex& mu, std::vector<int>& open, std::vector<std::thread>& threads,
                std::thread& acceptor) {
    char x = 1;
    (void)!::write(wake[1], &x, 1);
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard lk(mu);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined with mu released, because connection threads lock it to record what they read.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (int fd : open) ::close(fd);
    ::close(listenFd);
    ::close(wake[0]);
    ::close(wake[1]);
}

// Lowest byte first: 258 becomes 02 01 00 00, and -1 becomes four ff bytes.
void putLE(std::string& s, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

std::int32_t getLE(const char* p) {
    std::uint32_t u = 0;
    // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits.
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<std::int32_t>(u);
}

// Appends what a single recv gives, which may be part of a packet or several. False covers
// time-out, error and the peer's end alike.
bool readMore(int fd, std::string& buf, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// The size is written as given, even if it does not fit the body, so a script can send a malformed
// packet.
std::string RconConn::encodeWithSize(std::int32_t size, std::int32_t id, std::int32_t type, const std::string& body) {
    std::string s;
    putLE(s, size);
    putLE(s, id);
    putLE(s, type);
    s += body;
    s.append(2, '\0');
    return s;
}

std::string RconConn::encode(std::int32_t id, std::int32_t type, const std::string& body) {
    // The size leaves out its own 4 bytes but counts id (4), type (4) and two closing zeros:
    // "help" gives 14, for 18 bytes on the wire.
    return encodeWithSize(static_cast<std::int32_t>(body.size() + 10), id, type, body);
}

// The wait applies to each arrival, not to the whole packet, so a slow sender can stretch the call
// beyond it.
std::optional<RconConn::Packet> RconConn::read(std::chrono::milliseconds wait) {
    while (buf_.size() < 4)
        if (!readMore(fd_, buf_, wait)) return std::nullopt;
    std::int32_t size = getLE(buf_.data());
    // 10 is the size of an empty body. Testing here also keeps a negative size from turning huge
    // in the cast below.
    if (size < 10 || size > 1 << 20) return std::nullopt;
    while (buf_.size() < 4 + static_cast<std::size_t>(size))
        if (!readMore(fd_, buf_, wait)) return std::nullopt;
    Packet p{getLE(buf_.data() + 4), getLE(buf_.data() + 8),
             buf_.substr(12, static_cast<std::size_t>(size) - 10)};
    // Bytes past this packet stay buffered as the start of the next one.
    buf_.erase(0, 4 + static_cast<std::size_t>(size));
    return p;
}

// Splits the bytes with short pauses, so that the client is likely to see partial packets: 30
// bytes with chunk 12 go out as 12, 12 and 6. Chunk 0 sends all at once.
void RconConn::writeRaw(const std::string& bytes, std::size_t chunk) {
    if (chunk == 0) chunk = bytes.size();
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        std::size_t n = std::min(chunk, bytes.size() - off);
        if (::send(fd_, bytes.data() + off, n, MSG_NOSIGNAL) < 0) return;
        if (off + n < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void RconConn::write(std::int32_t id, std::int32_t type, const std::string& body) { writeRaw(encode(id, type, body)); }

FakeSourceServer::FakeSourceServer(Behaviour b) : behaviour_(std::move(b)) { start(); }
FakeSourceServer::FakeSourceServer(Script s) : script_(std::move(s)) { start(); }

// Called once behaviour_ or script_ is set, since a client may be served as soon as the acceptor
// thread runs.
void FakeSourceServer::start() {
    listen_ = listenLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] {
        acceptLoop(listen_, wake_[0], mu_, open_, threads_, [this](int fd) { serve(fd); });
    });
}

FakeSourceServer::~FakeSourceServer() { stopServer(listen_, wake_, mu_, open_, threads_, acceptor_); }

void FakeSourceServer::serve(int fd) {
    ++connections_;
    RconConn c(fd);
    // A script takes over the whole conversation; nothing of the standard behaviour runs beside
    // it.
    if (script_) script_(c);
    else standard(c);
    ::shutdown(fd, SHUT_RDWR);
}

void FakeSourceServer::standard(RconConn& c) {
    while (auto p = c.read(std::chrono::milliseconds(30000))) {
        if (p->type == 3) {
            {
                std::lock_guard lk(mu_);
                passwords_.push_back(p->body);
            }
            if (behaviour_.emptyBeforeAuth) c.write(p->id, 0, "");
            bool good = p->body == behaviour_.password;
            // A wrong password is answered with id -1 in place of the request's id, and then the
            // connection ends.
            c.write(good ? p->id : -1, 2, "");
            if (!good) break;
        } else if (p->type == 2) {
            {
                std::lock_guard lk(mu_);
                commands_.push_back(p->body);
            }
            auto bodies = behaviour_.reply ? behaviour_.reply(p->body) : std::vector<std::string>{p->body};
            // Joined into one buffer, so that chunk can also cut across packet borders.
            std::string out;
            for (const auto& b : bodies) out += RconConn::encode(p->id, 0, b);
            c.writeRaw(out, behaviour_.chunk);
        } else if (p->type == 0 && behaviour_.echoSentinel) {
            // Servers answer the empty marker with an empty packet and a second one.
            c.writeRaw(RconConn::encode(p->id, 0, "") + RconConn::encode(p->id, 0, std::string("\0\x01\0\0", 4)),
                       behaviour_.chunk);
        }
    }
    // Reached on every way out of the loop: a failed read, a time-out or a refused password.
    ++closedByPeer_;
}

std::vector<std::string> FakeSourceServer::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}
std::vector<std::string> FakeSourceServer::passwords() const {
    std::lock_guard lk(mu_);
    return passwords_;
}

// The listener stays up, so a client can connect again right away.
void FakeSourceServer::dropConnections() {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

FakeHttpServer::FakeHttpServer(Handler h) : handler_(std::move(h)) {
    listen_ = listenLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] {
        acceptLoop(listen_, wake_[0], mu_, open_, threads_, [this](int fd) { serve(fd); });
    });
}

FakeHttpServer::~FakeHttpServer() { stopServer(listen_, wake_, mu_, open_, threads_, acceptor_); }

// Serves requests in turn on one connection. A request ends at its blank line: no body is read,
// and bytes after it count as the next request.
void FakeHttpServer::serve(int fd) {
    ++connections_;
    // Shuts the socket down on every return, so the client sees the end although the descriptor
    // stays open.
    struct Closer {
        int fd;
        ~Closer() { ::shutdown(fd, SHUT_RDWR); }
    } closer{fd};
    std::string buf;
    while (true) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, buf, std::chrono::milliseconds(30000))) return;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        Request r;
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4 on.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // Names are stored in lower case; a repeated header keeps its last value.
                r.headers[name] = value;
            }
            pos = e + 2;
        }
        {
            std::lock_guard lk(mu_);
            // Recorded before the handler runs, and the lock is released by then, so the handler
            // may call requests().
            requests_.push_back(r);
        }
        Response resp = handler_(r);
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(resp.body.size()) + "\r\n" +
                          (resp.close ? "Connection: close\r\n" : "") + "\r\n" + resp.body;
        std::size_t off = 0;
        // send may take only part of a large answer, so the rest is offered again.
        while (off < out.size()) {
            ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
        if (resp.close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeHttpServer::dropConnections() {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// Gives a port that was free a moment ago and has no listener now, so connecting should be refused
// unless another process binds it first.
std::uint16_t closedPort() {
    std::uint16_t port = 0;
    int fd = listenLoopback(&port);
    ::close(fd);
    return port;
}

}  // namespace ktest
