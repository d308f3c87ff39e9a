#pragma once
// The "daemon.update" command.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::websocket {

class Client;
class Router;

class UpdaterHandlers {
public:
    // cfg: the loaded configuration (its dashboard address), may be null.
    UpdaterHandlers(Client& session, const config::Config* cfg) : session_(session), cfg_(cfg) {}
    void Register(Router& r);

    // Replies at once, then downloads, verifies and installs the dashboard's
    // executable in the background and restarts.
    Reply update(const Context& ctx, const Command& cmd);

private:
    Client& session_;
    const config::Config* cfg_;
};

}  // namespace korvane::websocket
