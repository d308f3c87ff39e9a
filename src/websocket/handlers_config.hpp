#pragma once
// The apply command: patches a server's configuration files on request.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::gameserver {
class Manager;
}

namespace korvane::websocket {

class Client;
class Router;

class ConfigHandlers {
public:
    ConfigHandlers(Client& session, gameserver::Manager& manager) : session_(session), manager_(manager) {}
    void Register(Router& r);

    Reply applyConfig(const Context& ctx, const Command& cmd);

private:
    Client& session_;
    gameserver::Manager& manager_;
};

}  // namespace korvane::websocket
