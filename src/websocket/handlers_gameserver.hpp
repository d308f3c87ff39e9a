#pragma once
// The start, stop, restart and log commands of game servers: finding or
// creating the server object, applying a start payload to it, and the start
// task that reports the progress as events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {
class Manager;
class Server;
}  // namespace korvane::gameserver

namespace korvane::database {
class Database;
}

namespace korvane::websocket {

class Client;
class Router;

class GameserverHandlers {
public:
    // mgr and db may be null: the commands that need them then fail.
    GameserverHandlers(Client& session, gameserver::Manager* mgr, database::Database* db)
        : session_(session), mgr_(mgr), db_(db) {}
    void Register(Router& r);

    void start(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void stop(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void restart(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void logs(const Context& ctx, const std::string& id, const nlohmann::json& payload);

private:
    void queueServerTask(const Context& ctx, const std::string& id, const nlohmann::json& payload, bool restart);

    Client& session_;
    gameserver::Manager* mgr_;
    database::Database* db_;
};

// Sends one dashboard event (namespace, action, payload); the result is ignored.
using EventSender = std::function<void(const std::string& ns, const std::string& action, const nlohmann::json& payload)>;

// The server id of a payload: text as it is, a number without fraction;
// nothing when absent, of another type, or empty.
std::optional<std::string> payloadServerID(const nlohmann::json& payload);

// Limits in bytes and billionths of a CPU; 0 means none.
struct ResourceLimits {
    std::int64_t memoryBytes = 0;
    std::int64_t nanoCPUs = 0;
};

// Refuses "resource_limits" values that are negative or would overflow once
// multiplied into bytes or nano-CPUs ("ram_mb", "cpu_percent", "disk_gb").
Status checkResourceLimits(const nlohmann::json& payload);

// "ram_mb" and "cpu_percent" of a "resource_limits" object (numbers truncated,
// integers, decimal texts; anything else 0). Values checkResourceLimits refuses
// give no limit.
ResourceLimits parseResourceLimits(const nlohmann::json& limits);

// "disk_gb" as whole GiB (numbers truncated, integers; anything else 0).
std::int64_t parseDiskGB(const nlohmann::json& limits);

// The registered server, or a new one ("gameserver-<id>", "docker") that is
// linked to the manager and registered.
std::shared_ptr<gameserver::Server> getOrCreateServer(gameserver::Manager& mgr, const std::string& id,
                                                      std::string_view command);

// Applies a start or restart payload to the server; never fails. Events of
// the disk step go through send.
void configureServerFromPayload(gameserver::Manager& mgr, gameserver::Server& s, const nlohmann::json& payload,
                                std::string_view command, const EventSender& send);

// The disk limit as a project quota on the server's install folder.
void setzeSpeicherGrenze(gameserver::Manager& mgr, gameserver::Server& s, const std::string& id,
                         const nlohmann::json& limits, std::string_view command, const EventSender& send);

// Sends "gameserver" "quota_status".
void meldeQuotaLage(const EventSender& send, const std::string& id, std::int64_t diskGB, bool erzwungen,
                    const std::string& grund);

// The start task of one accepted start command: "starting", Start, then the
// readiness wait bounded by readyTimeout, reported as "status_changed" events.
void runStartTask(const Context& ctx, gameserver::Server& s, const std::string& id, const EventSender& send,
                  std::chrono::nanoseconds readyTimeout = std::chrono::minutes(15));

// "lines" of a log command: a number above 0 cut to a whole number and capped
// at 5000; anything else 500.
int logLines(const nlohmann::json& payload);

}  // namespace korvane::websocket
