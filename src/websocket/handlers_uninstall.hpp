#pragma once
// "gameserver.uninstall": removes a server's container, folder, legacy unit,
// state row and port assignments.
#include "gameserver/uninstall.hpp"
#include "websocket/handler.hpp"

namespace korvane::manager {
class PortManager;
}

namespace korvane::websocket {

class UninstallHandlers : public Handler {
public:
    // ports may be null (the allocator did not open): no ports are released.
    UninstallHandlers(Client& session, gameserver::Manager& manager, manager::PortManager* ports,
                      gameserver::UninstallOptions opts = {})
        : Handler(session), manager_(manager), ports_(ports), opts_(std::move(opts)) {}
    void Register(Router& r);

    // Checks the payload on the message loop; the removal runs as background
    // tree work and answers when done.
    Reply uninstall(const Context& ctx, const Command& cmd);

private:
    // The removal and its reply.
    Reply run(const Context& ctx, const std::string& serverID, const std::string& guildID);

    gameserver::Manager& manager_;
    manager::PortManager* ports_;
    gameserver::UninstallOptions opts_;
};

}  // namespace korvane::websocket
