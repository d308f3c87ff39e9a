#pragma once
// The task executors: deferred start, stop and restart of game servers, run
// by the task worker. They drive the game-server runtime, record each status
// in the server's state row and tell the dashboard through the client cell.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "database/database.hpp"
#include "worker/task_worker.hpp"

namespace korvane::config {
struct Config;
}
namespace korvane::gameserver {
class Manager;
}

namespace korvane::daemon {

using namespace std::chrono_literals;

// The dashboard's event method: context, namespace, action, payload.
using EventSender = std::function<Status(const Context& ctx, const std::string& ns, const std::string& action,
                                         const nlohmann::json& payload)>;

// The one place through which the executors reach the dashboard client. Empty
// until start-up fills it, once; read and written atomically.
class DashboardClientCell {
public:
    // Binds the client's SendEvent; the client is kept alive by the cell.
    // Only the first call takes effect (returns false afterwards).
    template <class C>
    bool Set(std::shared_ptr<C> client) {
        if (!client) return false;
        return SetSender([client](const Context& ctx, const std::string& ns, const std::string& action,
                                  const nlohmann::json& payload) { return client->SendEvent(ctx, ns, action, payload); });
    }
    bool SetSender(EventSender send) {
        if (!send) return false;
        std::shared_ptr<const EventSender> none;
        return sender_.compare_exchange_strong(none, std::make_shared<const EventSender>(std::move(send)));
    }
    // Null while empty.
    std::shared_ptr<const EventSender> Get() const { return sender_.load(); }

private:
    std::atomic<std::shared_ptr<const EventSender>> sender_;
};

struct ExecutorOptions {
    // How long the start waits for readiness before it reports running anyway.
    std::chrono::milliseconds readyTimeout = 15min;
};

// The three executors over the real runtime.
worker::TaskExecutor serverStartExecutor(std::string baseDirectory, std::shared_ptr<gameserver::Manager> manager,
                                         std::shared_ptr<database::Database> db,
                                         std::shared_ptr<DashboardClientCell> cell, ExecutorOptions opts = {});
worker::TaskExecutor serverStopExecutor(std::shared_ptr<gameserver::Manager> manager,
                                        std::shared_ptr<database::Database> db,
                                        std::shared_ptr<DashboardClientCell> cell);
worker::TaskExecutor serverRestartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                           std::shared_ptr<database::Database> db,
                                           std::shared_ptr<DashboardClientCell> cell);

// Registers "server_start", "server_stop" and "server_restart" with the worker.
// The start takes filesystem.base_directory of the loaded configuration.
void RegisterExecutors(worker::TaskWorker& worker, const config::Config& cfg,
                       std::shared_ptr<gameserver::Manager> manager, std::shared_ptr<database::Database> db,
                       std::shared_ptr<DashboardClientCell> cell, ExecutorOptions opts = {});

}  // namespace korvane::daemon
