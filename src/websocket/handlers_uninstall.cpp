/*
 * Turns an uninstall command into a payload check on the message loop and a removal that runs as
 * background work. A payload that fails the check is answered at once and nothing is scheduled. A
 * usable one goes to the session with two callables: one does the removal and builds its reply,
 * the other builds the reply for work that is turned away.
 */
#include "websocket/handlers_uninstall.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "gameserver/manager.hpp"
#include "manager/port_manager.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/payload.hpp"

namespace korvane::websocket {

using json = nlohmann::json;

namespace {

constexpr const char* action = "gameserver.uninstall";

// A non-empty error decides the outcome, and log_line is filled together with it; guild_id keeps
// its default when the payload names none.
struct UninstallRequest {
    std::string server_id;
    std::string guild_id = "unknown";
    std::string error;  // the refusal, empty when the payload is usable
    std::string log_line;
};

UninstallRequest decode(const json& payload) {
    UninstallRequest r;
    auto sid = text_field(payload, "server_id");
    if (!sid || !is_plain_name(*sid)) {
        r.error = "server_id fehlt";
        r.log_line = "❌ server_id fehlt oder ungültig im Payload";
        return r;
    }
    // Stored before the remaining checks, so that a refusal for a later field still names the
    // server.
    r.server_id = *sid;
    auto rs = payload.find("rootserver_id");
    // Only the presence of a number counts, its value is not kept: 7 passes, the text "7" is
    // refused.
    if (rs == payload.end() || !rs->is_number()) {
        r.error = "rootserver_id fehlt";
        r.log_line = "❌ rootserver_id fehlt oder ungültig im Payload";
        return r;
    }
    if (!text_field(payload, "addon_slug")) {
        r.error = "addon_slug fehlt";
        r.log_line = "❌ addon_slug fehlt oder ungültig im Payload";
        return r;
    }
    if (auto g = text_field(payload, "guild_id")) r.guild_id = *g;
    return r;
}

}  // namespace

void UninstallHandlers::Register(Router& r) { r.Add("gameserver.uninstall", this, &UninstallHandlers::uninstall); }

Reply UninstallHandlers::uninstall(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    log::line("🗑️  [IPC] Empfange gameserver.uninstall Command");
    auto req = decode(payload);
    if (!req.error.empty()) {
        log::line(req.log_line);
        return Reply::Gameserver(action, req.server_id, false, req.error);
    }
    // The server's folder is a tree of the tenant's size: removed off the message loop.
    auto refuse = [server = req.server_id](std::string why) {
        return Reply::Gameserver(action, server, false, std::move(why));
    };
    // Both callables hold copies, since cmd and the locals here may be gone when the work runs.
    return session_.RunTreeRemoval(cmd.id, action, req.server_id,
                                   [this, req](const Context& bg) { return run(bg, req.server_id, req.guild_id); },
                                   refuse);
}

Reply UninstallHandlers::run(const Context& ctx, const std::string& serverID, const std::string& guildID) {
    Status st = gameserver::UninstallGameserver(manager_, ctx, serverID, opts_);
    if (!st) {
        log::linef("❌ Deinstallation fehlgeschlagen: {}", st.error());
        // After a failed removal the state row is still dropped if a cleaner is set. Its result is
        // only logged; the reply carries the removal's error either way.
        if (auto cleaner = manager_.services().store.cleaner) {
            if (auto c = cleaner->DeleteServerState(serverID); c)
                log::linef("✅ [IPC] SQLite-Eintrag für {} nach Fehler bereinigt", serverID);
            else
                log::linef("⚠️  [IPC] SQLite-Cleanup nach Fehler fehlgeschlagen für {}: {}", serverID, c.error());
        }
        return Reply::Gameserver(action, serverID, false, st.error().text());
    }
    // Reached only after a successful removal. A failed release is logged and the reply still
    // reports success.
    if (ports_) {
        if (auto p = ports_->ReleasePortsByServer(guildID, serverID); p)
            log::linef("✅ Ports für Server {} freigegeben", serverID);
        else
            log::linef("⚠️  Port-Freigabe fehlgeschlagen für Server {}: {}", serverID, p.error());
    }
    log::linef("✅ Gameserver {} erfolgreich deinstalliert", serverID);
    return Reply::Gameserver(action, serverID, true, "");
}

}  // namespace korvane::websocket
