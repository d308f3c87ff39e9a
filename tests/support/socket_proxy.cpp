/*
 * Forwards Unix stream connections with one acceptor thread and one pump thread per connection.
 * The acceptor pairs a client with a new connection to the target and lists both descriptors in
 * open_; the pump copies bytes both ways until either end goes, then unlists and closes them. A
 * cut comes from outside: it shuts the listed descriptors down, which wakes their pumps. mu_
 * guards the state the threads share, and breakAll() takes it itself, so callers must release it
 * first.
 */
#include "support/socket_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace ktest {

namespace {

// False when the path and its closing zero byte do not fit sun_path: with the 108 bytes of Linux,
// 107 characters pass and 108 do not.
bool fill_addr(const std::filesystem::path& p, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return true;
}

int connect_to(const std::filesystem::path& p) {
    sockaddr_un a;
    if (!fill_addr(p, a)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of data; false when the other end is gone.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // A peer that has gone must give an error here, not a SIGPIPE that would end the test
        // process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

SocketProxy::SocketProxy(std::filesystem::path listenPath, std::filesystem::path target)
    : path_(std::move(listenPath)), target_(std::move(target)) {
    sockaddr_un a;
    if (!fill_addr(path_, a)) return;
    std::error_code ec;
    // bind() fails on a path that already exists.
    std::filesystem::remove(path_, ec);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

SocketProxy::~SocketProxy() {
    // The acceptor ends first, so no connection can be added once breakAll() has run.
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        acceptor_.join();
    }
    breakAll();
    std::list<Pump> pumps;
    {
        std::lock_guard lk(mu_);
        // A pump takes mu_ on its way out, so joining one with the lock held would deadlock.
        pumps.swap(pumps_);
    }
    pumps.clear();  // joins
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void SocketProxy::Cut() {
    {
        std::lock_guard lk(mu_);
        // Set before breakAll(): a connection is either listed in time to be shut down or meets
        // the flag in acceptLoop().
        cut_ = true;
    }
    breakAll();
}

void SocketProxy::Restore() {
    std::lock_guard lk(mu_);
    cut_ = false;
}

void SocketProxy::CutAfterRequest(std::string marker) {
    std::lock_guard lk(mu_);
    marker_ = std::move(marker);
    tripped_ = false;
}

void SocketProxy::DelayRequests(std::string marker, std::chrono::milliseconds by) {
    std::lock_guard lk(mu_);
    delayMarker_ = std::move(marker);
    delay_ = by;
}

bool SocketProxy::Tripped() const {
    std::lock_guard lk(mu_);
    return tripped_;
}

void SocketProxy::breakAll() {
    std::lock_guard lk(mu_);
    // Shut down, not closed: the number stays taken until its pump closes it under mu_, so this
    // cannot hit a reused descriptor.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void SocketProxy::acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit lets the loop notice a stop request while no client comes.
        int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lk(mu_);
        if (cut_) {
            ::close(client);
            continue;
        }
        int upstream = connect_to(target_);
        if (upstream < 0) {
            ::close(client);
            continue;
        }
        open_.insert(client);
        open_.insert(upstream);
        // Finished pumps go (a daemon opens a connection per engine call).
        pumps_.remove_if([](const Pump& p) { return p.done->load(); });
        // Set only after pump() has returned and let go of mu_, so the join in remove_if above,
        // done under that lock, cannot deadlock.
        auto done = std::make_shared<std::atomic<bool>>(false);
        pumps_.push_back(Pump{done, std::jthread([this, client, upstream, done] {
                                  pump(client, upstream);
                                  done->store(true);
                              })});
    }
}

void SocketProxy::pump(int client, int upstream) {
    std::vector<char> buf(64 * 1024);
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool on = true; on;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && on; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && i == 0) {
                // Copied out under the lock and slept without it, so other pumps and Cut() are not
                // held up.
                std::chrono::milliseconds hold{0};
                {
                    std::lock_guard lk(mu_);
                    if (!delayMarker_.empty() && std::string_view(buf.data(), static_cast<std::size_t>(n))
                                                         .find(delayMarker_) != std::string_view::npos)
                        hold = delay_;
                }
                if (hold.count() > 0) std::this_thread::sleep_for(hold);
            }
            // One end gone: the connection ends for both, as a broken link does.
            on = n > 0 && send_all(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
            // Checked after the request has gone out. This same thread carries the answers back,
            // so none to this request can reach the client before breakAll().
            if (on && i == 0) {
                bool trip = false;
                {
                    std::lock_guard lk(mu_);
                    if (!marker_.empty() &&
                        std::string_view(buf.data(), static_cast<std::size_t>(n)).find(marker_) != std::string_view::npos) {
                        // Disarmed, so it trips once per arming; cut_ stays set until Restore().
                        marker_.clear();
                        tripped_ = true;
                        cut_ = true;
                        trip = true;
                    }
                }
                if (trip) breakAll();
            }
        }
    }
    std::lock_guard lk(mu_);
    open_.erase(client);
    open_.erase(upstream);
    ::close(client);
    ::close(upstream);
}

}  // namespace ktest
