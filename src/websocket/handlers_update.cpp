/*
 * Checks an update command, answers it, and then runs the game update as background work that
 * reports through events. Refusals for a missing id or a held server go out as the reply itself.
 * Once the work is accepted the reply says success, so a later failure is told by a "failed" event
 * instead. The work applies the time limit, calls runGameUpdate and sends one closing event,
 * completed or failed.
 */
#include "websocket/handlers_update.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/update.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using json = nlohmann::json;

void UpdateHandlers::Register(Router& r) { r.Add("gameserver.update", this, &UpdateHandlers::update); }

Reply UpdateHandlers::update(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.update";
    const auto sid = gameserver::payloadServerID(payload);
    if (!sid) return Reply::Gameserver(action, "", false, "server_id fehlt");
    const std::string serverID = *sid;
    // A server the manager holds as running is refused at once; the update
    // asks the engine again under its mark.
    if (auto r = gameserver::refuseWhileHeld(manager_, serverID, "aktualisieren"); !r) {
        log::linef("❌ [gameserver.update] {}", r.error());
        return Reply::Gameserver(action, serverID, false, r.error().text());
    }
    // The one failure report of an update, also for one that waited and
    // never ran (shutdown).
    auto failed = [this, serverID](const std::string& why) {
        // Sent on the background context, because the work's own context may be cancelled or timed
        // out by the time a failure is reported.
        log::linef("❌ [gameserver.update] Fehlgeschlagen für {}: {}", serverID, why);
        (void)session_.SendEvent(Context::background(), "install", "failed",
                                 json{{"server_id", serverID}, {"error", why}, {"kind", "update"}});
    };
    auto work = [this, serverID, payload, failed](const Context& bg) {
        // The limit counts from here, when the work starts, so time spent waiting for a slot does
        // not use it up.
        auto uctx = bg.with_timeout(limit_);
        Status st = runGameUpdate(uctx, serverID, payload);
        uctx.cancel();
        if (!st) return failed(st.error().text());
        (void)session_.SendEvent(bg, "install", "completed", json{{"server_id", serverID}, {"kind", "update"}});
    };
    // The update's first event comes after the reply.
    return session_.RunAfterReply(
        background::kGameUpdates, cmd.id, action, serverID, Reply::Gameserver(action, serverID, true, ""),
        std::move(work),
        [serverID](std::string why) { return Reply::Gameserver(action, serverID, false, std::move(why)); },
        std::move(failed));
}

// A request without a Steam app id, or without install services, returns an error before the
// "status" event, so the caller's "failed" event is the only one sent for it.
Status UpdateHandlers::runGameUpdate(const Context& ctx, const std::string& serverID, const json& payload) {
    auto req = gameserver::updateRequestFromPayload(serverID, payload);
    if (req.steam_app_id.empty()) return fail("steam_app_id fehlt – Update nur für SteamCMD-Server möglich");
    auto services = manager_.services().installServices;
    if (!services) return fail("installationsdienste nicht verfügbar");
    log::linef("🔄 [gameserver.update] Starte Spiel-Update für {} (AppID {})", serverID, req.steam_app_id);
    (void)session_.SendEvent(ctx, "install", "status",
                             json{{"server_id", serverID},
                                  {"phase", "updating_game"},
                                  {"message", "Spieldateien werden aktualisiert..."},
                                  {"kind", "update"}});
    // Output events are sent without the task's time limit.
    const Context events = Context::background();
    // The output callback borrows locals of this function and must not be called after it returns.
    // req is given away here, so the log line above has to read its app id first.
    return services->UpdateGameserverViaDocker(
        ctx,
        [&](std::string_view line) {
            (void)session_.SendEvent(events, "install", "output",
                                     json{{"server_id", serverID}, {"line", std::string(line)}, {"kind", "update"}});
        },
        std::move(req));
}

}  // namespace korvane::websocket
