#pragma once
// "gameserver.cleanup_orphaned": removes legacy per-server systemd units of
// servers the dashboard no longer knows.
#include "websocket/handler.hpp"

namespace korvane::websocket {

class OrphanHandlers : public Handler {
public:
    OrphanHandlers(Client& session, gameserver::Manager& manager) : Handler(session), manager_(manager) {}
    void Register(Router& r);

    Reply cleanupOrphaned(const Context& ctx, const Command& cmd);

private:
    gameserver::Manager& manager_;
};

}  // namespace korvane::websocket
