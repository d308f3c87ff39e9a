#pragma once
// "gameserver.cleanup_orphaned": removes legacy per-server systemd units of
// servers the dashboard no longer knows.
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

class OrphanHandlers {
public:
    // mgr may be null: the units are then cleaned with the default options.
    OrphanHandlers(Client& session, gameserver::Manager* mgr) : session_(session), mgr_(mgr) {}
    void Register(Router& r);

    Reply cleanupOrphaned(const Context& ctx, const Command& cmd);

private:
    Client& session_;
    gameserver::Manager* mgr_;
};

}  // namespace korvane::websocket
