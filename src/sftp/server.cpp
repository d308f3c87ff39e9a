#include "sftp/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "common/fs.hpp"
#include "common/host_limits.hpp"
#include "common/thread.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "sftp/admission.hpp"
#include "sftp/hostkey.hpp"
#include "sftp/pacing.hpp"

namespace korvane::sftp {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultAddress = ":2022";
constexpr int kMaxAuthTries = 3;
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
constexpr const char* kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";

std::string peer_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    return "";
}

struct AddrinfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// A TCP listener on "host:port", ":port" or "[v6]:port". No host means every
// address: the IPv6 wildcard, which takes IPv4 as well where the host allows
// it, and else the IPv4 wildcard — a host without IPv6 may fail the lookup,
// the socket or the bind.
Result<UniqueFd> listen_on(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", address);
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::vector<int> families = host.empty() ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_UNSPEC};
    std::string last = "no address";
    for (int family : families) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        hints.ai_family = family;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
            last = ::gai_strerror(rc);
            continue;
        }
        std::unique_ptr<addrinfo, AddrinfoFree> res(found);
        for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
            UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
            if (!fd) {
                last = std::strerror(errno);
                continue;
            }
            int one = 1, zero = 0;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (ai->ai_family == AF_INET6 && host.empty())
                ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
                last = std::strerror(errno);
                continue;
            }
            return fd;
        }
    }
    return failf("listen tcp {}: {}", address, last);
}

// Says why to a client whose connection is refused before its SSH session
// is served: the identification line and an unencrypted disconnect
// message, as the protocol allows before the key exchange. A client shows
// the reason instead of a bare closed connection. Best effort, never waits.
void refuse_with(int fd, std::string_view banner, std::string_view why) {
    constexpr uint8_t kMsgDisconnect = 1;
    constexpr uint32_t kTooManyConnections = 12;
    std::string payload;
    auto u32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) payload += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    payload += static_cast<char>(kMsgDisconnect);
    u32(kTooManyConnections);  // also the code for a connection that gives way: too many of its source
    u32(static_cast<uint32_t>(why.size()));
    payload += why;
    u32(0);  // no language tag
    // Block size 8 without a cipher; at least 4 bytes of padding.
    size_t pad = 8 - (5 + payload.size()) % 8;
    if (pad < 4) pad += 8;
    const uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
    std::string out(banner);  // none once ours was sent
    if (!out.empty()) out += "\r\n";
    for (int i = 3; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
    out += static_cast<char>(pad);
    out += payload;
    out.append(pad, '\0');
    (void)!::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// How long a connection that was told why it ends is kept open for its
// client to read it: a close while the client's bytes (its identification
// line, a packet) lie unread becomes a reset, and the client's kernel drops
// what it had not read yet — the reason with it.
constexpr auto kLinger = 1s;

// Reads and drops what the peer still sends after our half-close, until it
// closes its side, `until` passes, or the socket is shut under us.
void drain(int fd, std::chrono::steady_clock::time_point until) {
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

}  // namespace

// One accepted TCP connection and the task that serves it.
struct Conn {
    uint64_t id = 0;  // its number in ConnectionSlots
    // The connection's own descriptor of the socket: libssh works on a
    // duplicate, which it may close at any time (a peer's EOF, an error), so
    // a cut shuts this one down, which is released once, by the serving
    // task, after its cut can no longer run — never a number that another
    // connection may have got meanwhile.
    UniqueFd sock;
    std::string source;  // the peer as the per-source limits count it
    std::chrono::steady_clock::time_point accepted, deadline;
    std::stop_source stop;  // cuts the connection
    std::atomic<bool> done{false};
    std::jthread task;
    // Descriptors taken at login for the first request (its SFTP channel's
    // root and a handle), drawn before the budget is asked again: a login
    // that counts can list its folder.
    std::atomic<int> prepaid{0};
    std::atomic<bool> gave_way{false};  // cut for a newcomer before login: told so by the cut

    // Set once the login counts, by the serving task; read by the recheck.
    std::mutex login_mu;  // guards the fields up to `fds`
    bool logged_in = false;
    Granted login;
    dev_t root_dev = 0;
    ino_t root_ino = 0;
    int fds = 0;  // taken from the descriptor budget for the account

    // Ending with a word to the client: the session loop sees `ending`,
    // sends the disconnect message and leaves; the sweeper shuts the socket
    // if it has not after EndGrace.
    std::atomic<bool> ending{false};
    std::mutex reason_mu;  // guards reason and ending_since
    std::string reason;
    std::chrono::steady_clock::time_point ending_since;
};

struct Server::Impl {
    ServerConfig cfg;
    AuthHandler authHandler;
    FileHandler fileHandler;
    PermissionHandler permHandler;
    SessionStore sessionStore;
    LoginPacer pacer;

    std::atomic<bool> running{false};
    std::atomic<int32_t> activeConnections{0};
    // Connections refused for want of a thread since the last log line, and
    // when that was: one line per kRefusalLogEvery under a flood.
    long tasksRefused = 0;
    std::chrono::steady_clock::time_point tasksRefusedLogged{};
    UniqueFd listener;
    UniqueFd wake;  // eventfd that ends the accept loop's wait
    // Refused sockets that were told why, kept open (half-closed) until
    // their client closes or kLinger passes; the accept loop's alone.
    static constexpr std::size_t kMaxLingering = 64;
    std::list<std::pair<UniqueFd, std::chrono::steady_clock::time_point>> lingering;
    ssh_bind bind = nullptr;
    mutable std::mutex fingerprint_mu;  // guards hostKeyFingerabdruck and shares
    std::string hostKeyFingerabdruck;
    DescriptorShares shares;

    // Sized by Start from the descriptor limit.
    std::unique_ptr<ConnectionSlots> slots;
    std::unique_ptr<DescriptorBudget> budget;
    int perAccountConnections = 0;
    uint64_t nextConn = 0;  // the accept loop's alone

    std::mutex conns_mu;  // guards conns
    std::list<std::unique_ptr<Conn>> conns;
    std::jthread acceptor;

    // The sweeper: rechecks logins and shuts connections that were told to go.
    std::mutex sweep_mu;  // the sweeper's wait
    std::condition_variable_any sweep_cv;
    std::jthread sweeper;

    Impl(ServerConfig c, AuthHandler a, FileHandler f, PermissionHandler p)
        : cfg(std::move(c)), authHandler(std::move(a)), fileHandler(f), permHandler(p),
          pacer(cfg.FailedLoginDelay, cfg.MaxFailedLoginDelay) {}
    ~Impl() {
        if (bind) ssh_bind_free(bind);
    }

    void acceptLoop();
    bool takeConnection(int fd, const sockaddr_storage& peer);
    void refusedForTasks(UniqueFd fd, const std::string& why);
    void linger(UniqueFd fd);
    void serveLingering(const pollfd* p, std::size_t n);
    void giveWay(const std::string& account);
    void endServer(const std::string& server_id, const std::string& reason);
    void reap();
    void cut(uint64_t id);
    void end(Conn& c, const std::string& reason, bool logged = true);
    void endById(uint64_t id, const std::string& reason);
    void sweep(std::stop_token stop);
    void recheck();
    void serve(Conn* c, ssh_session s, const std::string& remote);
    bool keyExchange(ssh_session s, Conn* c);
    std::optional<Permissions> authenticate(ssh_session s, const std::string& remote, Conn* c);
    Status admitLogin(Conn* c, const Granted& g);
    void sessions(ssh_session s, const Permissions& perms, Conn* c);
    bool tell(ssh_session s, Conn* c);
};

// Cuts a connection whose slot a newcomer took before login, at once (the
// newcomer may need its thread), telling it why: it is still in its key
// exchange, where a plain disconnect message is what the protocol allows.
// It is still listed: only this thread (the accept loop) reaps.
void Server::Impl::cut(uint64_t id) {
    std::lock_guard l(conns_mu);
    for (auto& c : conns)
        if (c->id == id) {
            c->gave_way.store(true);
            c->stop.request_stop();
        }
}

// Ends a connection with a reason the client is told (and the log, for a
// logged-in one, when `logged`). The first reason stays.
void Server::Impl::end(Conn& c, const std::string& reason, bool logged) {
    {
        std::lock_guard l(c.reason_mu);
        if (c.ending.load()) return;
        c.reason = reason;
        c.ending_since = std::chrono::steady_clock::now();
    }
    c.ending.store(true);
    bool logged_in;
    std::string user;
    {
        std::lock_guard l(c.login_mu);
        logged_in = c.logged_in;
        user = c.login.user;
    }
    // Before login the serving task sees it at its next wait (within a
    // second) and says it; the sweeper cuts what has not gone after EndGrace.
    if (logged_in && logged) log::linef("🔒 [SFTP] Verbindung von '{}' beendet: {}", user, reason);
}

void Server::Impl::endById(uint64_t id, const std::string& reason) {
    std::lock_guard l(conns_mu);
    for (auto& c : conns)
        if (c->id == id) end(*c, reason);
}

void Server::Impl::reap() {
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard l(conns_mu);
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->done.load()) finished.splice(finished.end(), conns, it++);
            else ++it;
        }
    }
    // Their tasks are joined here, outside the lock.
}

// Every logged-in connection against the store and its folder: its account
// must still be enabled, open the same server, with the same password hash,
// and the server's folder must still be the one it logged in to.
void Server::Impl::recheck() {
    struct Held {
        uint64_t id;
        Granted g;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Held> held;
    {
        std::lock_guard l(conns_mu);
        for (auto& c : conns) {
            if (c->done.load() || c->ending.load()) continue;
            std::lock_guard g(c->login_mu);
            if (c->logged_in) held.push_back({c->id, c->login, c->root_dev, c->root_ino});
        }
    }
    std::map<std::string, std::optional<AccountRow>> rows;
    std::map<std::string, std::optional<std::pair<dev_t, ino_t>>> folders;
    std::vector<std::pair<uint64_t, std::string>> ended;
    for (const auto& h : held) {
        auto row = rows.find(h.g.user);
        if (row == rows.end()) {
            auto r = authHandler.Lookup(h.g.user);
            // A store that does not answer ends nobody; the next round asks again.
            if (!r) continue;
            row = rows.emplace(h.g.user, *r).first;
        }
        std::string why;
        if (!row->second) why = "Zugang beendet: Konto entfernt";
        else if (row->second->server != h.g.server) why = "Zugang beendet: Konto einem anderen Server zugeordnet";
        else if (row->second->hash != h.g.hash) why = "Zugang beendet: Passwort geaendert";
        else {
            auto f = folders.find(h.g.server);
            if (f == folders.end()) {
                std::optional<std::pair<dev_t, ino_t>> id;
                auto root = authHandler.Resolve(h.g.server);
                struct stat st{};
                if (root && !root->empty() && ::stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    id = std::pair(st.st_dev, st.st_ino);
                f = folders.emplace(h.g.server, id).first;
            }
            if (!f->second || *f->second != std::pair(h.dev, h.ino)) why = kServerRemoved;
        }
        if (!why.empty()) ended.emplace_back(h.id, why);
    }
    for (auto& [id, why] : ended) endById(id, why);
}

void Server::Impl::sweep(std::stop_token stop) {
    auto next_check = std::chrono::steady_clock::now() + cfg.RecheckInterval;
    while (!stop.stop_requested()) {
        {
            std::unique_lock l(sweep_mu);
            sweep_cv.wait_for(l, stop, 250ms, [] { return false; });
        }
        if (stop.stop_requested()) break;
        if (std::chrono::steady_clock::now() >= next_check) {
            recheck();
            next_check = std::chrono::steady_clock::now() + cfg.RecheckInterval;
        }
        // Cut: a connection past its one absolute deadline (never moved),
        // one that has not logged in within its grace time, and one told to
        // go that has not gone.
        const auto t = std::chrono::steady_clock::now();
        std::lock_guard l(conns_mu);
        for (auto& c : conns) {
            if (c->done.load() || c->stop.stop_requested()) continue;
            if (t >= c->deadline || (t >= c->accepted + cfg.LoginGraceTime && slots->expire(c->id))) {
                c->stop.request_stop();
                continue;
            }
            if (!c->ending.load()) continue;
            std::lock_guard r(c->reason_mu);
            if (t - c->ending_since >= cfg.EndGrace) c->stop.request_stop();
        }
    }
}

// Serves an accepted socket; false when it was refused or could not be
// served (its descriptor is closed either way).
bool Server::Impl::takeConnection(int fd, const sockaddr_storage& peer) {
    UniqueFd sock(fd);
    // Replies go out as they are made: a reply that libssh writes as a
    // large packet and a short tail would otherwise wait for the
    // client's delayed acknowledgement (tens of milliseconds a file).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap();
    // Each connection is served by a thread of its own: within the task
    // limit, beside the daemon's reserve.
    const auto tasks = korvane::tasks();
    const int cap = TaskSlots(tasks, slots->taken());
    // Over a limit before login the connection is closed at once, without a
    // word; for want of a thread with one.
    const uint64_t id = ++nextConn;
    const long fd_limit = budget->limitNow();
    const int login_cap = fd_limit > 0 ? DescriptorShares::ForLimit(fd_limit).loginSlots : 1 << 30;
    auto verdict = slots->admit(id, source_of(peer), cap, login_cap);
    if (!verdict.admitted) {
        if (cap <= slots->taken())
            refusedForTasks(std::move(sock), fmt::format("{} (Grenze {}, belegt {}, Rest {} fuer den Daemon)",
                                                         kHostTasksFull, tasks->limit, tasks->inUse,
                                                         TaskReserve(static_cast<long>(tasks->limit))));
        return false;
    }
    if (verdict.replaced) cut(*verdict.replaced);
    int lib_fd = ::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0);
    ssh_session s = lib_fd >= 0 ? ssh_new() : nullptr;
    if (!s) {
        if (lib_fd >= 0) ::close(lib_fd);
        slots->release(id);
        return false;
    }
    if (ssh_bind_accept_fd(bind, s, lib_fd) != SSH_OK) {
        if (ssh_get_fd(s) != lib_fd) ::close(lib_fd);
        ssh_free(s);
        slots->release(id);
        return false;
    }
    std::unique_ptr<Conn> c;
    try {
        c = std::make_unique<Conn>();
    } catch (const std::bad_alloc&) {
        ssh_free(s);
        slots->release(id);
        return false;
    }
    c->id = id;
    c->sock = std::move(sock);
    c->source = source_of(peer);
    c->accepted = std::chrono::steady_clock::now();
    c->deadline = c->accepted + cfg.Timeout;
    Conn* raw = c.get();
    std::string remote = peer_text(peer);
    activeConnections.fetch_add(1);
    {
        std::lock_guard l(conns_mu);
        conns.push_back(std::move(c));
    }
    auto task = startThread("SFTP-Verbindung", [this, raw, s, remote] { serve(raw, s, remote); });
    if (!task) {
        // No thread to be had: the connection is refused, the service goes on.
        ssh_free(s);
        refusedForTasks(std::move(raw->sock), fmt::format("Verbindung nicht bedienbar: {}", task.error().text()));
        slots->release(id);
        activeConnections.fetch_sub(1);
        raw->done.store(true);
        return false;
    }
    raw->task = std::move(*task);
    return true;
}

// A connection refused for want of a thread: told why, and logged — the
// first of a run at once, the rest counted into one line a minute.
void Server::Impl::refusedForTasks(UniqueFd fd, const std::string& why) {
    constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
    refuse_with(fd.get(), cfg.Banner, kHostTasksFull);
    linger(std::move(fd));
    ++tasksRefused;
    const auto now = std::chrono::steady_clock::now();
    if (tasksRefusedLogged != std::chrono::steady_clock::time_point{} && now - tasksRefusedLogged < kRefusalLogEvery)
        return;
    log::linef("⚠️  [SFTP] Verbindung abgewiesen: {} ({} seit der letzten Meldung)", why, tasksRefused);
    tasksRefused = 0;
    tasksRefusedLogged = now;
}

// Half-closes a refused socket and keeps it until its client has read why
// (and closed) or kLinger has passed; past kMaxLingering the oldest goes.
void Server::Impl::linger(UniqueFd fd) {
    ::shutdown(fd.get(), SHUT_WR);
    if (lingering.size() >= kMaxLingering) lingering.pop_front();
    lingering.emplace_back(std::move(fd), std::chrono::steady_clock::now() + kLinger);
}

// What the lingering sockets had (p: their poll entries, in order): bytes
// are dropped; a closed one, or one past its time, goes.
void Server::Impl::serveLingering(const pollfd* p, std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t i = 0;
    for (auto it = lingering.begin(); it != lingering.end(); ++i) {
        bool gone = now >= it->second;
        if (!gone && i < n && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t r = ::recv(it->first.get(), buf, sizeof buf, MSG_DONTWAIT);
            gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
        }
        it = gone ? lingering.erase(it) : std::next(it);
    }
}

void Server::Impl::acceptLoop() {
    // A failure that lasts (descriptors or memory used up) would make the
    // loop spin: it waits, longer each time up to 5 s, logs the first
    // failure of a run and how many there were once accepting works again.
    constexpr auto kFirstBackoff = 50ms, kMaxBackoff = 5000ms;
    auto backoff = kFirstBackoff;
    long failures = 0;
    std::vector<pollfd> p;
    while (running.load()) {
        p.assign({{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}});
        for (auto& [fd, until] : lingering) p.push_back({fd.get(), POLLIN, 0});
        const int wait = lingering.empty() ? -1 : 100;
        if (::poll(p.data(), p.size(), wait) < 0) {
            if (errno == EINTR) continue;
            ::poll(&p[1], 1, 100);
            continue;
        }
        if (p[1].revents || !running.load()) break;
        if (!lingering.empty()) serveLingering(p.data() + 2, p.size() - 2);
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (!running.load()) break;
            if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
            if (failures++ == 0)
                log::linef("⚠️  [SFTP] Verbindung nicht annehmbar: {} — neuer Versuch mit Wartezeit", std::strerror(e));
            pollfd w{wake.get(), POLLIN, 0};
            ::poll(&w, 1, static_cast<int>(backoff.count()));
            backoff = std::min(backoff * 2, kMaxBackoff);
            continue;
        }
        if (failures > 0) {
            log::linef("✅ [SFTP] Verbindungen werden wieder angenommen ({} Fehlversuche)", failures);
            failures = 0;
        }
        backoff = kFirstBackoff;
        (void)takeConnection(fd, peer);
    }
}

// libssh's own waits before login last at most this long each: between
// them the task sees a connection being ended (and says why), Stop, and the
// login grace time, instead of waiting out the session's time-out.
constexpr long kLoginWaitSeconds = 1;

void Server::Impl::serve(Conn* c, ssh_session s, const std::string& remote) {
    // A cut (the sweeper's deadlines, Stop) shuts the socket, which ends
    // whatever libssh waits for; it also ends a wait for the pacer's or the
    // password check's turn.
    std::optional<std::stop_callback<std::function<void()>>> cut;
    cut.emplace(c->stop.get_token(), std::function<void()>([c] {
                    if (c->gave_way.load()) refuse_with(c->sock.get(), "", kGaveWayLogin);
                    ::shutdown(c->sock.get(), SHUT_RDWR);
                }));
    long timeout = kLoginWaitSeconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);

    bool told = false;
    if (keyExchange(s, c)) {
        if (auto perms = authenticate(s, remote, c)) {
            timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg.Timeout).count() + 1);
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
            sessions(s, *perms, c);
        }
    }
    told = tell(s, c);
    // Told why: the client gets the time to read it before the socket
    // closes (a cut ends the wait).
    if (told) {
        ::shutdown(c->sock.get(), SHUT_WR);
        drain(c->sock.get(), std::chrono::steady_clock::now() + kLinger);
    }
    c->stop.request_stop();
    cut.reset();  // waits for a cut running on another thread
    ssh_disconnect(s);
    ssh_free(s);
    c->sock = UniqueFd();  // released once, the cut and libssh being done with it
    {
        std::lock_guard l(c->login_mu);
        const int held = c->fds + c->prepaid.exchange(0);
        if (held > 0) budget->give(c->login.user, held);
        c->fds = 0;
    }
    slots->release(c->id);
    activeConnections.fetch_sub(1);
    c->done.store(true);
}

// A connection being ended hears why (before or after its key exchange),
// unless it was cut; true when it was told.
bool Server::Impl::tell(ssh_session s, Conn* c) {
    if (!c->ending.load() || c->stop.stop_requested()) return false;
    if (!(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) && ssh_is_connected(s)) {
        std::string why;
        {
            std::lock_guard l(c->reason_mu);
            why = c->reason;
        }
        ssh_session_set_disconnect_message(s, why.c_str());
        ssh_disconnect(s);
    }
    return true;
}

// The key exchange, in waits of kLoginWaitSeconds: false when it failed, the
// connection is being ended, or its login grace time passed.
bool Server::Impl::keyExchange(ssh_session s, Conn* c) {
    const auto until = c->accepted + cfg.LoginGraceTime;
    for (;;) {
        const int rc = ssh_handle_key_exchange(s);
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN || c->stop.stop_requested() || c->ending.load() ||
            std::chrono::steady_clock::now() >= until)
            return false;
    }
    // Its password may now be checked: a newcomer no longer takes its slot.
    slots->settle(c->id);
    return !c->ending.load();
}

std::optional<Permissions> Server::Impl::authenticate(ssh_session s, const std::string& remote, Conn* c) {
    int failures = 0;
    const auto until = c->accepted + cfg.LoginGraceTime;
    while (failures < kMaxAuthTries) {
        if (c->stop.stop_requested() || c->ending.load() || std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        ssh_message m = ssh_message_get(s);
        if (!m) {
            // A wait that ended without a message: the connection is still
            // up, it has more time.
            if (!(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) && ssh_is_connected(s)) continue;
            return std::nullopt;
        }
        std::optional<Permissions> granted;
        if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
            int method = ssh_message_subtype(m);
            const char* user = ssh_message_auth_user(m);
            std::string name = user ? user : "";
            if (method == SSH_AUTH_METHOD_PASSWORD) {
                // The message interface keeps a blocking loop per connection;
                // its password getter is marked deprecated in favour of callbacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                const char* pw = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
                // A source that has failed waits for its turn; the login
                // grace time runs on meanwhile.
                if (!pacer.wait_turn(c->source, c->stop.get_token())) {
                    ssh_message_free(m);
                    return std::nullopt;
                }
                bool password_good = false;
                std::optional<std::string> refused;
                Admission admit = [&](const Granted& g) {
                    password_good = true;
                    Status st = admitLogin(c, g);
                    if (!st) refused = st.error().text();
                    return st;
                };
                CheckTurn turn;
                turn.until = c->accepted + cfg.LoginGraceTime;
                turn.stop = c->stop.get_token();
                turn.source = c->source;
                Result<Permissions> r = cfg.PasswordAuth
                                            ? authHandler.AuthenticatePassword(name, pw ? pw : "", remote, admit, turn)
                                            : Result<Permissions>(fail("authentication failed"));
                if (!r && r.error().is(Errc::cancelled)) {
                    ssh_message_free(m);
                    return std::nullopt;
                }
                // Not checked at all (no turn in time, no thread): told so.
                if (!r && !password_good && (r.error().is(Errc::timeout) || r.error().is(Errc::busy)))
                    refused = r.error().text().substr(std::string_view("authentication failed: ").size());
                if (refused) {
                    // Said to the client, which would else show a wrong
                    // password; sent now, before the connection is cut.
                    std::string why = *refused;
                    if (why == "zu viele Verbindungen fuer dieses Konto")
                        why += fmt::format(": hoechstens {} gleichzeitig", perAccountConnections);
                    ssh_message_free(m);
                    end(*c, why, false);
                    return std::nullopt;
                }
                if (r) {
                    granted = std::move(*r);
                } else {
                    ++failures;
                    if (!password_good) pacer.failed(c->source);
                }
            } else if (method == SSH_AUTH_METHOD_PUBLICKEY) {
                if (cfg.PublicKeyAuth)
                    authHandler.logAuthAttempt(name, "", remote, "publickey", false,
                                               "public key auth not supported for gameserver SFTP");
                ++failures;
            }
            if (granted) {
                ssh_message_auth_reply_success(m, 0);
            } else {
                ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
                ssh_message_reply_default(m);
            }
        } else {
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
        if (granted) return granted;
    }
    return std::nullopt;
}

// The login counts: a session slot of the account (perhaps in place of a
// session of an account holding more than its share, which is told so), and
// the descriptors of a logged-in connection from the account's share.
Status Server::Impl::admitLogin(Conn* c, const Granted& g) {
    // A server whose folder is gone (uninstalled) has nothing to serve.
    struct stat st{};
    if (::stat(g.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kServerFolderGone);
    auto slot = slots->login(c->id, g.user, TaskSlots(korvane::tasks(), slots->taken()));
    if (!slot) return std::unexpected(slot.error());
    if (*slot) endById(**slot, kGaveWay);
    // The connection and what its first request needs, at once: the
    // accounts holding more give way now, not after the login counted.
    constexpr int kFirst = DescriptorShares::kPerSession + 1;
    if (auto taken = budget->take(g.user, DescriptorShares::kPerConnection + kFirst); !taken) return taken;
    std::lock_guard l(c->login_mu);
    c->logged_in = true;
    c->login = g;
    c->fds = DescriptorShares::kPerConnection;
    c->prepaid.store(kFirst);
    c->root_dev = st.st_dev;
    c->root_ino = st.st_ino;
    return ok();
}

// The budget's word: the account holds more than its share while another
// is below its own; its newest connection goes.
void Server::Impl::giveWay(const std::string& account) {
    std::lock_guard l(conns_mu);
    Conn* newest = nullptr;
    for (auto& c : conns) {
        if (c->done.load() || c->ending.load()) continue;
        std::lock_guard g(c->login_mu);
        if (c->logged_in && c->login.user == account && (!newest || c->id > newest->id)) newest = c.get();
    }
    if (newest) end(*newest, kGaveWay);
}

// Ends every connection logged in to that server, and waits (at most
// EndGrace and a second) until they have left their loops: what they
// streamed ends before the caller goes on.
void Server::Impl::endServer(const std::string& server_id, const std::string& reason) {
    std::set<uint64_t> ended;
    {
        std::lock_guard l(conns_mu);
        for (auto& c : conns) {
            if (c->done.load()) continue;
            bool his;
            {
                std::lock_guard g(c->login_mu);
                his = c->logged_in && c->login.server == server_id;
            }
            if (!his) continue;
            end(*c, reason);
            ended.insert(c->id);
        }
    }
    // Looked up by number each round: the accept loop may free a connection
    // once its task has ended.
    const auto until = std::chrono::steady_clock::now() + cfg.EndGrace + 1s;
    while (!ended.empty() && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard l(conns_mu);
            std::set<uint64_t> still;
            for (auto& c : conns)
                if (ended.contains(c->id) && !c->done.load()) still.insert(c->id);
            ended.swap(still);
        }
        if (!ended.empty()) std::this_thread::sleep_for(10ms);
    }
}

namespace {

// Counts a session's handles against the account's share of the budget.
class AccountHandles final : public HandleBudget {
public:
    AccountHandles(DescriptorBudget& b, std::string account, std::atomic<int>& prepaid)
        : b_(b), account_(std::move(account)), prepaid_(prepaid) {}
    Status Take() override { return drawPrepaid(prepaid_) ? ok() : b_.take(account_, 1); }
    void Give() override { b_.give(account_, 1); }

    // One of what the login took ahead, while there is some.
    static bool drawPrepaid(std::atomic<int>& prepaid) {
        int left = prepaid.load();
        while (left > 0 && !prepaid.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

private:
    DescriptorBudget& b_;
    const std::string account_;
    std::atomic<int>& prepaid_;
};

// One session channel of a connection. SFTP runs on it once its subsystem
// request is granted; the bytes between libssh and the file service wait
// here, each way bounded by the largest packet (see SftpSession::Consume).
struct Channel {
    ssh_channel ch = nullptr;
    std::unique_ptr<SftpSession> sftp;
    std::string session_id;
    bool counted = false;  // its root folder is counted in the budget
    std::string in, out;
    size_t sent = 0;      // of out
    bool ending = false;  // the client sent EOF or broke the protocol: close once out is sent
    size_t pending() const { return out.size() - sent; }
};

// The most of one channel's replies handed to libssh in one round while
// other channels share the connection.
constexpr size_t kSharedTurn = 64 * 1024;

// The most the kernel holds of ours unsent. Beyond it the socket takes no
// write and libssh keeps the rest, so that we hand it nothing more: what a
// stream has queued ahead of another channel's reply stays at this and one
// turn, not the socket's whole buffer (megabytes). What is in flight on the
// wire is not bounded by it, so a stream keeps its speed over a long link.
constexpr int kUnsentLowWater = 32 * 1024;

// Whether `in` starts with a whole SFTP packet (or one over the limit,
// which ends the channel): Consume has work without more input.
bool packet_ready(const std::string& in) {
    if (in.size() < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    return n > kMaxSftpPacket || in.size() - 4 >= n;
}

}  // namespace

// What a logged-in connection does until it ends: one event loop, on this
// thread alone (a libssh session is not thread-safe), serves every channel
// side by side. Channel opens and requests are answered as they come; each
// SFTP channel's requests are read, answered and written as far as its
// buffers and the client's window allow, so a channel whose client reads
// slowly or not at all holds up no other.
void Server::Impl::sessions(ssh_session s, const Permissions& perms, Conn* c) {
    struct Loop {
        Server::Impl* d;
        ssh_session s;
        const Permissions& perms;
        Conn* c;
        std::list<Channel> chans;

        int open_count() const {
            int n = 0;
            for (const auto& ch : chans) n += ssh_channel_is_closed(ch.ch) ? 0 : 1;
            return n;
        }
        Channel* find(ssh_channel ch) {
            for (auto& x : chans)
                if (x.ch == ch) return &x;
            return nullptr;
        }
        // True when the message was answered here; false leaves it to
        // libssh's refusal.
        bool message(ssh_message m) {
            int type = ssh_message_type(m), sub = ssh_message_subtype(m);
            if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
                // Past the bound a new one is refused, since each holds
                // memory of ours; a closed one makes room.
                if (open_count() >= d->cfg.MaxChannelsPerConnection) return false;
                if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(m)) chans.push_back(Channel{ch});
                return true;
            }
            if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
                const char* name = ssh_message_channel_request_subsystem(m);
                Channel* x = find(ssh_message_channel_request_channel(m));
                if (!x || x->sftp) return false;
                if (!name || std::strcmp(name, "sftp") != 0) return refuse(m, *x, "nur das Subsystem sftp wird angeboten");
                SessionInfo info = createSessionInfo(perms, d->permHandler, [c = c] { c->stop.request_stop(); });
                const std::string account = info.Username;
                if (!AccountHandles::drawPrepaid(c->prepaid))
                    if (auto taken = d->budget->take(account, DescriptorShares::kPerSession); !taken)
                        return refuse(m, *x, taken.error().text());
                auto files = d->fileHandler.Open(info, d->cfg.MaxHandlesPerSession,
                                                 std::make_shared<AccountHandles>(*d->budget, account, c->prepaid));
                if (!files) {
                    d->budget->give(account, DescriptorShares::kPerSession);
                    return refuse(m, *x, fmt::format("{}: {}", kServerFolderGone, files.error().text()));
                }
                x->counted = true;
                x->sftp = std::move(*files);
                x->session_id = info.SessionID;
                d->sessionStore.Add(std::move(info));
                ssh_message_channel_request_reply_success(m);
                return true;
            }
            // Other channel types, terminals, shells, commands, environment
            // and global requests are refused at once.
            return false;
        }
        // A subsystem refused: the client is told why on the channel's error
        // stream, with exit status 1, then the channel closes (a client left
        // with a refused subsystem has nothing more to do on it). The request
        // itself is granted: a client ends at once on a failed subsystem
        // request, before it printed what came on the error stream.
        bool refuse(ssh_message m, Channel& x, const std::string& why) {
            const std::string line = "Korvane SFTP: " + why + "\n";
            ssh_message_channel_request_reply_success(m);
            (void)ssh_channel_write_stderr(x.ch, line.data(), static_cast<uint32_t>(line.size()));
            (void)ssh_channel_request_send_exit_status(x.ch, 1);
            x.ending = true;
            return true;
        }
        // alive: false once the SSH session was disconnected, which freed
        // the channels.
        void drop(Channel& x, bool alive = true) {
            if (!x.session_id.empty()) d->sessionStore.Remove(x.session_id);
            const bool served = x.sftp != nullptr;
            x.sftp.reset();  // its handles go back to the budget
            if (x.counted) d->budget->give(perms.at("username"), DescriptorShares::kPerSession);
            x.counted = false;
            if (!alive) return;
            if (!ssh_channel_is_closed(x.ch)) {
                // The client ended the subsystem (its EOF): a normal end,
                // exit status 0 as a client's scripts expect, before our EOF.
                if (served && ssh_channel_is_eof(x.ch)) (void)ssh_channel_request_send_exit_status(x.ch, 0);
                ssh_channel_send_eof(x.ch);
                ssh_channel_close(x.ch);
            }
            ssh_channel_free(x.ch);
        }
        // Reads and answers what the channel's buffers have room for.
        void serve(Channel& x) {
            if (!x.sftp || x.ending || x.pending() >= kMaxSftpPacket) return;
            for (;;) {
                const size_t room = kMaxSftpPacket + 4 - std::min<size_t>(x.in.size(), kMaxSftpPacket + 4);
                if (room == 0) break;
                const size_t had = x.in.size();
                x.in.resize(had + room);
                int n = ssh_channel_read_nonblocking(x.ch, x.in.data() + had, static_cast<uint32_t>(room), 0);
                x.in.resize(had + static_cast<size_t>(std::max(n, 0)));
                if (n == SSH_EOF || n == SSH_ERROR) x.ending = true;
                if (n <= 0) break;
            }
            if (x.sent > 0) {
                x.out.erase(0, x.sent);
                x.sent = 0;
            }
            if (!x.sftp->Consume(x.in, x.out)) x.ending = true;
            if (x.ending) x.in.clear();
        }
        // Hands libssh one turn of the channel's replies, as far as the
        // client's window takes, while libssh has nothing left to write
        // itself. A turn is one SFTP packet's worth for a channel alone and
        // a few SSH packets' worth while others share the connection, so
        // that a small reply waits behind little of a stream.
        void flush(Channel& x) {
            if (x.pending() > 0 && !(ssh_get_status(s) & SSH_WRITE_PENDING)) {
                const uint32_t window = ssh_channel_window_size(x.ch);
                const size_t turn = chans.size() > 1 ? kSharedTurn : kMaxSftpPacket;
                const auto len = static_cast<uint32_t>(std::min<size_t>({x.pending(), window, turn}));
                int n = window == 0 ? 0 : ssh_channel_write(x.ch, x.out.data() + x.sent, len);
                if (n < 0) {
                    x.ending = true;
                    x.out.clear();
                    x.sent = 0;
                    return;
                }
                x.sent += static_cast<size_t>(n);
            }
            if (x.pending() == 0) {
                x.out.clear();
                x.sent = 0;
            }
        }
        // Whether a channel has work that needs no new input: replies the
        // client's window takes while libssh's own writing is done, or
        // requests to answer.
        bool ready(Channel& x) {
            if (x.pending() > 0 && ssh_channel_window_size(x.ch) > 0 && !(ssh_get_status(s) & SSH_WRITE_PENDING))
                return true;
            if (!x.sftp || x.ending || x.pending() >= kMaxSftpPacket) return false;
            return packet_ready(x.in) || ssh_channel_poll(x.ch, 0) > 0;
        }
    } loop{this, s, perms, c, {}};

    ssh_set_message_callback(
        s, [](ssh_session, ssh_message m, void* self) { return static_cast<Loop*>(self)->message(m) ? 0 : 1; },
        &loop);
    ssh_set_blocking(s, 0);
    ssh_event ev = ssh_event_new();
    if (!ev || ssh_event_add_session(ev, s) != SSH_OK) {
        if (ev) ssh_event_free(ev);
        return;
    }
    // Requests that came with the login are answered first.
    ssh_execute_message_callbacks(s);
    auto stop = c->stop.get_token();
    const int fd = ssh_get_fd(s);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
    int wait_ms = 0;
    while (!stop.stop_requested() && !c->ending.load()) {
        // Takes in what the socket has (channel data, window changes, channel
        // opens and requests, answered through the callback), and sends what
        // libssh holds. Waits only when no channel has work.
        // What the client sends is acknowledged at once. A client that
        // holds back a small write until its last one is acknowledged (most
        // do) would otherwise wait for our delayed acknowledgement, tens of
        // milliseconds, whenever we have nothing to send it meanwhile: a
        // request on one channel and the window adjustments of a stream on
        // another stall each other. The kernel drops the setting on its own,
        // so it is set again for every wait.
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (ssh_event_dopoll(ev, wait_ms) == SSH_ERROR) break;
        if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
        // Nothing more is served once the connection is being ended, not
        // even what came during the wait.
        if (c->ending.load()) break;
        bool more = false;
        for (auto it = loop.chans.begin(); it != loop.chans.end();) {
            Channel& x = *it;
            if (ssh_channel_is_closed(x.ch) || (x.ending && x.pending() == 0) || (!x.sftp && ssh_channel_is_eof(x.ch))) {
                loop.drop(x);
                it = loop.chans.erase(it);
                continue;
            }
            loop.serve(x);
            loop.flush(x);
            more = more || loop.ready(x) || (x.ending && x.pending() == 0);
            ++it;
        }
        // Channels take turns: each hands over one turn a round and the one
        // that went first goes last next, so no channel's replies queue
        // behind another's batch of reads.
        if (loop.chans.size() > 1) loop.chans.splice(loop.chans.end(), loop.chans, loop.chans.begin());
        // Short enough that a connection being ended notices it soon.
        wait_ms = more ? 0 : 500;
    }
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ssh_set_message_callback(s, nullptr, nullptr);
    ssh_set_blocking(s, 1);
    // Told before its channels close: a client that sees its channel close
    // first leaves without reading why.
    const bool told = c->ending.load() && !stop.stop_requested();
    if (told) {
        std::string why;
        {
            std::lock_guard l(c->reason_mu);
            why = c->reason;
        }
        ssh_session_set_disconnect_message(s, why.c_str());
        ssh_disconnect(s);
    }
    for (auto& x : loop.chans) loop.drop(x, !told);
    loop.chans.clear();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    if (impl_ && impl_->running.load()) (void)Stop();
}

Result<std::unique_ptr<Server>> NewSFTPServer(const ServerConfig* cfg, AuthHandler auth, FileHandler files,
                                              PermissionHandler perms) {
    if (!cfg) return fail("invalid server configuration");
    ServerConfig c = *cfg;
    if (c.Address.empty()) c.Address = kDefaultAddress;
    if (c.Timeout <= 0ms) c.Timeout = 30min;
    if (c.LoginGraceTime <= 0ms) c.LoginGraceTime = kLoginGraceTime;
    if (c.MaxUnauthenticatedPerSource <= 0) c.MaxUnauthenticatedPerSource = kMaxUnauthenticatedPerSource;
    if (c.MaxHandlesPerSession <= 0) c.MaxHandlesPerSession = kMaxHandlesPerSession;
    if (c.MaxChannelsPerConnection <= 0) c.MaxChannelsPerConnection = kMaxChannelsPerConnection;
    if (c.RecheckInterval <= 0ms) c.RecheckInterval = 5s;
    if (c.EndGrace <= 0ms) c.EndGrace = 3s;
    c.Banner = sshKennung(c.Banner);
    if (c.HostKeyPath.empty()) return fail("invalid server configuration: host key path is required");
    return std::unique_ptr<Server>(
        new Server(std::make_unique<Server::Impl>(std::move(c), std::move(auth), files, perms)));
}

Status Server::Start() {
    Impl& d = *impl_;
    if (d.running.load()) return fail("sftp server already running");
    auto failed = [](const Error& e) { return failf("failed to start sftp server: {}", e.text()); };

    auto key = LadeOderErzeugeHostKey(d.cfg.HostKeyPath);
    if (!key) return failed(key.error());
    auto fp = Fingerabdruck(*key);
    if (!fp) return failed(fp.error());

    if (d.bind) ssh_bind_free(d.bind);
    d.bind = ssh_bind_new();
    if (!d.bind) return failed(Error("ssh_bind_new"));
    bool no_config = false;
    std::string banner = d.cfg.Banner.substr(std::string_view("SSH-2.0-").size());
    if (ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_BANNER, banner.c_str()) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKex) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_HMAC_C_S, kMacs) != SSH_OK ||
        ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_HMAC_S_C, kMacs) != SSH_OK)
        return failed(Error(fmt::format("ssh options: {}", ssh_get_error(d.bind))));
    // The bind owns the key from here on.
    if (ssh_bind_options_set(d.bind, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK)
        return failed(Error(fmt::format("host key: {}", ssh_get_error(d.bind))));
    (void)key->release();

    // What the service may hold comes from the descriptor limit as the
    // daemon left it (raised to the hard limit at its start).
    const long fixed = d.cfg.DescriptorLimit;
    const long limit = fixed > 0 ? fixed : static_cast<long>(std::min<std::size_t>(korvane::openFiles().limit, 1L << 30));
    DescriptorShares shares = DescriptorShares::ForLimit(limit);
    const int sessions = d.cfg.MaxConnections > 0 ? std::min(d.cfg.MaxConnections, shares.sessionSlots)
                                                  : shares.sessionSlots;
    const int logins = d.cfg.MaxConnections > 0 ? std::min(d.cfg.MaxConnections, shares.loginSlots) : shares.loginSlots;
    d.perAccountConnections = d.cfg.MaxConnectionsPerAccount > 0
                                  ? std::min(d.cfg.MaxConnectionsPerAccount, shares.perAccountConnections)
                                  : shares.perAccountConnections;
    d.slots = std::make_unique<ConnectionSlots>(logins, d.cfg.MaxUnauthenticatedPerSource, d.perAccountConnections,
                                                sessions);
    // Checked against the limit as it is at each take: an administrator
    // may lower it while the daemon runs.
    auto files = [fixed] {
        Usage u = korvane::openFiles();
        if (fixed > 0) u.limit = static_cast<std::size_t>(fixed);
        return u;
    };
    d.budget = std::make_unique<DescriptorBudget>(shares.perAccount, files,
                                                  [&d](const std::string& account) { d.giveWay(account); });

    auto l = listen_on(d.cfg.Address);
    if (!l) return failed(l.error());
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return failed(Error(fmt::format("eventfd: {}", std::strerror(errno))));
    d.listener = std::move(*l);
    d.wake = std::move(wake);
    {
        std::lock_guard g(d.fingerprint_mu);
        d.hostKeyFingerabdruck = *fp;
        d.shares = shares;
    }
    log::linef("📎 [SFTP] Deskriptoren: {} von {} (Rest {} fuer den Daemon), {} Verbindungen, je Konto {} "
               "Verbindungen und {} Deskriptoren",
               shares.budget, shares.limit, shares.reserve, sessions, d.perAccountConnections, shares.perAccount);
    d.running.store(true);
    auto sweeper = startThread("SFTP-Aufsicht", [&d](std::stop_token st) { d.sweep(st); });
    auto acceptor = sweeper ? startThread("SFTP-Annahme", [&d] { d.acceptLoop(); }) : Result<std::jthread>();
    if (!sweeper || !acceptor) {
        d.running.store(false);
        const Error e = !sweeper ? sweeper.error() : acceptor.error();
        sweeper = Result<std::jthread>();  // joins a sweeper that was made
        d.listener = UniqueFd();
        d.wake = UniqueFd();
        return failed(e);
    }
    d.sweeper = std::move(*sweeper);
    d.acceptor = std::move(*acceptor);
    return ok();
}

Status Server::Stop() {
    Impl& d = *impl_;
    if (!d.running.exchange(false)) return fail("sftp server not started");
    uint64_t one = 1;
    (void)!::write(d.wake.get(), &one, sizeof one);
    if (d.acceptor.joinable()) d.acceptor.join();
    d.lingering.clear();
    Status closed = ok();
    if (::close(d.listener.release()) != 0) closed = failf("failed to stop sftp server: {}", std::strerror(errno));

    // Tell every open connection why it ends, give them a moment to take
    // it, then cut what is left and wait for their tasks to end.
    {
        std::lock_guard l(d.conns_mu);
        for (auto& c : d.conns) d.end(*c, "Dienst wird beendet", false);
    }
    auto told = std::chrono::steady_clock::now() + std::min(d.cfg.EndGrace, d.cfg.StopWait);
    while (d.activeConnections.load() > 0 && std::chrono::steady_clock::now() < told) std::this_thread::sleep_for(20ms);
    if (d.sweeper.joinable()) {
        d.sweeper.request_stop();
        d.sweeper.join();
    }
    {
        std::lock_guard l(d.conns_mu);
        for (auto& c : d.conns) c->stop.request_stop();
    }
    auto until = std::chrono::steady_clock::now() + d.cfg.StopWait;
    while (d.activeConnections.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    std::list<std::unique_ptr<Conn>> all;
    {
        std::lock_guard l(d.conns_mu);
        all.swap(d.conns);
    }
    all.clear();  // joins the tasks
    return closed;
}

int Server::Port() const {
    if (!impl_->listener) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string Server::HostKeyFingerabdruck() const {
    std::lock_guard g(impl_->fingerprint_mu);
    return impl_->hostKeyFingerabdruck;
}

int32_t Server::ActiveConnections() const { return impl_->activeConnections.load(); }

SessionStore& Server::Sessions() { return impl_->sessionStore; }

int Server::MaxHashCost() const { return impl_->authHandler.MaxHashCost(); }

DescriptorShares Server::Shares() const {
    std::lock_guard g(impl_->fingerprint_mu);
    return impl_->shares;
}

void Server::EndServerSessions(const std::string& server_id) {
    if (impl_->running.load()) impl_->endServer(server_id, kServerRemoved);
}

void Server::AccountsChanged() {
    // At once, in the caller's thread: when the command's reply goes out,
    // the connections it ended serve nothing more.
    if (impl_->running.load()) impl_->recheck();
}

Result<std::unique_ptr<Server>> StarteServer(const config::Config& cfg, database::Connection* db,
                                             PathResolver resolver, const ServerConfig* overrides) {
    if (!cfg.SFTP.Enabled) {
        log::line("ℹ️  [SFTP] Abgeschaltet (sftp.enabled = false)");
        return std::unique_ptr<Server>();
    }
    ServerConfig sc;
    if (overrides) sc = *overrides;
    sc.Address = cfg.SFTP.Address;
    sc.HostKeyPath = cfg.SFTP.HostKeyPath;
    sc.Banner = "SSH-2.0-Korvane";
    if (!overrides) sc.Timeout = 30min;
    sc.PasswordAuth = true;
    sc.PublicKeyAuth = false;
    sc.AuditLog = true;
    PermissionHandler perms;
    auto srv = NewSFTPServer(&sc, AuthHandler(db, std::move(resolver), static_cast<int>(cfg.SFTP.MaxHashCost)),
                             FileHandler(), perms);
    if (!srv) return fail_wrap("SFTP-Server nicht aufbaubar", srv.error());
    if (auto st = (*srv)->Start(); !st) return fail_wrap("SFTP-Server nicht startbar", st.error());
    log::linef("📁 [SFTP] Laeuft auf {}", cfg.SFTP.Address.empty() ? kDefaultAddress : cfg.SFTP.Address);
    log::linef("🔑 [SFTP] Fingerabdruck: {}", (*srv)->HostKeyFingerabdruck());
    log::line("ℹ️  [SFTP] Mengenbegrenzung greift beim Anlegen eines Servers, nicht beim Hochladen");
    return std::move(*srv);
}

}  // namespace korvane::sftp
