#pragma once
// The executors' steps, written over the runtime's interface (a registry M with
// Get and GetOrCreate, and its server type with State, SetState, Configure,
// Start, WaitForReady and Stop), so that tests can drive them with fakes.
// The start itself is the one start flow (gameserver/start.hpp); what
// differs here is what the executors tell: the state row and the events.
// executors.cpp instantiates them for the real runtime.
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/executors.hpp"
#include "events/sender.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/start.hpp"
#include "worker/task_worker.hpp"

namespace korvane::daemon::detail {

using json = nlohmann::json;

// The event method's outcome is not the executor's concern.
inline void send_event_ns(const events::SenderSlot& slot, const Context& ctx, const std::string& ns,
                          const std::string& action, const json& payload) {
    auto send = slot.Get();
    if (!send) return;
    try {
        (void)(*send)(ctx, ns, action, payload);
    } catch (const std::exception&) {
    }
}
inline void send_event(const events::SenderSlot& slot, const Context& ctx, const std::string& action,
                       const json& payload) {
    send_event_ns(slot, ctx, "gameserver", action, payload);
}

// After an operation that did not happen the row and the dashboard get the
// server's actual state back (they were told "starting"/"stopping" before
// the attempt).
template <class S>
void report_actual_status(database::Database& db, const events::SenderSlot& slot,
                          const Context& ctx, const std::string& id, S& srv) {
    std::string st = srv.State();
    if (st == "offline") st = "stopped";
    if (st == "running" || st == "stopped" || st == "starting" || st == "stopping" || st == "crashed") {
        (void)db.UpdateServerStatus(id, st);
        (void)events::sendStatus(slot, ctx, id, st);
    }
}

// A state row of a stop or restart; one the store does not take is logged,
// and the work goes on (the row follows with the next state written).
inline void note_status(database::Database& db, const database::Task& task, const std::string& id,
                        const char* status) {
    if (auto st = db.UpdateServerStatus(id, status); !st)
        log::linef("⚠️  [Task {}] UpdateServerStatus({}) fehlgeschlagen (nicht fatal): {}", task.ID, status, st.error());
}

enum class TaskKind { start, restart };

// What a start or restart task tells: the state row and the events. A start
// task saves the row as "starting" first; a restart (which said "stopping"
// before its stop) tells "starting" for its new run. Both tell "running" from
// the run's readiness. A start that did not happen because the server already runs
// counts as running (a start task only); one refused or given up is no crash
// (the row and the dashboard get the real state back); any other is a crash.
template <class S>
class TaskStartReport final : public gameserver::StartReport {
public:
    TaskStartReport(TaskKind kind, database::Database& db, const events::SenderSlot& slot,
                    const Context& ctx, const database::Task& task, std::shared_ptr<S> srv)
        : kind_(kind), db_(db), slot_(slot), ctx_(ctx), task_(task), srv_(std::move(srv)) {}
    // The row a start task saves before the start, and the start command for its log line.
    TaskStartReport& savingFirst(database::ServerState row, std::string startupCommand) {
        row_ = std::move(row);
        startupCommand_ = std::move(startupCommand);
        return *this;
    }

    void starting() override {
        const std::string& id = task_.ServerID;
        if (kind_ == TaskKind::restart) {
            // The new run: "starting" until its readiness.
            note_status(db_, task_, id, "starting");
            (void)events::sendStatus(slot_, ctx_, id, "starting");
            return;
        }
        // The store keeps the row's crash count and last crash across this rewrite.
        if (row_)
            if (auto st = db_.SaveServerState(*row_); !st)
                log::linef("⚠️  [Task {}] SaveServerState fehlgeschlagen (nicht fatal): {}", task_.ID, st.error());
        (void)events::sendStatus(slot_, ctx_, id, "starting");
        log::linef("   🚀 Starte Server {} mit Command: {}", id, startupCommand_);
    }
    void started() override {
        log::linef("   ⏳ [Task {}] Container für {} gestartet, warte auf done_string...", task_.ID, task_.ServerID);
    }
    Status running(gameserver::Readiness) override {
        const std::string& id = task_.ServerID;
        if (kind_ == TaskKind::restart) {
            // A container has no process id to record; the row keeps none.
            // A row the store does not take is no reason to restart again.
            note_status(db_, task_, id, "running");
            (void)events::sendStatus(slot_, ctx_, id, "running");
            log::linef("✅ [Task {}] Server {} restarted successfully (PID: {})", task_.ID, id, 0);
            return ok();
        }
        if (auto st = db_.UpdateServerStatus(id, "running"); !st)
            log::linef("⚠️  [Task {}] UpdateServerStatus(running) fehlgeschlagen (nicht fatal): {}", task_.ID,
                       st.error());
        (void)events::sendStatus(slot_, ctx_, id, "running");
        log::linef("✅ [Task {}] Server {} started successfully", task_.ID, id);
        return ok();
    }
    Status notStarted(gameserver::StartRefusal why, const Error& e) override {
        const std::string& id = task_.ServerID;
        const char* failed = kind_ == TaskKind::restart ? "server restart failed" : "server start failed";
        if (why == gameserver::StartRefusal::alreadyUp && kind_ == TaskKind::start) {
            log::linef("   ℹ️  Server {} läuft bereits - sende running statt crashed", id);
            (void)db_.UpdateServerStatus(id, "running");
            (void)events::sendStatus(slot_, ctx_, id, "running");
            return ok();
        }
        if (why == gameserver::StartRefusal::notTried) {
            report_actual_status(db_, slot_, ctx_, id, *srv_);
            return fail_wrap(failed, e);
        }
        (void)db_.UpdateServerStatus(id, "crashed");
        auto out = fail_wrap(failed, e);
        // A restart run again after it failed the same way told that crash already.
        const bool toldAlready = kind_ == TaskKind::restart && task_.Attempts > 0 && task_.Error == out.error().text();
        if (!toldAlready) send_event(slot_, ctx_, "crashed", {{"server_id", id}, {"error", e.text()}});
        return out;
    }

private:
    // Values, not references: a start's report goes on with its readiness wait.
    TaskKind kind_;
    database::Database& db_;
    const events::SenderSlot& slot_;
    Context ctx_;
    database::Task task_;
    std::shared_ptr<S> srv_;
    std::optional<database::ServerState> row_;
    std::string startupCommand_;
};

// The new run of a start task or a restart: "starting", the start, then its
// readiness wait handed to wait (wait(ctx, server, limit, done(ready,
// limit))), which holds no thread of the worker: the run ends when the wait
// does.
template <class S, class Wait>
Status start_and_await(TaskStartReport<S> report, const std::shared_ptr<S>& srv, const ExecutorOptions& opts,
                       const Context& ctx, const database::Task& task, Wait&& wait, worker::TaskRun& run) {
    report.starting();
    const Status started = srv->Start(ctx);
    if (!started) return report.notStarted(gameserver::startRefusalOf(ctx, started.error()), started.error());
    report.started();
    // A server that goes down during the wait is reported by its exit
    // watch, not here: the run succeeds with nothing told.
    worker::TaskDone done = run.defer();
    wait(ctx, srv, opts.readyTimeout,
         [srv, id = task.ServerID, tag = fmt::format("[Task {}]", task.ID), report = std::move(report),
          done](const Status& ready, bool limit) mutable {
             const gameserver::StartAwaitOptions lines{std::nullopt, "   ", tag};
             const auto how = gameserver::readinessOf(*srv, id, lines, ready, limit);
             done(how == gameserver::Readiness::down ? ok() : report.running(how));
         });
    return ok();
}

// The start of a start task, then its readiness wait handed to wait
// (wait(ctx, server, limit, done(ready, limit))), which holds no thread of
// the worker: the run ends when the wait does.
template <class M, class Wait>
Status run_start(const std::string& baseDirectory, const std::shared_ptr<M>& manager, database::Database& db,
                 const events::SenderSlot& slot, const ExecutorOptions& opts, const Context& ctx,
                 const database::Task& task, Wait&& wait, worker::TaskRun& run) {
    const std::string& id = task.ServerID;
    log::linef("▶️  [Task {}] Starting server {}...", task.ID, id);

    json payload;
    try {
        payload = json::parse(task.PayloadJSON);
    } catch (const std::exception& e) {
        return fail_wrap("failed to parse payload", Error(e.what()));
    }
    if (!payload.is_object()) return fail_wrap("failed to parse payload", Error("payload is not a JSON object"));

    // The same rules as the start command's.
    auto decoded = gameserver::ReadServerSpec(payload, id, "server_start", baseDirectory);
    if (!decoded) return fail_wrap("invalid payload", decoded.error());
    gameserver::ServerSpec vorgabe = std::move(*decoded);
    if (vorgabe.daemonID.empty() || !vorgabe.installPath || !vorgabe.startupCommand)
        return fail("missing required fields (daemon_id, install_path, startup_command)");
    if (!vorgabe.guildID) vorgabe.guildID = task.GuildID;
    const std::string systemUser = vorgabe.systemUser.value_or("");
    const std::string dataPath = vorgabe.vserverPath.value_or("");
    log::linef("   📂 Virtual Server Path: {}", dataPath);
    log::linef("   📦 Install Path: {}", *vorgabe.installPath);
    log::linef("   👤 System User: {}", systemUser);

    auto srv = gameserver::prepareStart(
        *manager, vorgabe,
        {"server_start", fmt::format("   ℹ️  Server {} nicht im Manager - erstelle neue Instanz", id), true});
    if (!srv) return failf("server {} konnte nicht registriert werden", id);
    if constexpr (requires { manager->services(); })
        gameserver::rememberSetup(manager->services(), id, payload);
    if (vorgabe.image) log::linef("   🐳 Docker Image: {}", *vorgabe.image);

    const int64_t rootNumber = vorgabe.rootserverNumber;
    // The root server's row id; cached on the fly when the cache lacks it.
    int64_t rootRow = 0;
    if (auto row = db.RootServerRowID(rootNumber)) {
        rootRow = *row;
    } else {
        log::linef("⚠️  [Task {}] RootServer {} nicht im SQLite-Cache (wird on-the-fly gecacht): {}", task.ID,
                   rootNumber, row.error());
        auto cached = db.CacheRootServer({.GuildID = task.GuildID,
                                          .MySQLID = rootNumber,
                                          .SystemUser = systemUser,
                                          .BaseDirectory = baseDirectory,
                                          .Status = "online"});
        if (!cached) {
            log::linef("⚠️  [Task {}] On-the-fly Cache fehlgeschlagen (Status wird nicht persistiert): {}", task.ID,
                       cached.error());
        } else {
            if (auto again = db.RootServerRowID(rootNumber)) rootRow = *again;
            log::linef("   ✅ RootServer {} nachträglich gecacht (SQLite-ID: {})", rootNumber, rootRow);
        }
    }

    TaskStartReport report(TaskKind::start, db, slot, ctx, task, srv);
    report.savingFirst({.RootServerID = rootRow,
                        .ServerID = id,
                        .SystemUser = systemUser,
                        .Status = "starting",
                        .InstallPath = *vorgabe.installPath,
                        .DataPath = dataPath,
                        .ConfigJSON = task.PayloadJSON},
                       *vorgabe.startupCommand);
    return start_and_await(std::move(report), srv, opts, ctx, task, std::forward<Wait>(wait), run);
}

// The server a stop or restart acts on: the registered one, or one that
// takes up the server's running "kx-" container (started by the last run),
// so that no stop answers "stopped" while that container runs.
template <class M>
auto follow(const std::shared_ptr<M>& manager, const Context& ctx, const std::string& id) {
    if constexpr (requires { manager->Follow(ctx, id); })
        return manager->Follow(ctx.with_timeout(std::chrono::minutes(1)), id);
    else
        return manager->Get(id);
}

template <class M>
Status run_stop(const std::shared_ptr<M>& manager, database::Database& db,
                const events::SenderSlot& slot, const Context& ctx, const database::Task& task) {
    const std::string& id = task.ServerID;
    log::linef("⏹️  [Task {}] Stopping server {}...", task.ID, id);
    auto srv = follow(manager, ctx, id);
    if (!srv) {
        log::linef("   ✅ Server {} nicht im Manager - bereits gestoppt", id);
        (void)db.UpdateServerStatus(id, "stopped");
        (void)events::sendStatus(slot, ctx, id, "stopped");
        return ok();
    }
    // A state row the store does not take (a full disk) holds no stop back:
    // the server is stopped and told so all the same.
    note_status(db, task, id, "stopping");
    (void)events::sendStatus(slot, ctx, id, "stopping");
    log::linef("   🛑 Stoppe Server {}", id);
    if (auto st = srv->Stop(ctx); !st) {
        // Not "stopping" for ever: the state the server is really in.
        report_actual_status(db, slot, ctx, id, *srv);
        return fail_wrap("server stop failed", st.error());
    }
    note_status(db, task, id, "stopped");
    (void)events::sendStatus(slot, ctx, id, "stopped");
    log::linef("✅ [Task {}] Server {} stopped successfully", task.ID, id);
    return ok();
}

// The server a restart acts on: the followed one, else one rebuilt from
// its stored start record (the registry's one way for every restart).
template <class M>
auto restart_target(const std::shared_ptr<M>& manager, const Context& ctx, const std::string& id)
    -> Result<decltype(manager->Get(id))> {
    if constexpr (requires { manager->ForRestart(ctx, id); }) {
        return manager->ForRestart(ctx.with_timeout(std::chrono::minutes(1)), id);
    } else {
        if (auto s = follow(manager, ctx, id)) return s;
        return fail("server not found in manager", Errc::not_found);
    }
}

// The one restart: the server found or rebuilt, a start that could not
// happen refused before the stop (and told), then the stop, "starting" for
// the new run and "running" from its readiness, waited for by wait as a
// start task's (wait(ctx, server, limit, done(ready, limit))), holding no
// thread of the worker.
template <class M, class Wait>
Status run_restart(const std::shared_ptr<M>& manager, database::Database& db, const events::SenderSlot& slot,
                   const ExecutorOptions& opts, const Context& ctx, const database::Task& task, Wait&& wait,
                   worker::TaskRun& run) {
    const std::string& id = task.ServerID;
    log::linef("🔄 [Task {}] Restarting server {}...", task.ID, id);
    auto found = restart_target(manager, ctx, id);
    if (!found) {
        log::linef("   ⚠️  Server {} nicht im Manager - kann nicht neu gestartet werden: {}", id, found.error());
        return fail(found.error());
    }
    auto srv = std::move(*found);
    // A start that could not happen is found out before the stop: the game
    // then runs on instead of staying down. The dashboard learns the
    // failure as a restart's ("crashed" with its reason, once per reason),
    // then the state the server is really in.
    if constexpr (requires { srv->Setup()->image; }) {
        const auto setup = srv->Setup();
        std::optional<Error> refused;
        if (!setup->image || setup->image->empty()) {
            log::linef("   ❌ Server {}: Restart abgelehnt – kein Docker-Image bekannt, der Server bleibt, wie er ist", id);
            refused = Error("server restart refused: docker image not set (the server was not stopped)");
        } else if (!setup->paket) {
            log::linef("   ❌ Server {}: Restart abgelehnt – kein KXPKG_v1-Paket bekannt, der Server bleibt, wie er ist", id);
            refused = Error("server restart refused: no KXPKG_v1 package (the server was not stopped)");
        }
        if (refused) {
            if (!(task.Attempts > 0 && task.Error == refused->text()))
                send_event(slot, ctx, "crashed", {{"server_id", id}, {"error", refused->text()}});
            report_actual_status(db, slot, ctx, id, *srv);
            return fail(*refused);
        }
    }
    // Run again after a failed start, a server that is down has nothing to
    // stop: no "stopping" is told for it again.
    bool again = false;
    if constexpr (requires { srv->ContainerID(); })
        again = task.Attempts > 0 && srv->ContainerID().empty() &&
                (srv->State() == "offline" || srv->State() == "crashed");
    if (!again) {
        note_status(db, task, id, "stopping");
        (void)events::sendStatus(slot, ctx, id, "stopping");
    }
    log::linef("   🔄 Starte Server {} neu", id);
    // The restart's two halves apart: a stop that fails is no crash (the
    // server runs on as it was); only a failed start after a good stop is.
    if (auto st = srv->Stop(ctx); !st) {
        report_actual_status(db, slot, ctx, id, *srv);
        return fail_wrap("server restart failed", st.error());
    }
    TaskStartReport report(TaskKind::restart, db, slot, ctx, task, srv);
    return start_and_await(std::move(report), srv, opts, ctx, task, std::forward<Wait>(wait), run);
}

}  // namespace korvane::daemon::detail
