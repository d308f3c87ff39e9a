#pragma once
// The remote-console commands: "gameserver.rcon" runs one command over a
// connection of its own; "gameserver.rcon_status" runs a status command
// through the kept connections of the pool and parses the players. Both run
// on the workers of a bounded queue, off the message loop, each within one
// overall deadline from its arrival, and reply when they end.
#include <chrono>
#include <functional>

#include "gameserver/rcon/pool.hpp"
#include "gameserver/rcon/request.hpp"
#include "websocket/handler.hpp"

namespace korvane::websocket {

// The overall time of one console command from its arrival, the workers
// that run them and how many may wait.
struct RconLimits {
    std::chrono::milliseconds deadline = gameserver::rcon::kRconCommandDeadline;
    std::size_t workers = gameserver::rcon::kRconWorkers;
    std::size_t queue = gameserver::rcon::kRconQueueLimit;
};

class RconHandlers : public Handler {
public:
    // The address of a server's container, or empty text when none is known.
    using ContainerIPFunc = std::function<std::string(const Context& ctx, const std::string& serverID)>;
    static ContainerIPFunc ContainerIPOf(gameserver::Manager& manager);

    using Limits = RconLimits;
    RconHandlers(Client& session, ContainerIPFunc containerIP,
                 gameserver::rcon::Registry& registry = gameserver::rcon::DefaultRegistry(),
                 gameserver::rcon::PoolOptions poolOptions = {}, Limits limits = {});
    void Register(Router& r);

    Reply command(const Context& ctx, const Command& cmd);
    Reply status(const Context& ctx, const Command& cmd);

    gameserver::rcon::Pool& pool() { return pool_; }

private:
    using Run = Reply (RconHandlers::*)(const Context& ctx, const nlohmann::json& payload,
                                        gameserver::rcon::Deadline deadline);
    // Queues the command (Reply::Later), or refuses it at once when the queue is full.
    Reply submit(const Command& cmd, const char* action, Run run);
    Reply runCommand(const Context& ctx, const nlohmann::json& payload, gameserver::rcon::Deadline deadline);
    Reply runStatus(const Context& ctx, const nlohmann::json& payload, gameserver::rcon::Deadline deadline);
    Result<gameserver::rcon::RconTarget> target(const Context& ctx, const nlohmann::json& payload);

    ContainerIPFunc containerIP_;
    gameserver::rcon::Registry& registry_;
    // The one pool of the process's status commands; its reaper ends with it.
    gameserver::rcon::Pool pool_;
    const Limits limits_;
    // Its workers are the session's background tasks; declared last, so it
    // stops before the pool goes.
    gameserver::rcon::CommandQueue queue_;
};

}  // namespace korvane::websocket
