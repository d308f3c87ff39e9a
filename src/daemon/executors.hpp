#pragma once
// The task executors: deferred start, stop and restart of game servers, run
// by the task worker. They drive the game-server runtime, record each status
// in the server's state row and tell the dashboard through the runtime's event slot.
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "database/database.hpp"
#include "worker/task_worker.hpp"

namespace korvane::gameserver {
class Manager;
class ReadinessWatch;
}

namespace korvane::daemon {

using namespace std::chrono_literals;

struct ExecutorOptions {
    // How long the start waits for readiness before it reports running anyway.
    std::chrono::milliseconds readyTimeout = 15min;
};

// The three executors over the manager's runtime: the start reads its
// payload against the runtime's base directory, and all three tell the
// dashboard through the runtime's event slot. The start hands its readiness
// wait to watch, so that it holds no thread of the worker; watch outlives
// the worker's runs (it is stopped after the worker).
worker::DeferringExecutor serverStartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                              std::shared_ptr<database::Database> db,
                                              gameserver::ReadinessWatch& watch, ExecutorOptions opts = {});
worker::TaskExecutor serverStopExecutor(std::shared_ptr<gameserver::Manager> manager,
                                        std::shared_ptr<database::Database> db);
// The restart waits for its new run's readiness on watch as the start does.
worker::DeferringExecutor serverRestartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                                std::shared_ptr<database::Database> db,
                                                gameserver::ReadinessWatch& watch, ExecutorOptions opts = {});

// Registers "server_start", "server_stop" and "server_restart" with the worker.
void RegisterExecutors(worker::TaskWorker& worker, std::shared_ptr<gameserver::Manager> manager,
                       std::shared_ptr<database::Database> db, gameserver::ReadinessWatch& watch,
                       ExecutorOptions opts = {});

}  // namespace korvane::daemon
