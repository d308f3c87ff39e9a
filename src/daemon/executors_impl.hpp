#pragma once
// The executors' steps, written over the runtime's interface (a registry M with
// Get/Add and its server type with NewServer, State, SetState, the setters,
// Start, WaitForReady, Stop and Restart), so that tests can drive them with
// fakes. executors.cpp instantiates them for the real runtime.
#include <SQLiteCpp/SQLiteCpp.h>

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

namespace korvane::daemon::detail {

using json = nlohmann::json;

inline const json* field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
inline std::string text_of(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}
inline const json* object_of(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    return v && v->is_object() ? v : nullptr;
}

// An absolute install path keeps what follows the last "gameservers/", else
// its last element. The note says which rule applied (empty: none).
inline std::pair<std::string, std::string> reduce_install_path(std::string path) {
    if (path.empty() || path.front() != '/') return {std::move(path), ""};
    constexpr std::string_view marker = "gameservers/";
    if (auto pos = path.rfind(marker); pos != std::string::npos) {
        std::string rest = path.substr(pos + marker.size());
        return {rest, fmt::format("   ℹ️  install_path war absolut - extrahiert: {}", rest)};
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string base = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
    return {base, fmt::format("   ℹ️  install_path war absolut - nutze Base: {}", base)};
}

inline std::string prefixed_user(const std::string& user) {
    if (user.empty() || user.starts_with("gs-")) return user;
    return "gs-" + user;
}

// The dashboard's root-server number: a number cut toward zero, a text read as
// a decimal integer (leading blanks and a sign allowed), else 0.
inline int64_t rootserver_number(const json& payload) {
    const json* v = field(payload, "rootserver_id");
    if (!v) return 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9223372036854775807.0 || d <= -9223372036854775807.0) return 0;
        return static_cast<int64_t>(d);
    }
    if (!v->is_string()) return 0;
    const std::string& s = v->get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t n = 0;
    bool digits = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        digits = true;
        int d = s[i] - '0';
        if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;  // out of range
        n = n * 10 + d;
    }
    return digits ? (neg ? -n : n) : 0;
}

inline void send_event(const std::shared_ptr<DashboardClientCell>& cell, const Context& ctx, const std::string& action,
                       json payload) {
    if (!cell) return;
    auto send = cell->Get();
    if (!send) return;
    try {
        (void)(*send)(ctx, "gameserver", action, payload);
    } catch (const std::exception&) {
        // The event method's outcome is not the executor's concern.
    }
}
inline void send_status(const std::shared_ptr<DashboardClientCell>& cell, const Context& ctx, const std::string& id,
                        const std::string& status) {
    send_event(cell, ctx, "status_changed", {{"server_id", id}, {"status", status}});
}

// A start or stop that the runtime refused without trying it: the server's
// power lock held by another operation. It is no crash of the server.
inline bool refused_by_power_lock(const Error& e) {
    return e.text().starts_with("start abgelehnt: ") || e.text().starts_with("stop abgelehnt: ");
}

// After a refused operation the row gets the server's actual state back
// (it was set to "starting"/"stopping" before the attempt).
template <class S>
void restore_status(database::Database& db, const std::string& id, S& srv) {
    std::string st = srv.State();
    if (st == "offline") st = "stopped";
    if (st == "running" || st == "stopped" || st == "starting" || st == "stopping" || st == "crashed")
        (void)db.UpdateServerStatus(id, st);
}

template <class M>
Status run_start(const std::string& baseDirectory, const std::shared_ptr<M>& manager, database::Database& db,
                 const std::shared_ptr<DashboardClientCell>& cell, const ExecutorOptions& opts, const Context& ctx,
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

    std::string daemonID = text_of(payload, "daemon_id");
    std::string systemUser = text_of(payload, "system_user");
    auto [installPath, note] = reduce_install_path(text_of(payload, "install_path"));
    if (!note.empty()) log::line(note);
    std::string startupCommand = text_of(payload, "startup_command");
    const json* ports = object_of(payload, "ports");
    const json* env = object_of(payload, "env_variables");
    std::string bindIP = text_of(payload, "bind_ip");
    int64_t rootNumber = rootserver_number(payload);

    if (daemonID.empty() || installPath.empty() || startupCommand.empty())
        return fail("missing required fields (daemon_id, install_path, startup_command)");
    systemUser = prefixed_user(systemUser);
    // The server id becomes a folder below the base directory.
    if (!is_plain_name(id)) return failf("invalid server id: {}", quote(id));

    std::string dataPath = (std::filesystem::path(baseDirectory) / id).lexically_normal().string();
    log::linef("   📂 Virtual Server Path: {}", dataPath);
    log::linef("   📦 Install Path: {}", installPath);
    log::linef("   👤 System User: {}", systemUser);

    auto srv = manager->Get(id);
    if (srv) {
        log::linef("   ♻️  Server {} existiert bereits - aktualisiere Daten", id);
        std::string state = srv->State();
        if (state == "crashed" || state == "stopping") {
            log::linef("   🔄 Server war {} - setze auf Offline für Neustart", state);
            srv->SetState("offline");
        }
    } else {
        log::linef("   ℹ️  Server {} nicht im Manager - erstelle neue Instanz", id);
        using S = typename decltype(manager->Get(id))::element_type;
        srv = S::NewServer(id, "gameserver-" + id, "steamcmd");
        manager->Add(srv);
    }

    srv->SetInstallPath(installPath);
    srv->SetVServerPath(dataPath);
    srv->SetStartupCommand(startupCommand);
    srv->SetSystemUser(systemUser);
    srv->SetManager(manager.get());
    if (ports) srv->SetPorts(*ports);
    if (env) srv->SetEnvVariables(*env);
    srv->SetBindIP(bindIP);
    if (const json* gameData = object_of(payload, "game_data")) {
        if (const json* rt = object_of(*gameData, "runtime")) {
            int timeout = 0;
            if (const json* t = field(*rt, "stop_timeout_sec"); t && t->is_number()) {
                double d = std::trunc(t->get<double>());
                if (std::isfinite(d) && std::abs(d) < 2147483647.0) timeout = static_cast<int>(d);
            }
            srv->SetRuntime(text_of(*rt, "stop_mode"), text_of(*rt, "stop_command"), timeout,
                            text_of(*rt, "query_type"), text_of(*rt, "done_string"));
        }
        if (std::string image = text_of(*gameData, "docker_image"); !image.empty()) {
            srv->SetImage(image);
            log::linef("   🐳 Docker Image: {}", image);
        }
    }
    srv->SetGuildID(task.GuildID);

    // The root server's row id; cached on the fly when the cache lacks it.
    auto lookup = [&]() -> Result<int64_t> {
        auto c = db.GetDB().acquire();
        if (!c) return fail(c.error());
        try {
            SQLite::Statement q(c->db(), "SELECT id FROM rootserver_cache WHERE mysql_id = ?");
            q.bind(1, static_cast<int64_t>(rootNumber));
            if (!q.executeStep()) return fail("sql: no rows in result set", Errc::not_found);
            return q.getColumn(0).getInt64();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    int64_t rootRow = 0;
    if (auto row = lookup()) {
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
            if (auto again = lookup()) rootRow = *again;
            log::linef("   ✅ RootServer {} nachträglich gecacht (SQLite-ID: {})", rootNumber, rootRow);
        }
    }

    // The store keeps the row's crash count and last crash across this rewrite.
    if (auto st = db.SaveServerState({.RootServerID = rootRow,
                                      .ServerID = id,
                                      .SystemUser = systemUser,
                                      .Status = "starting",
                                      .InstallPath = installPath,
                                      .DataPath = dataPath,
                                      .ConfigJSON = task.PayloadJSON});
        !st)
        log::linef("⚠️  [Task {}] SaveServerState fehlgeschlagen (nicht fatal): {}", task.ID, st.error());

    send_status(cell, ctx, id, "starting");
    log::linef("   🚀 Starte Server {} mit Command: {}", id, startupCommand);
    if (auto st = srv->Start(); !st) {
        const std::string& why = st.error().text();
        if (why.find("already running") != std::string::npos || why.find("already starting") != std::string::npos) {
            log::linef("   ℹ️  Server {} läuft bereits - sende running statt crashed", id);
            (void)db.UpdateServerStatus(id, "running");
            send_status(cell, ctx, id, "running");
            return ok();
        }
        if (refused_by_power_lock(st.error())) {
            restore_status(db, id, *srv);
            return fail_wrap("server start failed", st.error());
        }
        (void)db.UpdateServerStatus(id, "crashed");
        send_event(cell, ctx, "crashed", {{"server_id", id}, {"error", why}});
        return fail_wrap("server start failed", st.error());
    }

    log::linef("   ⏳ [Task {}] Container für {} gestartet, warte auf done_string...", task.ID, id);
    Context wait = ctx.with_timeout(opts.readyTimeout);
    if (auto st = srv->WaitForReady(wait); !st) {
        bool limit = wait.done() && !ctx.done() && wait.err().is(Errc::timeout);
        if (!limit) {
            log::linef("   ⚠️  [Task {}] Server {} beendet/crashed während Start: {}", task.ID, id, st.error());
            wait.cancel();
            return ok();
        }
        log::linef("   ⚠️  [Task {}] WaitForReady Timeout für {} – sende trotzdem running", task.ID, id);
    }
    if (auto st = db.UpdateServerStatus(id, "running"); !st)
        log::linef("⚠️  [Task {}] UpdateServerStatus(running) fehlgeschlagen (nicht fatal): {}", task.ID, st.error());
    send_status(cell, ctx, id, "running");
    log::linef("✅ [Task {}] Server {} started successfully", task.ID, id);
    wait.cancel();
    return ok();
}

template <class M>
Status run_stop(const std::shared_ptr<M>& manager, database::Database& db,
                const std::shared_ptr<DashboardClientCell>& cell, const Context& ctx, const database::Task& task) {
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
    if (auto st = srv->Stop(); !st) {
        if (refused_by_power_lock(st.error())) restore_status(db, id, *srv);
        return fail_wrap("server stop failed", st.error());
    }
    if (auto st = db.UpdateServerStatus(id, "stopped"); !st) return fail_wrap("failed to update status to stopped", st.error());
    send_status(cell, ctx, id, "stopped");
    log::linef("✅ [Task {}] Server {} stopped successfully", task.ID, id);
    return ok();
}

template <class M>
Status run_restart(const std::shared_ptr<M>& manager, database::Database& db,
                   const std::shared_ptr<DashboardClientCell>& cell, const Context& ctx, const database::Task& task) {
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
    if (auto st = srv->Restart(); !st) {
        if (refused_by_power_lock(st.error())) {
            restore_status(db, id, *srv);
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
