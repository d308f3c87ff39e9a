#pragma once
// The "daemon.update" command.
#include <atomic>

#include "websocket/handler.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::websocket {

class UpdaterHandlers : public Handler {
public:
    // cfg: the loaded configuration (its dashboard address), may be null.
    UpdaterHandlers(Client& session, const config::Config* cfg) : Handler(session), cfg_(cfg) {}
    void Register(Router& r);

    // Replies at once, then downloads, verifies and installs the dashboard's
    // executable in the background and restarts; while an update waits or
    // runs, a further command is answered alike and starts none.
    Reply update(const Context& ctx, const Command& cmd);

private:
    const config::Config* cfg_;
    std::atomic<bool> pending_{false};  // an update waits or runs
};

}  // namespace korvane::websocket
