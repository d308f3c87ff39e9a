#pragma once
// "gameserver.install": decodes the install request, reserves ports, answers
// at once and runs the install in the background, ending with the event
// "install" "completed" or "failed".
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::gameserver {
class Manager;
}
namespace korvane::manager {
class PortManager;
}

namespace korvane::websocket {

class Client;
class Router;

class InstallHandlers {
public:
    // ports may be null: the install then uses the ports its payload names.
    InstallHandlers(Client& session, gameserver::Manager* servers, manager::PortManager* ports)
        : session_(session), servers_(servers), ports_(ports) {}
    void Register(Router& r);

    Reply install(const Context& ctx, const Command& cmd);

private:
    Client& session_;
    gameserver::Manager* servers_;
    manager::PortManager* ports_;
};

}  // namespace korvane::websocket
