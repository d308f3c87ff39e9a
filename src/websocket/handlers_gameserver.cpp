#include "websocket/handlers_gameserver.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/services.hpp"
#include "pkgspec/paket.hpp"
#include "protocol/message.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kNanoPerPercent = 10000000;  // 1,000,000,000 / 100
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

const json* field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A non-empty text value, else nothing.
std::optional<std::string> nonEmptyText(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    auto s = v->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

const json* objectField(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    return v && v->is_object() ? v : nullptr;
}

// A whole number of a limit value, or nothing when it has no whole-number
// form (then the limit reads as 0). Doubles are truncated toward zero; values
// outside the 64-bit range are reported as such rather than converted.
struct Whole {
    bool present = false;
    bool outOfRange = false;
    std::int64_t value = 0;
};

Whole wholeOf(const json* v, bool acceptText) {
    Whole w;
    if (!v) return w;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        w.present = true;
        w.value = v->get<std::int64_t>();
    } else if (v->is_number_unsigned()) {
        w.present = true;
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMaxInt64)) w.outOfRange = true;
        else w.value = static_cast<std::int64_t>(u);
    } else if (v->is_number_float()) {
        double d = std::trunc(v->get<double>());
        w.present = true;
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) w.outOfRange = true;
        else w.value = static_cast<std::int64_t>(d);
    } else if (acceptText && v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc::result_out_of_range) {
            w.present = true;
            w.outOfRange = true;
        } else if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
            w.present = true;
            w.value = n;
        }
    }
    return w;
}

Status checkLimit(const json& limits, std::string_view key, bool acceptText, std::int64_t max) {
    auto w = wholeOf(field(limits, key), acceptText);
    if (!w.present) return ok();
    if (w.outOfRange || w.value < 0 || w.value > max)
        return failf("resource_limits.{} ungültig: {} (erlaubt: 0 bis {})", key, value_text(*field(limits, key)), max);
    return ok();
}


}  // namespace

std::optional<std::string> payloadServerID(const json& payload) {
    const json* v = field(payload, "server_id");
    if (!v) return std::nullopt;
    auto id = id_text(*v);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

Status checkResourceLimits(const json& payload) {
    const json* limits = objectField(payload, "resource_limits");
    if (!limits) return ok();
    if (auto r = checkLimit(*limits, "ram_mb", true, kMaxInt64 / kMiB); !r) return r;
    if (auto r = checkLimit(*limits, "cpu_percent", true, kMaxInt64 / kNanoPerPercent); !r) return r;
    if (auto r = checkLimit(*limits, "disk_gb", false, kMaxInt64 / kGiB); !r) return r;
    return ok();
}

ResourceLimits parseResourceLimits(const json& limits) {
    ResourceLimits out;
    auto ram = wholeOf(field(limits, "ram_mb"), true);
    auto cpu = wholeOf(field(limits, "cpu_percent"), true);
    if (!ram.outOfRange && ram.value >= 1 && ram.value <= kMaxInt64 / kMiB) out.memoryBytes = ram.value * kMiB;
    if (!cpu.outOfRange && cpu.value >= 1 && cpu.value <= kMaxInt64 / kNanoPerPercent)
        out.nanoCPUs = cpu.value * kNanoPerPercent;
    return out;
}

std::int64_t parseDiskGB(const json& limits) {
    auto w = wholeOf(field(limits, "disk_gb"), false);
    if (w.outOfRange || w.value > kMaxInt64 / kGiB) return 0;
    return w.value;
}

std::shared_ptr<gs::Server> getOrCreateServer(gs::Manager& mgr, const std::string& id, std::string_view command) {
    if (auto s = mgr.Get(id)) return s;
    log::linef("ℹ️  {}: Server {} nicht im Manager – erstelle neue Instanz aus Payload", command, id);
    auto s = gs::Server::NewServer(id, "gameserver-" + id, "docker");
    s->SetManager(&mgr);
    mgr.Add(s);
    return s;
}

void meldeQuotaLage(const EventSender& send, const std::string& id, std::int64_t diskGB, bool erzwungen,
                    const std::string& grund) {
    if (!send) return;
    send("gameserver", "quota_status",
         json{{"server_id", id}, {"disk_gb", diskGB}, {"erzwungen", erzwungen}, {"grund", grund}});
}

void setzeSpeicherGrenze(gs::Manager& mgr, gs::Server& s, const std::string& id, const json& limits,
                         std::string_view command, const EventSender& send) {
    const std::string installPath = s.GetInstallPath();
    if (installPath.empty()) return;
    const std::int64_t diskGB = parseDiskGB(limits);
    // Without the quota service there is nothing that could set a limit.
    auto quotas = mgr.GetProjectQuotas();
    if (!quotas) return;
    auto pid = quotas->ProjektIDAus(id);
    if (!pid) {
        log::linef("⚠️  {}: Server {} bekommt keine Platzgrenze: {}", command, id, pid.error());
        return;
    }
    auto check = quotas->PruefeProjektQuota(installPath);
    if (!check.Moeglich) {
        log::linef("⚠️  {}: Platzgrenze fuer Server {} nicht durchsetzbar — {} {}", command, id, check.Problem,
                   check.Abhilfe);
        meldeQuotaLage(send, id, diskGB, false, check.Problem + " " + check.Abhilfe);
        return;
    }
    if (auto r = quotas->SetzeProjektQuota(installPath, *pid, diskGB * kGiB); !r) {
        log::linef("❌ {}: Platzgrenze fuer Server {} fehlgeschlagen: {}", command, id, r.error());
        meldeQuotaLage(send, id, diskGB, false, r.error().text());
        return;
    }
    if (diskGB < 1)
        log::linef("💾 {}: Server {} ohne Platzgrenze (Grenze aufgehoben)", command, id);
    else
        log::linef("💾 {}: Server {} auf {} GiB begrenzt (Projekt-Quota {} auf {})", command, id, diskGB, *pid,
                   check.Dateisystem);
    meldeQuotaLage(send, id, diskGB, true, "");
}

void configureServerFromPayload(gs::Manager& mgr, gs::Server& s, const json& payload, std::string_view command,
                                const EventSender& send) {
    const std::string id = s.ID();

    if (auto v = nonEmptyText(payload, "install_path")) {
        s.SetInstallPath(*v);
        std::string dataPath;
        if (auto cfg = mgr.GetConfig())
            dataPath = (std::filesystem::path(cfg->Filesystem.BaseDirectory) / id).string();
        s.SetVServerPath(dataPath);
    }
    if (auto v = nonEmptyText(payload, "startup_command")) s.SetStartupCommand(*v);
    if (auto v = nonEmptyText(payload, "system_user")) s.SetSystemUser(*v);
    if (auto v = nonEmptyText(payload, "guild_id")) s.SetGuildID(*v);
    if (const json* v = objectField(payload, "ports")) s.SetPorts(*v);
    if (const json* v = objectField(payload, "env_variables")) s.SetEnvVariables(*v);

    if (const json* pkg = field(payload, "package"); pkg && !pkg->is_null()) {
        std::string doc;
        bool encoded = true;
        try {
            doc = pkg->dump();
        } catch (const std::exception& e) {
            encoded = false;
            log::linef("⚠️  {}: Server {}: Paket nicht lesbar ({}) — der alte Weg bleibt", command, id, e.what());
        }
        if (encoded) {
            auto parsed = pkgspec::Deute(doc);
            if (!parsed) {
                log::linef("⚠️  {}: Server {}: Paket abgewiesen ({}) — der alte Weg bleibt", command, id,
                           parsed.error());
            } else {
                auto p = std::make_shared<const pkgspec::Paket>(std::move(*parsed));
                log::linef("📦 {}: Server {}: Paket {} {} übernommen", command, id, p->identity.slug,
                           p->identity.version);
                s.SetPaket(std::move(p));
            }
        }
    }

    if (const json* v = objectField(payload, "settings")) {
        std::map<std::string, std::string> table;
        for (auto it = v->begin(); it != v->end(); ++it) table[it.key()] = value_text(it.value());
        s.SetEinstellungen(std::move(table));
    }

    if (const json* limits = objectField(payload, "resource_limits")) {
        auto l = parseResourceLimits(*limits);
        s.SetResourceLimits(l.memoryBytes, l.nanoCPUs);
        if (l.memoryBytes > 0 || l.nanoCPUs > 0)
            log::linef("📊 {}: Server {} begrenzt auf {} MiB RAM / {:.2f} CPU-Kerne", command, id,
                       l.memoryBytes / kMiB, static_cast<double>(l.nanoCPUs) / 1e9);
        else
            log::linef("📊 {}: Server {} ohne Ressourcen-Limit (keine Werte gebucht)", command, id);
        setzeSpeicherGrenze(mgr, s, id, *limits, command, send);
    }

    if (const json* gd = objectField(payload, "game_data")) {
        if (auto v = nonEmptyText(*gd, "docker_image")) s.SetImage(*v);
        if (const json* rt = objectField(*gd, "runtime")) {
            auto text = [&](const char* k) {
                const json* f = field(*rt, k);
                return f && f->is_string() ? f->get<std::string>() : std::string();
            };
            int timeout = 0;
            if (const json* f = field(*rt, "stop_timeout_sec"); f && f->is_number()) {
                auto w = wholeOf(f, false);
                // A value beyond an int is no usable time-out: the default applies.
                if (!w.outOfRange && w.value >= std::numeric_limits<int>::min() &&
                    w.value <= std::numeric_limits<int>::max())
                    timeout = static_cast<int>(w.value);
            }
            s.SetRuntime(text("stop_mode"), text("stop_command"), timeout, "", text("done_string"));
        }
        if (const json* cfg = objectField(*gd, "config")) {
            if (const json* files = objectField(*cfg, "files"); files && !files->empty()) {
                s.SetConfigFiles(*files);
                log::linef("🔧 [{}] {} Config-Dateien für Patching geladen", command, files->size());
            }
        }
        if (auto v = nonEmptyText(*gd, "platform")) {
            log::linef("🪟 [{}] Platform: {}", command, *v);
            s.SetPlatform(*v);
        }
    }

    if (auto v = nonEmptyText(payload, "bind_ip")) {
        log::linef("🌐 [{}] bind_ip aus Payload gesetzt: {} → Server {}", command, *v, id);
        s.SetBindIP(*v);
    }

    if (auto services = mgr.GetInstallServices()) services->applyAutoUpdatePayload(s, payload);
}

void runStartTask(const Context& ctx, gs::Server& s, const std::string& id, const EventSender& send,
                  std::chrono::nanoseconds readyTimeout) {
    auto status = [&](const char* st, const std::string* err = nullptr) {
        json p{{"server_id", id}, {"status", st}};
        if (err) p["error"] = *err;
        if (send) send("gameserver", "status_changed", p);
    };
    log::linef("🚀 [gameserver.start] Starte Server {}...", id);
    status("starting");
    if (auto r = s.Start(); !r) {
        log::linef("❌ [gameserver.start] Start fehlgeschlagen für {}: {}", id, r.error());
        status("error", &r.error().text());
        return;
    }
    log::linef("✅ [gameserver.start] Container für {} gestartet, warte auf done_string...", id);
    auto wctx = ctx.with_timeout(readyTimeout);
    auto ready = s.WaitForReady(wctx);
    wctx.cancel();
    if (ready) {
        status("running");
        log::linef("✅ [gameserver.start] Server {} ist spielbereit (running)", id);
        return;
    }
    const auto st = s.State();
    const bool down = st == gs::StateCrashed || st == gs::StateOffline;
    // A timed-out wait of a server that has meanwhile gone down (its end was
    // published before the wait listened) must not be reported as running.
    if (ready.error().is(Errc::timeout) && !ctx.done() && !down) {
        log::linef("⚠️  [gameserver.start] WaitForReady Timeout für {} – sende trotzdem running", id);
        status("running");
        return;
    }
    log::linef("⚠️  [gameserver.start] Server {} beendet/crashed während Start: {}", id, ready.error());
}

int logLines(const json& payload) {
    const json* v = field(payload, "lines");
    if (!v || !v->is_number()) return 500;
    double d = v->get<double>();
    if (!(d > 0)) return 500;
    if (d > 5000) return 5000;
    int n = static_cast<int>(d);
    return n < 1 ? 500 : n;
}

// --- handlers ---

void GameserverHandlers::start(const Context& ctx, const std::string& id, const json& payload) {
    static constexpr const char* kAction = "gameserver.start";
    log::line("🎮 [IPC] Empfange gameserver.start Command");
    auto sid = payloadServerID(payload);
    if (!sid) {
        log::line("❌ gameserver.start: server_id fehlt");
        session_.sendGameserverResponse(ctx, id, kAction, "", false, "server_id fehlt");
        return;
    }
    // The id becomes a folder and a container name; the limits are multiplied.
    if (auto c = gs::CheckServerID(*sid); !c) {
        log::linef("❌ gameserver.start: {}", c.error());
        session_.sendGameserverResponse(ctx, id, kAction, *sid, false, c.error().text());
        return;
    }
    if (auto c = checkResourceLimits(payload); !c) {
        log::linef("❌ gameserver.start: {}", c.error());
        session_.sendGameserverResponse(ctx, id, kAction, *sid, false, c.error().text());
        return;
    }
    auto* mgr = mgr_;
    if (!mgr) {
        session_.sendGameserverResponse(ctx, id, kAction, *sid, false, "server manager nicht initialisiert");
        return;
    }
    EventSender send = [this](const std::string& ns, const std::string& action, const json& p) {
        (void)session_.SendEvent(Context::background(), ns, action, p);
    };
    auto s = getOrCreateServer(*mgr, *sid, kAction);
    configureServerFromPayload(*mgr, *s, payload, kAction, send);
    session_.sendGameserverResponse(ctx, id, kAction, *sid, true, "");
    session_.RunBackground([s, sid = *sid, send](const Context& bctx) { runStartTask(bctx, *s, sid, send); });
}

// The shared steps of the stop and restart commands.
void GameserverHandlers::queueServerTask(const Context& ctx, const std::string& id, const json& payload, bool restart) {
    const std::string action = restart ? "gameserver.restart" : "gameserver.stop";
    log::line(restart ? "🔄 [IPC] Empfange gameserver.restart Command" : "🛑 [IPC] Empfange gameserver.stop Command");
    auto sid = payloadServerID(payload);
    if (!sid) {
        log::linef("❌ {}: server_id fehlt", action);
        session_.sendGameserverResponse(ctx, id, action, "", false, "server_id fehlt");
        return;
    }
    std::string guild = protocol::string_field(payload, "guild_id");
    if (guild.empty()) {
        log::line("⚠️  guild_id fehlt im Payload, nutze Fallback: 'unknown'");
        guild = "unknown";
    }
    if (restart) {
        if (auto chk = gs::CheckServerID(*sid); !chk) {
            log::linef("❌ {}: {}", action, chk.error());
            session_.sendGameserverResponse(ctx, id, action, *sid, false, chk.error().text());
            return;
        }
        if (auto chk = checkResourceLimits(payload); !chk) {
            log::linef("❌ {}: {}", action, chk.error());
            session_.sendGameserverResponse(ctx, id, action, *sid, false, chk.error().text());
            return;
        }
        if (auto* mgr = mgr_) {
            EventSender send = [this](const std::string& ns, const std::string& act, const json& p) {
                (void)session_.SendEvent(Context::background(), ns, act, p);
            };
            auto s = getOrCreateServer(*mgr, *sid, action);
            configureServerFromPayload(*mgr, *s, payload, action, send);
        }
        log::linef("🔄 Gameserver-Restart wird in Task-Queue eingereiht: {} (Guild: {})", *sid, guild);
    } else {
        log::linef("⏹️  Gameserver-Stop wird in Task-Queue eingereiht: {} (Guild: {})", *sid, guild);
    }

    std::string text;
    try {
        text = payload.dump();
    } catch (const std::exception& e) {
        log::linef("❌ Fehler beim Serialisieren des Payloads: {}", e.what());
        session_.sendGameserverResponse(ctx, id, action, *sid, false, "Payload-Serialisierung fehlgeschlagen");
        return;
    }
    auto* db = db_;
    if (!db) {
        log::line("❌ Fehler beim Einreihen der Task: store nicht verfügbar");
        session_.sendGameserverResponse(ctx, id, action, *sid, false, "store nicht verfügbar");
        return;
    }
    auto task = db->EnqueueTask(restart ? "server_restart" : "server_stop", *sid, guild, json(text), 5);
    if (!task) {
        log::linef("❌ Fehler beim Einreihen der Task: {}", task.error());
        session_.sendGameserverResponse(ctx, id, action, *sid, false, task.error().text());
        return;
    }
    log::linef("✅ Task {} erstellt für Server {} - Status: queued", *task, *sid);
    session_.sendGameserverTaskResponse(ctx, id, action, *sid, *task, "queued", "Task erfolgreich erstellt");
}

void GameserverHandlers::stop(const Context& ctx, const std::string& id, const json& payload) {
    queueServerTask(ctx, id, payload, false);
}

void GameserverHandlers::restart(const Context& ctx, const std::string& id, const json& payload) {
    queueServerTask(ctx, id, payload, true);
}

void GameserverHandlers::logs(const Context& ctx, const std::string& id, const json& payload) {
    static constexpr const char* kAction = "gameserver.logs";
    auto sid = payloadServerID(payload);
    if (!sid) {
        session_.sendCommandResponseWithData(ctx, id, kAction, "", false, "server_id fehlt");
        return;
    }
    const int lines = logLines(payload);
    auto lctx = ctx.with_timeout(std::chrono::seconds(30));
    Result<std::vector<std::string>> got = failf("kein Container für Server {} gefunden", *sid);
    if (auto* mgr = mgr_) got = mgr->GetServerLogs(lctx, *sid, lines);
    lctx.cancel();
    if (!got) {
        log::linef("⚠️  [gameserver.logs] Fehler für {}: {}", *sid, got.error());
        session_.sendCommandResponseWithData(ctx, id, kAction, *sid, false, got.error().text());
        return;
    }
    json frame{{"type", "command_response"},
               {"id", id},
               {"payload",
                {{"action", kAction},
                 {"server_id", *sid},
                 {"success", true},
                 {"lines", *got},
                 {"count", static_cast<std::int64_t>(got->size())}}}};
    if (auto w = session_.WriteFrame(ctx, frame); !w) log::linef("❌ [gameserver.logs] Response-Send fehlgeschlagen: {}", w.error());
}

void GameserverHandlers::Register(Router& r) {
    r.Add("gameserver.start", this, &GameserverHandlers::start);
    r.Add("gameserver.stop", this, &GameserverHandlers::stop);
    r.Add("gameserver.restart", this, &GameserverHandlers::restart);
    r.Add("gameserver.logs", this, &GameserverHandlers::logs);
}

}  // namespace korvane::websocket
