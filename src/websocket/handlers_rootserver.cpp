// The root-server commands: "virtual.create", "virtual.delete" and
// "rootserver.delete_user".
#include "websocket/handlers_rootserver.hpp"

#include "common/log.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "rootserver/commands.hpp"
#include "gameserver/docker/volume.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

void RootserverHandlers::Register(Router& r) {
    r.Add("virtual.create", this, &RootserverHandlers::virtualCreate);
    r.Add("virtual.delete", this, &RootserverHandlers::virtualDelete);
    r.Add("rootserver.delete_user", this, &RootserverHandlers::deleteUser);
}

// Creates the server's folder and then records the server in the local cache. Only the folder
// decides success: once it exists, a cache failure is logged as a warning and the reply still
// carries the path.
Reply RootserverHandlers::virtualCreate(const Context&, const Command& cmd) {
    const nlohmann::json& payload = cmd.payload;
    constexpr const char* action = "virtual.create";
    // Declared outside the try block so that the exception reply can name the folder. It is still
    // empty if parsing the payload itself threw.
    std::string folder;
    try {
        log::line("📦 [IPC] Empfange virtual.create Command");
        auto req = rootserver::VirtualCreateRequest::from_json(payload);
        folder = req.FolderID;
        if (folder.empty()) {
            log::line("❌ virtual.create: daemon_id fehlt");
            return Reply::Virtual(action, "", false, "daemon_id fehlt", "");
        }
        log::linef("📦 [VirtualServer] Erstelle Verzeichnis für Server: {} (RootServer-ID: {})", req.ServerName,
                   req.RootserverID);
        // Validation and creation share one result, so a single check below covers both. The
        // validation must come first: a refused id returns from the lambda before any folder is
        // created.
        auto path = [&]() -> Result<std::string> {
            if (auto st = rootserver::ValidateFolderID(folder, fs_); !st) return fail(st.error());
            return volumes_.CreateServerVolume(folder);
        }();
        if (!path) {
            log::linef("❌ virtual.create fehlgeschlagen: {}", path.error());
            return Reply::Virtual(action, folder, false, path.error().text(), "");
        }
        // The base directory comes from the daemon's own configuration, the other identifying
        // values from the request. The status is set to "online" without any probe.
        database::RootServerCache row;
        row.GuildID = req.GuildID;
        row.MySQLID = req.RootserverID;
        row.SystemUser = req.SystemUser();
        row.BaseDirectory = fs_.BaseDirectory;
        row.Status = "online";
        // A missing database is turned into an ordinary error status, so it takes the same warning
        // path as a failed insert.
        Status cached = db_ ? db_->CacheRootServer(row) : Status(fail("store not available"));
        if (!cached)
            log::linef("⚠️  Warnung: rootserver_cache Insert fehlgeschlagen: {}", cached.error());
        else
            log::linef("💾 RootServer {} in lokale DB gespeichert (Guild: {}, User: {})", req.RootserverID, req.GuildID,
                       req.Username);
        log::linef("✅ Virtual Server erstellt: {} (Path: {})", folder, *path);
        return Reply::Virtual(action, folder, true, "", *path);
    } catch (const std::exception& e) {
        log::linef("❌ virtual.create fehlgeschlagen: {}", e.what());
        return Reply::Virtual(action, folder, false, e.what(), "");
    }
}

// Does the cheap checks at once and leaves the removal to a background job. Failures found here
// are returned directly; after that the outcome comes from removeVolume, or from the second
// callback, which wraps a given reason in a failed reply of the same shape.
Reply RootserverHandlers::virtualDelete(const Context&, const Command& cmd) {
    const nlohmann::json& payload = cmd.payload;
    constexpr const char* action = "virtual.delete";
    std::string folder;
    try {
        log::line("🗑️  [IPC] Empfange virtual.delete Command");
        auto req = rootserver::VirtualDeleteRequest::from_json(payload);
        folder = req.FolderID;
        if (folder.empty()) {
            log::line("❌ virtual.delete: daemon_id fehlt");
            return Reply::Virtual(action, "", false, "daemon_id fehlt", "");
        }
        log::linef("🗑️  [VirtualServer] Lösche Virtual Server: {} (RootServer-ID: {})", folder, req.RootserverID);
        // This check has to pass before the removal is scheduled, because removeVolume deletes the
        // folder without checking the id again. The callbacks below capture the request and the
        // folder by value, since these locals end with this call while the job may still be
        // waiting.
        if (Status st = rootserver::ValidateFolderID(folder, fs_); !st) {
            log::linef("❌ virtual.delete fehlgeschlagen: {}", st.error());
            return Reply::Virtual(action, folder, false, st.error().text(), "");
        }
        // The folder is a tree of the tenant's size: removed off the message loop.
        return session_.RunTreeRemoval(
            cmd.id, action, folder, [this, req](const Context&) { return removeVolume(req); },
            [folder](std::string why) { return Reply::Virtual(action, folder, false, std::move(why), ""); });
    } catch (const std::exception& e) {
        log::linef("❌ virtual.delete fehlgeschlagen: {}", e.what());
        return Reply::Virtual(action, folder, false, e.what(), "");
    }
}

// Runs in the background job. The folder goes first and the cache row second, so a failed removal
// leaves the row in place and the server stays known locally.
Reply RootserverHandlers::removeVolume(const rootserver::VirtualDeleteRequest& req) {
    constexpr const char* action = "virtual.delete";
    const std::string& folder = req.FolderID;
    // The try block in virtualDelete does not cover this code when it runs later, so exceptions
    // are turned into a reply here.
    try {
        if (Status st = volumes_.DeleteServerVolume(folder); !st) {
            log::linef("❌ virtual.delete fehlgeschlagen: {}", st.error());
            return Reply::Virtual(action, folder, false, st.error().text(), "");
        }
        // By now the folder is gone, so a row that cannot be deleted, or a missing database, only
        // causes a warning and the reply is still a success.
        Status gone = db_ ? db_->DeleteRootServer(req.RootserverID) : Status(fail("store not available"));
        if (!gone)
            log::linef("⚠️  Warnung: RootServer {} konnte nicht aus Cache entfernt werden: {}", req.RootserverID,
                       gone.error());
        log::linef("✅ Virtual Server gelöscht: {} (RootServer-ID: {})", folder, req.RootserverID);
        return Reply::Virtual(action, folder, true, "", "");
    } catch (const std::exception& e) {
        log::linef("❌ virtual.delete fehlgeschlagen: {}", e.what());
        return Reply::Virtual(action, folder, false, e.what(), "");
    }
}

// Passes the payload on as text, because HandleDeleteUser takes the serialised form and does the
// parsing itself.
Reply RootserverHandlers::deleteUser(const Context&, const Command& cmd) {
    const nlohmann::json& payload = cmd.payload;
    constexpr const char* action = "rootserver.delete_user";
    log::line("👤 [IPC] Empfange rootserver.delete_user Command");
    std::string text;
    try {
        // Serialising can throw, for example when a string in the payload is not valid UTF-8. That
        // is answered as a format error before any account is touched.
        text = payload.dump();
    } catch (const std::exception& e) {
        log::linef("❌ Payload-Konvertierung fehlgeschlagen: {}", e.what());
        return Reply::Response(action, "", false, "Ungültiges Payload-Format");
    }
    // The result is copied into the callback below, which runs after this function has returned.
    // The callback ignores the send status and logs the outcome of the deletion, not that of the
    // reply.
    auto r = rootserver::HandleDeleteUser(text, users_, fs_.BaseDirectory);
    // Logged after the reply went out.
    return Reply::Response(action, "", r.Success, r.Error).then([r](const Status&) {
        if (r.Success) log::linef("✅ System-User gelöscht: {}", r.Message);
        else log::linef("❌ User-Löschung fehlgeschlagen: {}", r.Error);
    });
}

}  // namespace korvane::websocket
