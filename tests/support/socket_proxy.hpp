#pragma once
// A forwarder of a Unix stream socket for tests: a daemon pointed at path()
// reaches the target socket (the engine's) through it, and the test can cut
// that link as a restart of the engine does. Cut() breaks every open
// connection and turns new ones away (taken and closed at once) until
// Restore(); the target itself is never touched.
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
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

private:
    void acceptLoop(std::stop_token st);
    void pump(int client, int upstream);
    // Shuts both ends of every open connection down.
    void breakAll();

    std::filesystem::path path_;
    std::filesystem::path target_;
    int listen_fd_ = -1;
    std::mutex mu_;  // guards cut_, open_ and pumps_
    bool cut_ = false;
    std::set<int> open_;  // descriptors of the connections being passed on
    struct Pump {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::list<Pump> pumps_;
    std::jthread acceptor_;  // last: stops first
};

}  // namespace ktest
