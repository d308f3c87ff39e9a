#pragma once
// "gameserver.install": decodes the install request, reserves ports, answers
// at once and runs the install in the background, ending with the event
// "install" "completed" or "failed".
#include "websocket/handler.hpp"

namespace korvane::manager {
class PortManager;
}

namespace korvane::websocket {

class InstallHandlers : public Handler {
public:
    // ports may be null: the install then uses the ports its payload names.
    InstallHandlers(Client& session, gameserver::Manager& manager, manager::PortManager* ports)
        : Handler(session), manager_(manager), ports_(ports) {}
    void Register(Router& r);

    Reply install(const Context& ctx, const Command& cmd);

private:
    gameserver::Manager& manager_;
    manager::PortManager* ports_;
};

}  // namespace korvane::websocket
