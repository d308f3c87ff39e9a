#include "websocket/handlers_gameserver.hpp"


#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/start_await.hpp"
#include "protocol/message.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

std::string baseDirectoryOf(gs::Manager& mgr) {
    auto cfg = mgr.services().config;
    return cfg ? cfg->Filesystem.BaseDirectory : std::string();
}

}  // namespace

std::shared_ptr<gs::Server> getOrCreateServer(gs::Manager& mgr, const std::string& id, std::string_view command) {
    return mgr.GetOrCreate(id, fmt::format("ℹ️  {}: Server {} nicht im Manager – erstelle neue Instanz aus Payload",
                                           command, id))
        .server;
}

void configureServerFromPayload(gs::Manager& mgr, gs::Server& s, const json& payload, std::string_view command,
                                const events::EventSender& send) {
    s.Configure(gs::DecodeServerSpec(payload, s.ID(), command, baseDirectoryOf(mgr)), command, send);
}

void setzeSpeicherGrenze(gs::Manager& mgr, gs::Server& s, const std::string& id, const json& limits,
                         std::string_view command, const events::EventSender& send) {
    gs::setzeSpeicherGrenze(mgr.services(), s, id, gs::parseDiskGB(limits), command, send);
}

void runStartTask(const Context& ctx, gs::Server& s, const std::string& id, const events::EventSender& send,
                  std::chrono::nanoseconds readyTimeout) {
    auto status = [&](const char* st, const std::string* err = nullptr) {
        json p{{"server_id", id}, {"status", st}};
        if (err) p["error"] = *err;
        if (send) (void)send(ctx, "gameserver", "status_changed", p);
    };
    log::linef("🚀 [gameserver.start] Starte Server {}...", id);
    status("starting");
    auto run = gs::startAndAwait(ctx, s, id, {readyTimeout, "", "[gameserver.start]"}, [&] {
        log::linef("✅ [gameserver.start] Container für {} gestartet, warte auf done_string...", id);
    });
    if (!run.started) {
        log::linef("❌ [gameserver.start] Start fehlgeschlagen für {}: {}", id, run.started.error());
        status("error", &run.started.error().text());
        return;
    }
    if (run.readiness == gs::Readiness::down) return;
    status("running");
    if (run.readiness == gs::Readiness::ready) log::linef("✅ [gameserver.start] Server {} ist spielbereit (running)", id);
}

int logLines(const json& payload) {
    const json* v = json_member(payload, "lines");
    if (!v || !v->is_number()) return 500;
    double d = v->get<double>();
    if (!(d > 0)) return 500;
    if (d > 5000) return 5000;
    int n = static_cast<int>(d);
    return n < 1 ? 500 : n;
}

// --- handlers ---

events::EventSender GameserverHandlers::eventSender() {
    return [this](const Context&, const std::string& ns, const std::string& action, const json& p) {
        (void)session_.SendEvent(Context::background(), ns, action, p);
        return ok();
    };
}

std::optional<gs::ServerSpec> GameserverHandlers::readSpec(const Context& ctx, const std::string& id,
                                                           const std::string& action, const std::string& sid,
                                                           const json& payload) {
    const std::string base = mgr_ ? baseDirectoryOf(*mgr_) : std::string();
    auto vorgabe = gs::ReadServerSpec(payload, sid, action, base);
    if (!vorgabe) {
        log::linef("❌ {}: {}", action, vorgabe.error());
        session_.sendGameserverResponse(ctx, id, action, sid, false, vorgabe.error().text());
        return std::nullopt;
    }
    return std::move(*vorgabe);
}

void GameserverHandlers::start(const Context& ctx, const std::string& id, const json& payload) {
    static const std::string kAction = "gameserver.start";
    log::line("🎮 [IPC] Empfange gameserver.start Command");
    auto sid = payloadServerID(payload);
    if (!sid) {
        log::line("❌ gameserver.start: server_id fehlt");
        session_.sendGameserverResponse(ctx, id, kAction, "", false, "server_id fehlt");
        return;
    }
    auto vorgabe = readSpec(ctx, id, kAction, *sid, payload);
    if (!vorgabe) return;
    auto* mgr = mgr_;
    if (!mgr) {
        session_.sendGameserverResponse(ctx, id, kAction, *sid, false, "server manager nicht initialisiert");
        return;
    }
    events::EventSender send = eventSender();
    auto s = getOrCreateServer(*mgr, *sid, kAction);
    s->Configure(*vorgabe, kAction, send);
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
    std::string guild = json_text(payload, "guild_id");
    if (guild.empty()) {
        log::line("⚠️  guild_id fehlt im Payload, nutze Fallback: 'unknown'");
        guild = "unknown";
    }
    if (restart) {
        auto vorgabe = readSpec(ctx, id, action, *sid, payload);
        if (!vorgabe) return;
        if (auto* mgr = mgr_) getOrCreateServer(*mgr, *sid, action)->Configure(*vorgabe, action, eventSender());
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
