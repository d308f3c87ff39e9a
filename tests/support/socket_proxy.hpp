#pragma once
// A forwarder of a Unix stream socket for tests: a daemon pointed at path()
// reaches the target socket (the engine's) through it, and the test can cut
// that link as a restart of the engine does. Cut() breaks every open
// connection and turns new ones away (taken and closed at once) until
// Restore(); the target itself is never touched.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ktest {

class SocketProxy {
public:
    // Listens on listenPath (replacing a stale socket there).
    SocketProxy(std::filesystem::path listenPath, std::filesystem::path target);
    ~SocketProxy();
    SocketProxy(const SocketProxy&) = delete;
    SocketProxy& operator=(const SocketProxy&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether it listens (false: the listen failed; the test fails loudly).
    bool listening() const { return listen_fd_ >= 0; }
    void Cut();
    void Restore();
    // Arms a cut that trips once a request of the daemon's holding marker
    // has been passed on to the target: the link is cut (as by Cut) before
    // the target's answer can come back. Tripped() tells whether it did.
    void CutAfterRequest(std::string marker);
    bool Tripped() const;
    // Holds each request of the daemon's holding marker for `by` before it
    // passes it on, as a loaded engine takes its time to act on it.
    void DelayRequests(std::string marker, std::chrono::milliseconds by);

private:
    void acceptLoop(std::stop_token st);
    void pump(int client, int upstream);
    // Shuts both ends of every open connection down.
    void breakAll();

    std::filesystem::path path_;
    std::filesystem::path target_;
    int listen_fd_ = -1;
    mutable std::mutex mu_;  // guards cut_, marker_, tripped_, the delay, open_ and pumps_
    bool cut_ = false;
    std::string marker_;  // armed: not empty
    std::string delayMarker_;
    std::chrono::milliseconds delay_{0};
    bool tripped_ = false;
    std::set<int> open_;  // descriptors of the connections being passed on
    struct Pump {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::list<Pump> pumps_;
    std::jthread acceptor_;  // last: stops first
};

}  // namespace ktest
