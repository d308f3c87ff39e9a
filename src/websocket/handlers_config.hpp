#pragma once
// The apply command: patches a server's configuration files on request.
#include "websocket/handler.hpp"

namespace korvane::websocket {

class ConfigHandlers : public Handler {
public:
    ConfigHandlers(Client& session, gameserver::Manager& manager) : Handler(session), manager_(manager) {}
    void Register(Router& r);

    Reply applyConfig(const Context& ctx, const Command& cmd);

private:
    gameserver::Manager& manager_;
};

}  // namespace korvane::websocket
