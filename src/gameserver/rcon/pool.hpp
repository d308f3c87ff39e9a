#pragma once
// The pool of kept console connections for repeated status commands: one
// driver per target (protocol and address), one reconnection on a broken
// connection, a pause after repeated failures, and a reaper task that closes
// drivers left idle.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "gameserver/rcon/driver.hpp"

namespace korvane::gameserver::rcon {

struct PoolOptions {
    std::chrono::milliseconds idle_timeout{300000};
    std::chrono::milliseconds reap_interval{60000};
    std::chrono::milliseconds pause{120000};
    int failures_before_pause = 3;
};

class Pool {
public:
    explicit Pool(Registry& registry = DefaultRegistry(), PoolOptions opts = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs one command on the target's kept driver; the first call starts the reaper.
    Result<std::string> Execute(const std::string& protocol, const std::string& address, const std::string& password,
                                const std::string& command);
    // Closes drivers idle for longer than the idle time-out; busy targets wait for the next round.
    void Reap();
    // Ends the reaper task and waits for it. Idempotent.
    void stop();

    // What a target looks like now (for tests and diagnostics).
    struct TargetState {
        int failures = 0;
        bool open = false;
        bool paused = false;
    };
    std::optional<TargetState> State(const std::string& protocol, const std::string& address) const;

private:
    using clock = std::chrono::steady_clock;
    struct Entry {
        std::mutex mu;  // held over all work on the entry, network waits included
        std::unique_ptr<Driver> driver;
        std::string protocol;
        std::string password;
        clock::time_point lastUsed{};
        int failures = 0;
        clock::time_point backoffUntil{};
    };

    std::shared_ptr<Entry> entryFor(const std::string& key);
    Result<std::string> executeLocked(Entry& e, const std::string& protocol, const std::string& address,
                                      const std::string& password, const std::string& command);
    void noteFailureLocked(Entry& e);
    void startReaper();

    Registry& registry_;
    const PoolOptions opts_;

    mutable std::mutex entries_mu_;  // guards entries_ only
    std::map<std::string, std::shared_ptr<Entry>> entries_;

    std::mutex reaper_mu_;  // guards reaper_ and stopped_
    bool stopped_ = false;
    std::condition_variable_any reaper_cv_;
    std::jthread reaper_;
};

}  // namespace korvane::gameserver::rcon
