#include "daemon/executors.hpp"

#include "config/config.hpp"
#include "daemon/executors_impl.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"

namespace korvane::daemon {

worker::TaskExecutor serverStartExecutor(std::string baseDirectory, std::shared_ptr<gameserver::Manager> manager,
                                         std::shared_ptr<database::Database> db,
                                         std::shared_ptr<events::SenderSlot> cell, ExecutorOptions opts) {
    return [baseDirectory = std::move(baseDirectory), manager = std::move(manager), db = std::move(db),
            cell = std::move(cell), opts](const Context& ctx, const database::Task& task) {
        return detail::run_start(baseDirectory, manager, *db, cell, opts, ctx, task);
    };
}

worker::TaskExecutor serverStopExecutor(std::shared_ptr<gameserver::Manager> manager,
                                        std::shared_ptr<database::Database> db,
                                        std::shared_ptr<events::SenderSlot> cell) {
    return [manager = std::move(manager), db = std::move(db), cell = std::move(cell)](const Context& ctx,
                                                                                      const database::Task& task) {
        return detail::run_stop(manager, *db, cell, ctx, task);
    };
}

worker::TaskExecutor serverRestartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                           std::shared_ptr<database::Database> db,
                                           std::shared_ptr<events::SenderSlot> cell) {
    return [manager = std::move(manager), db = std::move(db), cell = std::move(cell)](const Context& ctx,
                                                                                      const database::Task& task) {
        return detail::run_restart(manager, *db, cell, ctx, task);
    };
}

void RegisterExecutors(worker::TaskWorker& worker, const config::Config& cfg,
                       std::shared_ptr<gameserver::Manager> manager, std::shared_ptr<database::Database> db,
                       std::shared_ptr<events::SenderSlot> cell, ExecutorOptions opts) {
    worker.RegisterExecutor("server_start",
                            serverStartExecutor(cfg.Filesystem.BaseDirectory, manager, db, cell, opts));
    worker.RegisterExecutor("server_stop", serverStopExecutor(manager, db, cell));
    worker.RegisterExecutor("server_restart", serverRestartExecutor(manager, db, cell));
}

}  // namespace korvane::daemon
