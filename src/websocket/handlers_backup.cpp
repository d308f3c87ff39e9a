/*
 * Carries out the backup, restore and delete commands for a server's backup archives. Each command
 * method first has the payload checked by accept, which hands back either the two names or a
 * finished refusal. Backup and restore then go to the session's background work under the same
 * key, and their task produces the final reply; delete runs inside the handler and answers
 * directly. The tasks hold a plain pointer to the handler object, so it must outlive them and the
 * router it is registered with.
 */
#include "websocket/handlers_backup.hpp"

#include "common/log.hpp"
#include "gameserver/backup.hpp"
#include "gameserver/manager.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/payload.hpp"

namespace korvane::websocket {

using json = nlohmann::json;

namespace {

// Absent keys become empty strings, so a refusal can still carry the server id if that one
// arrived. With both keys absent, missing is "server_id"; with only the server id present, it is
// "backup_name".
BackupRequest decode(const json& payload) {
    BackupRequest r;
    auto sid = text_field(payload, "server_id");
    auto name = text_field(payload, "backup_name");
    r.server_id = sid.value_or("");
    r.backup_name = name.value_or("");
    if (!sid) r.missing = "server_id";
    else if (!name) r.missing = "backup_name";
    return r;
}

}  // namespace

json namedEntries(const std::vector<std::string>& entries) {
    // The reply names the first ones; the log names every one.
    constexpr std::size_t kMaxNamed = 100;
    // Made an array explicitly, so that an empty list becomes [] and not null. Given 250 entries,
    // the first 100 are copied in their order.
    json out = json::array();
    for (std::size_t i = 0; i < entries.size() && i < kMaxNamed; ++i) out.push_back(entries[i]);
    return out;
}

// The request of a backup command, or the answer that a name is missing.
std::expected<BackupRequest, Reply> BackupHandlers::accept(const std::string& action, const json& payload) {
    auto req = decode(payload);
    if (req.missing.empty()) return req;
    log::linef("❌ {}: {} fehlt", action, req.missing);
    return std::unexpected(Reply::Gameserver(action, req.server_id, false, req.missing + " fehlt"));
}

void BackupHandlers::Register(Router& r) {
    r.Add("gameserver.backup", this, &BackupHandlers::backup);
    r.Add("gameserver.restore", this, &BackupHandlers::restore);
    r.Add("gameserver.backup_delete", this, &BackupHandlers::remove);
}

// The action string is static, so the task can use it without capturing it after this method has
// returned.
Reply BackupHandlers::backup(const Context&, const Command& cmd) {
    static const std::string action = "gameserver.backup";
    log::line("📦 [IPC] Empfange gameserver.backup Command");
    auto got = accept(action, cmd.payload);
    if (!got) return std::move(got.error());
    const BackupRequest& req = *got;
    // req refers to the local result of accept; capturing it by value gives the task its own copy,
    // which the later run needs.
    return session_.RunBackground(background::kBackups, cmd.id, action, req.server_id, [this, req](const Context& bg) {
        auto res = gameserver::BackupGameserver(manager_, bg, req.server_id, req.backup_name);
        if (!res) {
            log::linef("❌ [Backup] Backup fehlgeschlagen für Server {}: {}", req.server_id, res.error());
            return Reply::Response(action, req.server_id, false, res.error().text());
        }
        log::linef("✅ [Backup] Backup erfolgreich: {} ({} Bytes)", res->FilePath, res->SizeBytes);
        json data{{"backup_name", res->BackupName}, {"size_bytes", res->SizeBytes}, {"duration", res->Duration}};
        // Left-out entries don't make the backup a failure: the reply stays a success and has the
        // "skipped" key only when there are some.
        if (!res->Skipped.empty()) data["skipped"] = namedEntries(res->Skipped);
        return Reply::Response(action, req.server_id, true, "", data);
    });
}

// Follows the same path as backup, under the same background key, but the success reply only
// echoes the archive's name.
Reply BackupHandlers::restore(const Context&, const Command& cmd) {
    static const std::string action = "gameserver.restore";
    log::line("🔄 [IPC] Empfange gameserver.restore Command");
    auto got = accept(action, cmd.payload);
    if (!got) return std::move(got.error());
    const BackupRequest& req = *got;
    return session_.RunBackground(background::kBackups, cmd.id, action, req.server_id, [this, req](const Context& bg) {
        Status st = gameserver::RestoreGameserver(manager_, bg, req.server_id, req.backup_name);
        if (!st) {
            log::linef("❌ [Restore] Restore fehlgeschlagen für Server {}: {}", req.server_id, st.error());
            return Reply::Response(action, req.server_id, false, st.error().text());
        }
        log::linef("✅ [Restore] Restore erfolgreich für Server {} (Backup: {})", req.server_id, req.backup_name);
        return Reply::Response(action, req.server_id, true, "", json{{"backup_name", req.backup_name}});
    });
}

Reply BackupHandlers::remove(const Context&, const Command& cmd) {
    static const std::string action = "gameserver.backup_delete";
    log::line("🗑️  [IPC] Empfange gameserver.backup_delete Command");
    auto got = accept(action, cmd.payload);
    if (!got) return std::move(got.error());
    const BackupRequest& req = *got;
    // Called without a context and on the caller's thread, so the handler returns only once the
    // deletion has ended.
    Status st = gameserver::DeleteBackupArchive(manager_, req.server_id, req.backup_name);
    if (!st) {
        log::linef("❌ [Backup] Loeschen fehlgeschlagen fuer Server {} ({}): {}", req.server_id, req.backup_name,
                   st.error());
        return Reply::Gameserver(action, req.server_id, false, st.error().text());
    }
    return Reply::Gameserver(action, req.server_id, true, "");
}

}  // namespace korvane::websocket
