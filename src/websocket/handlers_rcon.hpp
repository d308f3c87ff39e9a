#pragma once
// The remote-console commands: "gameserver.rcon" runs one command over a
// connection of its own; "gameserver.rcon_status" runs a status command
// through the kept connections of the pool and parses the players.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "gameserver/rcon/pool.hpp"
#include "gameserver/rcon/request.hpp"

namespace korvane::gameserver {
class Manager;
}

namespace korvane::websocket {

class Client;
class Router;

class RconHandlers {
public:
    // The address of a server's container, or empty text when none is known.
    using ContainerIPFunc = std::function<std::string(const Context& ctx, const std::string& serverID)>;
    static ContainerIPFunc ContainerIPOf(gameserver::Manager* manager);

    RconHandlers(Client& session, ContainerIPFunc containerIP,
                 gameserver::rcon::Registry& registry = gameserver::rcon::DefaultRegistry(),
                 gameserver::rcon::PoolOptions poolOptions = {});
    void Register(Router& r);

    void command(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void status(const Context& ctx, const std::string& id, const nlohmann::json& payload);

    gameserver::rcon::Pool& pool() { return pool_; }

private:
    Result<gameserver::rcon::RconTarget> target(const Context& ctx, const nlohmann::json& payload);

    Client& session_;
    ContainerIPFunc containerIP_;
    gameserver::rcon::Registry& registry_;
    // The one pool of the process's status commands; its reaper ends with it.
    gameserver::rcon::Pool pool_;
};

}  // namespace korvane::websocket
