#pragma once
// "gameserver.update": a SteamCMD update of an installed server, answered at
// once and run in the background with "install" events of kind "update".
#include <chrono>

#include "common/error.hpp"
#include "websocket/handler.hpp"

namespace korvane::websocket {

class UpdateHandlers : public Handler {
public:
    UpdateHandlers(Client& session, gameserver::Manager& manager,
                   std::chrono::milliseconds limit = std::chrono::hours(1))
        : Handler(session), manager_(manager), limit_(limit) {}
    void Register(Router& r);

    Reply update(const Context& ctx, const Command& cmd);

private:
    Status runGameUpdate(const Context& ctx, const std::string& serverID, const nlohmann::json& payload);

    gameserver::Manager& manager_;
    std::chrono::milliseconds limit_;
};

}  // namespace korvane::websocket
