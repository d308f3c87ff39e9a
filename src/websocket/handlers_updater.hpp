#pragma once
// The "daemon.update" command.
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
    // executable in the background and restarts.
    Reply update(const Context& ctx, const Command& cmd);

private:
    const config::Config* cfg_;
};

}  // namespace korvane::websocket
