#pragma once
// The "daemon.update" command.
#include <atomic>
#include <chrono>

#include "websocket/handler.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::worker {
class TaskWorker;
}

namespace korvane::websocket {

// How long the hand-over waits for the work that runs: until finish has
// passed, then each task is cancelled (and answers with its failure) and
// given grace more to end.
struct HandOverBounds {
    std::chrono::milliseconds finish = std::chrono::minutes(5);
    std::chrono::milliseconds grace = std::chrono::seconds(30);
};

class UpdaterHandlers : public Handler {
public:
    // cfg: the loaded configuration (its dashboard address), may be null.
    // tasks: the task worker, whose running tasks the hand-over lets end
    // first (none: no worker).
    UpdaterHandlers(Client& session, const config::Config* cfg, worker::TaskWorker* tasks = nullptr,
                    HandOverBounds bounds = {})
        : Handler(session), cfg_(cfg), tasks_(tasks), bounds_(bounds) {}
    void Register(Router& r);

    // Replies at once, then downloads, verifies and installs the dashboard's
    // executable in the background and restarts; while an update waits or
    // runs, a further command is answered alike and starts none. From the
    // download on, other background work is refused; what runs is finished
    // (within the bounds) and answered before the successor takes over.
    Reply update(const Context& ctx, const Command& cmd);

private:
    const config::Config* cfg_;
    worker::TaskWorker* const tasks_;
    const HandOverBounds bounds_;
    std::atomic<bool> pending_{false};  // an update waits or runs
};

}  // namespace korvane::websocket
