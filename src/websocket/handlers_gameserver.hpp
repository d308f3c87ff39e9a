#pragma once
// The start, stop, restart and log commands of game servers: finding or
// creating the server object, applying a start payload to it, and the start
// task that reports the progress as events.
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "events/sender.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/server_spec.hpp"
#include "websocket/handler.hpp"

namespace korvane::database {
class Database;
}
namespace korvane::worker {
class ServerOrder;
}
namespace korvane::gameserver {
class WorkGuard;
}

namespace korvane::websocket {

class GameserverHandlers : public Handler {
public:
    // db may be null: the stop and restart commands then fail.
    // readyTimeout bounds a start's readiness wait. order (the task worker)
    // keeps each server's commands in the order sent: a start waits behind
    // the server's queued stop or restart, and a queued stop or restart
    // cancels the server's start; null: no such order.
    GameserverHandlers(Client& session, gameserver::Manager& manager, database::Database* db,
                       std::chrono::nanoseconds readyTimeout = std::chrono::minutes(15),
                       worker::ServerOrder* order = nullptr);
    ~GameserverHandlers();
    void Register(Router& r);

    Reply start(const Context& ctx, const Command& cmd);
    Reply stop(const Context& ctx, const Command& cmd);
    Reply restart(const Context& ctx, const Command& cmd);
    Reply logs(const Context& ctx, const Command& cmd);

private:
    Reply queueServerTask(const Context& ctx, const Command& cmd, bool restart);
    // The settings of a start or restart payload, or the error reply.
    std::expected<gameserver::ServerSpec, Reply> readSpec(const std::string& action, const std::string& sid,
                                                          const nlohmann::json& payload);
    events::EventSender eventSender();
    // An accepted start whose turn in the server's order has come (turn ok,
    // ctx live) or will not.
    void startInTurn(const Context& ctx, const Status& turn, const std::shared_ptr<gameserver::Server>& s,
                     const std::string& sid, const events::EventSender& send,
                     std::shared_ptr<gameserver::WorkGuard> held, std::shared_ptr<void> noted);

    gameserver::Manager& manager_;
    database::Database* db_;
    const std::chrono::nanoseconds readyTimeout_;
    worker::ServerOrder* const order_;
    // The accepted starts written down, with their holders per server.
    struct AcceptedNotes;
    std::shared_ptr<AcceptedNotes> notes_;
    // Last: its waits end (and tell nothing more) before the rest goes.
    gameserver::ReadinessWatch readiness_;
};

// The payload rules live with the server settings (ServerSpec).
using gameserver::checkResourceLimits;
using gameserver::meldeQuotaLage;
using gameserver::parseDiskGB;
using gameserver::parseResourceLimits;
using gameserver::payloadServerID;
using gameserver::ResourceLimits;

// The registered server, or a new one ("gameserver-<id>", "docker") that is
// linked to the manager and registered, in one step of the registry.
std::shared_ptr<gameserver::Server> getOrCreateServer(gameserver::Manager& mgr, const std::string& id,
                                                      std::string_view command);

// Decodes a start or restart payload into server settings and configures the
// server with it; never fails. The disk limit is left to the server's next start.
void configureServerFromPayload(gameserver::Manager& mgr, gameserver::Server& s, const nlohmann::json& payload,
                                std::string_view command);

// The disk limit ("disk_gb" of a "resource_limits" object) as a project quota
// on the server's install folder.
void setzeSpeicherGrenze(gameserver::Manager& mgr, gameserver::Server& s, const std::string& id,
                         const nlohmann::json& limits, std::string_view command, const events::EventSender& send);

// The start task of one accepted start command: "starting", Start, then the
// readiness wait on watch bounded by readyTimeout, reported as
// "status_changed" events. made runs once Start has returned, waited once
// the wait (or a failed start) has ended, before its outcome is told.
void runStartTask(const Context& ctx, const std::shared_ptr<gameserver::Server>& s, const std::string& id,
                  const events::EventSender& send, gameserver::ReadinessWatch& watch,
                  std::chrono::nanoseconds readyTimeout, const std::function<void()>& made = {},
                  std::function<void()> waited = {});

// "lines" of a log command: a number above 0 cut to a whole number and capped
// at 5000; anything else 500.
int logLines(const nlohmann::json& payload);

}  // namespace korvane::websocket
