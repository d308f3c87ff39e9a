/*
 * Binds the start, stop and restart flows of the detail templates to the real manager, database
 * and event slot, and registers them with the task worker. A run reaches the event slot through
 * the manager's services at call time. Start and restart return once the readiness wait is handed
 * to the watch, and the task ends when that wait calls back; stop finishes inside its call.
 */
#include "daemon/executors.hpp"

#include "daemon/executors_impl.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/server.hpp"

namespace korvane::daemon {

namespace {
// A readiness wait handed to the watch: it holds no thread of the worker.
auto watchWith(gameserver::ReadinessWatch& watch) {
    // Only a reference to the watch is kept, so this wrapper may die with the call that made it.
    // The limit widens without loss: the default 15min, 900000 ms, arrives as 900000000000 ns.
    return [&watch](const Context& c, std::shared_ptr<gameserver::Server> s, std::chrono::nanoseconds limit,
                    gameserver::ReadinessWatch::Done done) { watch.Watch(c, std::move(s), limit, std::move(done)); };
}
}  // namespace

worker::DeferringExecutor serverStartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                              std::shared_ptr<database::Database> db,
                                              gameserver::ReadinessWatch& watch, ExecutorOptions opts) {
    // The report behind a pending readiness wait holds plain references to the database and event
    // slot, so both must outlive this call, until the wait has ended.
    return [manager = std::move(manager), db = std::move(db), &watch, opts](
               const Context& ctx, const database::Task& task, worker::TaskRun& run) {
        const gameserver::Runtime& rt = manager->services();
        return detail::run_start(gameserver::baseDirectory(rt), manager, *db, *rt.events, opts, ctx, task,
                                 watchWith(watch), run);
    };
}

worker::TaskExecutor serverStopExecutor(std::shared_ptr<gameserver::Manager> manager,
                                        std::shared_ptr<database::Database> db) {
    // No watch is needed, as the result is known when Stop returns; the worker's call lasts that
    // long.
    return [manager = std::move(manager), db = std::move(db)](const Context& ctx, const database::Task& task) {
        return detail::run_stop(manager, *db, *manager->services().events, ctx, task);
    };
}

worker::DeferringExecutor serverRestartExecutor(std::shared_ptr<gameserver::Manager> manager,
                                                std::shared_ptr<database::Database> db,
                                                gameserver::ReadinessWatch& watch, ExecutorOptions opts) {
    return [manager = std::move(manager), db = std::move(db), &watch, opts](
               const Context& ctx, const database::Task& task, worker::TaskRun& run) {
        // No base directory is passed: a restart finds its server through the manager and never
        // parses the task's payload.
        return detail::run_restart(manager, *db, *manager->services().events, opts, ctx, task, watchWith(watch), run);
    };
}

void RegisterExecutors(worker::TaskWorker& worker, std::shared_ptr<gameserver::Manager> manager,
                       std::shared_ptr<database::Database> db, gameserver::ReadinessWatch& watch,
                       ExecutorOptions opts) {
    // The shared pointers are copied, not moved, because the registrations below still need them.
    worker.RegisterExecutor("server_start", serverStartExecutor(manager, db, watch, opts));
    worker.RegisterExecutor("server_stop", serverStopExecutor(manager, db));
    worker.RegisterExecutor("server_restart", serverRestartExecutor(manager, db, watch, opts));
}

}  // namespace korvane::daemon
