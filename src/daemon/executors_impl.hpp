#pragma once
// The executors' steps, written over the runtime's interface (a registry M with
// Get and GetOrCreate, and its server type with State, SetState, Configure,
// Start, WaitForReady and Stop), so that tests can drive them with fakes.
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
#include "gameserver/server_spec.hpp"
#include "gameserver/start_await.hpp"

namespace korvane::daemon::detail {

using json = nlohmann::json;

inline void send_event_ns(const std::shared_ptr<events::SenderSlot>& cell, const Context& ctx, const std::string& ns,
                          const std::string& action, const json& payload) {
    if (!cell) return;
    auto send = cell->Get();
    if (!send) return;
    try {
        (void)(*send)(ctx, ns, action, payload);
    } catch (const std::exception&) {
        // The event method's outcome is not the executor's concern.
    }
}
inline void send_event(const std::shared_ptr<events::SenderSlot>& cell, const Context& ctx, const std::string& action,
                       const json& payload) {
    send_event_ns(cell, ctx, "gameserver", action, payload);
}
inline void send_status(const std::shared_ptr<events::SenderSlot>& cell, const Context& ctx, const std::string& id,
                        const std::string& status) {
    send_event(cell, ctx, "status_changed", {{"server_id", id}, {"status", status}});
}

// A start or stop that the runtime refused without trying it: the server's
// power lock held by another operation. It is no crash of the server.
inline bool refused_by_power_lock(const Error& e) {
    return e.text().starts_with("start abgelehnt: ") || e.text().starts_with("stop abgelehnt: ");
}

// After an operation that did not happen the row and the dashboard get the
// server's actual state back (they were told "starting"/"stopping" before
// the attempt).
template <class S>
void report_actual_status(database::Database& db, const std::shared_ptr<events::SenderSlot>& cell,
                          const Context& ctx, const std::string& id, S& srv) {
    std::string st = srv.State();
    if (st == "offline") st = "stopped";
    if (st == "running" || st == "stopped" || st == "starting" || st == "stopping" || st == "crashed") {
        (void)db.UpdateServerStatus(id, st);
        send_status(cell, ctx, id, st);
    }
}

template <class M>
Status run_start(const std::string& baseDirectory, const std::shared_ptr<M>& manager, database::Database& db,
                 const std::shared_ptr<events::SenderSlot>& cell, const ExecutorOptions& opts, const Context& ctx,
                 const database::Task& task) {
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

    auto got = manager->GetOrCreate(id, fmt::format("   ℹ️  Server {} nicht im Manager - erstelle neue Instanz", id));
    auto srv = got.server;
    if (!srv) return failf("server {} konnte nicht registriert werden", id);
    if (!got.created) {
        log::linef("   ♻️  Server {} existiert bereits - aktualisiere Daten", id);
        std::string state = srv->State();
        if (state == "crashed" || state == "stopping") {
            log::linef("   🔄 Server war {} - setze auf Offline für Neustart", state);
            srv->SetState("offline");
        }
    }
    events::EventSender sink = [&cell, &ctx](const Context&, const std::string& ns, const std::string& action,
                                             const json& p) {
        send_event_ns(cell, ctx, ns, action, p);
        return ok();
    };
    srv->Configure(vorgabe, "server_start", sink);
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

    // The store keeps the row's crash count and last crash across this rewrite.
    if (auto st = db.SaveServerState({.RootServerID = rootRow,
                                      .ServerID = id,
                                      .SystemUser = systemUser,
                                      .Status = "starting",
                                      .InstallPath = *vorgabe.installPath,
                                      .DataPath = dataPath,
                                      .ConfigJSON = task.PayloadJSON});
        !st)
        log::linef("⚠️  [Task {}] SaveServerState fehlgeschlagen (nicht fatal): {}", task.ID, st.error());

    send_status(cell, ctx, id, "starting");
    log::linef("   🚀 Starte Server {} mit Command: {}", id, *vorgabe.startupCommand);
    const std::string tag = fmt::format("[Task {}]", task.ID);
    auto run = gameserver::startAndAwait(ctx, *srv, id, {opts.readyTimeout, "   ", tag}, [&] {
        log::linef("   ⏳ [Task {}] Container für {} gestartet, warte auf done_string...", task.ID, id);
    });
    if (const Status& st = run.started; !st) {
        const std::string& why = st.error().text();
        if (why.find("already running") != std::string::npos || why.find("already starting") != std::string::npos) {
            log::linef("   ℹ️  Server {} läuft bereits - sende running statt crashed", id);
            (void)db.UpdateServerStatus(id, "running");
            send_status(cell, ctx, id, "running");
            return ok();
        }
        // Refused (power lock, shutdown) or given up: no crash of the server.
        if (refused_by_power_lock(st.error()) || st.error().is(Errc::cancelled) || ctx.done()) {
            report_actual_status(db, cell, ctx, id, *srv);
            return fail_wrap("server start failed", st.error());
        }
        (void)db.UpdateServerStatus(id, "crashed");
        send_event(cell, ctx, "crashed", {{"server_id", id}, {"error", why}});
        return fail_wrap("server start failed", st.error());
    }

    if (run.readiness == gameserver::Readiness::down) return ok();
    if (auto st = db.UpdateServerStatus(id, "running"); !st)
        log::linef("⚠️  [Task {}] UpdateServerStatus(running) fehlgeschlagen (nicht fatal): {}", task.ID, st.error());
    send_status(cell, ctx, id, "running");
    log::linef("✅ [Task {}] Server {} started successfully", task.ID, id);
    return ok();
}

template <class M>
Status run_stop(const std::shared_ptr<M>& manager, database::Database& db,
                const std::shared_ptr<events::SenderSlot>& cell, const Context& ctx, const database::Task& task) {
    const std::string& id = task.ServerID;
    log::linef("⏹️  [Task {}] Stopping server {}...", task.ID, id);
    auto srv = manager->Get(id);
    if (!srv) {
        log::linef("   ✅ Server {} nicht im Manager - bereits gestoppt", id);
        (void)db.UpdateServerStatus(id, "stopped");
        send_status(cell, ctx, id, "stopped");
        return ok();
    }
    if (auto st = db.UpdateServerStatus(id, "stopping"); !st) return fail_wrap("failed to update status to stopping", st.error());
    send_status(cell, ctx, id, "stopping");
    log::linef("   🛑 Stoppe Server {}", id);
    if (auto st = srv->Stop(ctx); !st) {
        // Not "stopping" for ever: the state the server is really in.
        report_actual_status(db, cell, ctx, id, *srv);
        return fail_wrap("server stop failed", st.error());
    }
    if (auto st = db.UpdateServerStatus(id, "stopped"); !st) return fail_wrap("failed to update status to stopped", st.error());
    send_status(cell, ctx, id, "stopped");
    log::linef("✅ [Task {}] Server {} stopped successfully", task.ID, id);
    return ok();
}

template <class M>
Status run_restart(const std::shared_ptr<M>& manager, database::Database& db,
                   const std::shared_ptr<events::SenderSlot>& cell, const Context& ctx, const database::Task& task) {
    const std::string& id = task.ServerID;
    log::linef("🔄 [Task {}] Restarting server {}...", task.ID, id);
    auto srv = manager->Get(id);
    if (!srv) {
        log::linef("   ⚠️  Server {} nicht im Manager - kann nicht neu gestartet werden", id);
        return fail("server not found in manager");
    }
    if (auto st = db.UpdateServerStatus(id, "stopping"); !st) return fail_wrap("failed to update stopping status", st.error());
    send_status(cell, ctx, id, "stopping");
    log::linef("   🔄 Starte Server {} neu", id);
    // The restart's two halves apart: a stop that fails is no crash (the
    // server runs on as it was); only a failed start after a good stop is.
    if (auto st = srv->Stop(ctx); !st) {
        report_actual_status(db, cell, ctx, id, *srv);
        return fail_wrap("server restart failed", st.error());
    }
    // The restart reports running once its start succeeded; it does not wait for readiness.
    if (auto st = gameserver::startAndAwait(ctx, *srv, id, {}, [] {}).started; !st) {
        if (refused_by_power_lock(st.error()) || st.error().is(Errc::cancelled) || ctx.done()) {
            report_actual_status(db, cell, ctx, id, *srv);
            return fail_wrap("server restart failed", st.error());
        }
        (void)db.UpdateServerStatus(id, "crashed");
        send_event(cell, ctx, "crashed", {{"server_id", id}, {"error", st.error().text()}});
        return fail_wrap("server restart failed", st.error());
    }
    // A container has no process id to record; the row keeps none.
    if (auto st = db.UpdateServerStatus(id, "running"); !st) return fail_wrap("failed to update running status", st.error());
    send_status(cell, ctx, id, "running");
    log::linef("✅ [Task {}] Server {} restarted successfully (PID: {})", task.ID, id, 0);
    return ok();
}

}  // namespace korvane::daemon::detail
