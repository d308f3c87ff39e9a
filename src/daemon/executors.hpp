#pragma once
// The task executors: deferred start, stop and restart of game servers, run
// by the task worker. They drive the game-server runtime, record each status
// in the server's state row and tell the dashboard through the client's event slot.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "database/database.hpp"
#include "events/sender.hpp"
#include "worker/task_worker.hpp"

namespace korvane::config {
struct Config;
}
namespace korvane::gameserver {
class Manager;
}

namespace korvane::daemon {

using namespace std::chrono_literals;

struct ExecutorOptions {
    // How long the start waits for readiness before it reports running anyway.
    std::chrono::milliseconds readyTimeout = 15min;
};

// The three executors over the real runtime.
worker::TaskExecutor serverStartExecutor(std::string baseDirectory, std::shared_ptr<gameserver::Manager> manager,
                                         std::shared_ptr<database::Database> db,
                                         std::shared_ptr<events::SenderSlot> cell, ExecutorOptions opts = {});
worker::TaskExecutor serverStopExecutor(std::shared_ptr<gameserver::Manager> manager,
                                        std::shared_ptr<database::Database> db,
                                        std::shared_ptr<events::SenderSlot> cell);
worker::TaskExecutor serverRestartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                           std::shared_ptr<database::Database> db,
                                           std::shared_ptr<events::SenderSlot> cell);

// Registers "server_start", "server_stop" and "server_restart" with the worker.
// The start takes filesystem.base_directory of the loaded configuration.
void RegisterExecutors(worker::TaskWorker& worker, const config::Config& cfg,
                       std::shared_ptr<gameserver::Manager> manager, std::shared_ptr<database::Database> db,
                       std::shared_ptr<events::SenderSlot> cell, ExecutorOptions opts = {});

}  // namespace korvane::daemon
