// "gameserver.cleanup_orphaned": removes legacy per-server systemd units of
// servers the dashboard no longer knows.
#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_int.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/orphans.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_orphans.hpp"

namespace korvane::websocket {

namespace {

using nlohmann::json;

// A text as a decimal integer from its start: leading blanks and one sign
// allowed, reading stops at the first non-digit. Nothing when no digit came.
std::vector<std::int64_t> gueltigeIDs(const json& liste) {
    std::vector<std::int64_t> ids;
    for (const json& e : liste) {
        auto n = json_integer(e, IntText::leading);
        if (!n) continue;
        // A text must name a positive id within range; numbers are clamped.
        if (e.is_string() && (n->clamped || n->value <= 0)) continue;
        ids.push_back(n->value);
    }
    return ids;
}

}  // namespace

Reply OrphanHandlers::cleanupOrphaned(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    log::line("🧹 Starte Orphaned Server Cleanup...");
    auto it = payload.is_object() ? payload.find("valid_mysql_ids") : payload.end();
    if (!payload.is_object() || it == payload.end() || !it->is_array()) {
        log::line("❌ cleanup_orphaned: valid_mysql_ids fehlt oder ungültiges Format");
        return Reply::Response("gameserver.cleanup_orphaned", "", false, "valid_mysql_ids fehlt");
    }
    const std::vector<std::int64_t> ids = gueltigeIDs(*it);
    auto rf = payload.find("remove_files");
    const bool removeFiles = rf != payload.end() && rf->is_boolean() && rf->get<bool>();
    log::linef("🧹 Cleanup-Parameter: {} gültige MySQL-IDs, remove_files={}", ids.size(), removeFiles);

    gameserver::OrphanCleanupResult r = manager_.CleanupOrphanedServers(ids, removeFiles);
    log::linef("✅ Cleanup abgeschlossen: {}", r.Text());

    return Reply::Flat("response", {{"success", true}, {"data", r.ToJson()}}, Reply::Stamp::now,
                       {"❌ Fehler beim Senden der Cleanup-Response", ""});
}

void OrphanHandlers::Register(Router& r) {
    r.Add("gameserver.cleanup_orphaned", this, &OrphanHandlers::cleanupOrphaned);
}

}  // namespace korvane::websocket
