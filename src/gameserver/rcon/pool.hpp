#pragma once
// The pool of kept console connections for repeated status commands: one
// driver per target (protocol and address), one reconnection on a broken
// connection, a pause after repeated failures, and a reaper task that closes
// drivers left idle.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.hpp"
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

    // Runs one command on the target's kept driver; the first call starts the
    // reaper. The deadline covers the wait for the target's lock, the
    // connection and both attempts.
    Result<std::string> Execute(const std::string& protocol, const std::string& address, const std::string& password,
                                const std::string& command, Deadline deadline = kNoDeadline);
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
        std::timed_mutex mu;  // held over all work on the entry, network waits included
        std::unique_ptr<Driver> driver;
        std::string protocol;
        std::string password;
        clock::time_point lastUsed{};
        int failures = 0;
        clock::time_point backoffUntil{};
    };

    std::shared_ptr<Entry> entryFor(const std::string& key);
    Result<std::string> executeLocked(Entry& e, const std::string& protocol, const std::string& address,
                                      const std::string& password, const std::string& command, Deadline deadline);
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

// Workers and waiting commands of the RCON commands run off the dashboard's
// message loop: a console that answers slowly holds one worker, never the loop.
inline constexpr std::size_t kRconWorkers = 8;
inline constexpr std::size_t kRconQueueLimit = 64;

// A bounded queue of jobs served by a fixed number of workers. The workers
// are tasks that `spawn` starts as Submit needs them (the dashboard
// connection's background tasks: they end with its context, which they are
// given); a spawn that gets no thread returns false, and a later Submit
// tries again. A job runs on a worker with that context.
class CommandQueue {
public:
    using Job = std::function<void(const Context& ctx)>;
    using Spawn = std::function<bool(std::function<void(const Context& ctx)> worker)>;
    CommandQueue(std::size_t workers, std::size_t limit, Spawn spawn);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Refused (Errc::busy, the job dropped) when `limit` jobs are already
    // waiting, or when no worker is there and none can be made.
    Status Submit(Job job);
    // Wakes the workers so they end once the queue is empty. Idempotent.
    void Stop();
    std::size_t limit() const { return limit_; }

private:
    void work(const Context& ctx);

    const std::size_t workers_;
    const std::size_t limit_;
    Spawn spawn_;
    std::mutex mu_;  // guards everything below
    std::condition_variable_any cv_;
    std::deque<Job> jobs_;
    std::size_t made_ = 0;  // workers spawned
    bool stopped_ = false;
};

}  // namespace korvane::gameserver::rcon
