/*
 * Answers the gameserver.migrate.* commands, which pack a server into an archive, carry that
 * archive inside websocket frames or over HTTP, unpack it and remove it again. Each handler first
 * collects its required text keys and refuses the command at the first gap. All but cleanup then
 * hand the real work to session_.RunBackground, and the Reply returned by the lambda carries the
 * outcome. Packing and unpacking queue under the server's id, transfers under the key that
 * transferKey derives from the archive's path. The lambdas hold this and use manager_, so the
 * handler object has to outlive the work it queued.
 */
#include "websocket/handlers_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/migration.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_backup.hpp"
#include "websocket/payload.hpp"

namespace korvane::websocket {

using json = nlohmann::json;

namespace {

// The required text keys of one command, read in their order; missing names
// the first one that is absent.
struct Keys {
    // One entry per requested key, in the order of the request, with an empty text standing in for
    // an absent key. Indexes therefore stay valid even when something is missing.
    std::vector<std::string> values;
    // Empty when the command is complete; handlers test this before they use the values.
    std::string missing;
    // No range check: i has to be below the number of keys given to required(), and its meaning is
    // the position in that list.
    const std::string& operator[](std::size_t i) const { return values[i]; }
};

// Reads on after a gap instead of stopping, so that values keeps its full length. For
// {"server_id", "backup_path"} and a payload with only backup_path "a.tar", values is {"",
// "a.tar"} and missing is "server_id".
Keys required(const json& payload, std::initializer_list<const char*> keys) {
    Keys k;
    for (const char* key : keys) {
        auto v = text_field(payload, key);
        if (!v && k.missing.empty()) k.missing = key;
        k.values.push_back(v.value_or(""));
    }
    return k;
}

// The success reply of a download with the archive's Base64 form read and
// encoded straight into the frame text, which is built once at its full size:
// neither the archive nor its encoding exists a second time beside it. The
// checksum, known only at the end, takes the place kept for it.
Result<std::string> downloadReply(const gameserver::Manager& m, const std::string& id, const std::string& action,
                                  const std::string& path, std::size_t& base64Size) {
    // Opened before the frame is built, so an archive that can't be opened costs no large buffer.
    auto src = gameserver::OpenMigrationBackup(m, path);
    if (!src) return fail(src.error());
    // Holds the checksum's place in the frame. A checksum of the same length later overwrites it
    // without shifting the content behind it.
    const std::string kept(64, '0');
    std::string text =
        Reply::Response(action, "", true, "", json{{"checksum", kept}, {"content", ""}}).frame(id, unix_seconds());
    // Quotes inside the frame's texts are escaped, so these are the keys.
    constexpr std::string_view contentKey = "\"content\":\"";
    constexpr std::string_view checksumKey = "\"checksum\":\"";
    // The added quote matches only an empty value, the one put in above. In {"checksum":"<64
    // zeros>","content":""} the content key is found at 79 and start becomes 79 + 11 = 90, just
    // between the two quotes; the tail is then the closing quote and brace.
    const auto content = text.find(std::string(contentKey) + "\"");
    const auto checksum = text.find(checksumKey);
    // The checksum has to come before the content: its offset must stay valid while the archive is
    // appended, and a place behind the content would be cut off with the tail. The JSON library's
    // default object sorts its keys, which gives this order.
    if (content == std::string::npos || checksum == std::string::npos || checksum > content)
        return fail("antwort nicht aufbaubar");
    const std::size_t start = content + contentKey.size();
    // Everything from the closing quote on is set aside, so that the encoder can append at the end
    // of text.
    std::string tail = text.substr(start);
    text.resize(start);
    // Room for head, Base64 and tail at once; without it the growing string would be reallocated,
    // with old and new buffer alive together.
    text.reserve(start + src->base64Size() + tail.size());
    auto sum = gameserver::AppendMigrationBase64(*src, text);
    if (!sum) return fail(sum.error());
    // Has to be measured before the tail is added, or the frame's closing characters would count
    // as content.
    base64Size = text.size() - start;
    text.replace(checksum + checksumKey.size(), kept.size(), *sum);
    text += tail;
    return text;
}

// The key a transfer waits under: the server whose folder the path lies in
// (its first component below the base, a server the manager holds or a
// folder with serverfiles), else the command's own id, so that transfers of
// many servers or to folders of none are taken whole and only a flood for
// one server meets the shared bound.
std::string transferKey(const gameserver::Manager& m, const std::string& path, const std::string& commandID) {
    // A path that can't be resolved is no error here; it falls through to the command's own key,
    // and the transfer itself reports the problem.
    if (auto ap = gameserver::resolveArchivePath(m, path)) {
        const std::string& rel = ap->rel;
        std::string first = rel.substr(0, rel.find('/'));
        struct stat st{};
        // The size test demands a slash after the first component: "42/a.tar" gives "42" (2 < 8),
        // while a bare "a.tar" is its own first component and is not taken for a server. The
        // folder check works relative to the open base directory, and a symlink named serverfiles
        // does not count.
        if (first.size() < rel.size() &&
            (m.Get(first) || (::fstatat(ap->base.get(), (first + "/serverfiles").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISDIR(st.st_mode))))
            return first;
    }
    return "#" + commandID;  // never a server's id
}

// The refusal of a command whose replies name no server.
Reply noServerRefusal(const std::string& action, std::string why) {
    // Used as the last-resort answer of the transfers, whose queue key may be a "#" key that must
    // not reach the dashboard as a server id.
    return Reply::Response(action, "", false, std::move(why));
}

}  // namespace

// The names here have to equal the action text inside each handler, since the replies carry that
// one.
void MigrationHandlers::Register(Router& r) {
    r.Add("gameserver.migrate.backup", this, &MigrationHandlers::backup);
    r.Add("gameserver.migrate.download", this, &MigrationHandlers::download);
    r.Add("gameserver.migrate.upload", this, &MigrationHandlers::upload);
    r.Add("gameserver.migrate.restore", this, &MigrationHandlers::restore);
    r.Add("gameserver.migrate.cleanup", this, &MigrationHandlers::cleanup);
    r.Add("gameserver.migrate.upload_http", this, &MigrationHandlers::uploadHTTP);
    r.Add("gameserver.migrate.download_http", this, &MigrationHandlers::downloadHTTP);
}

// Empty when the session has no config. The HTTP handlers call it while queueing, so a waiting
// transfer keeps the URL of that moment.
std::string MigrationHandlers::dashboardURL() const {
    auto* cfg = session_.config();
    return cfg ? cfg->Dashboard.URL : std::string();
}

Reply MigrationHandlers::backup(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    // Static, so that the background lambda can use it without a capture after this call has
    // returned.
    static const std::string action = "gameserver.migrate.backup";
    log::line("📦 [IPC] Empfange gameserver.migrate.backup Command");
    auto k = required(payload, {"server_id", "backup_path"});
    if (!k.missing.empty()) {
        log::linef("❌ {}: {} fehlt", action, k.missing);
        // k[0] is an empty text when server_id itself is the missing key.
        return Reply::Gameserver(action, k[0], false, k.missing + " fehlt");
    }
    // Shares its kind of work and its key with restore. The lambda takes copies of id and path
    // because k is gone by the time it runs.
    return session_.RunBackground(background::kMigrationArchives, cmd.id, action, k[0],
                           [this, sid = k[0], path = k[1]](const Context& bg) {
        auto r = gameserver::CreateMigrationBackup(manager_, bg, sid, path);
        if (!r) {
            log::linef("❌ [Migration] Backup fehlgeschlagen für Server {}: {}", sid, r.error());
            return Reply::Response(action, sid, false, r.error().text());
        }
        log::linef("✅ [Migration] Backup erfolgreich: {} ({} Bytes, Checksum: {})", r->FilePath, r->SizeBytes,
                   r->Checksum);
        json data{{"backup_path", r->FilePath}, {"backup_size_bytes", r->SizeBytes}, {"checksum", r->Checksum}};
        // Skipped or changed files don't make the backup fail; the reply stays a success, and
        // either key is present only when it has entries.
        if (!r->Skipped.empty()) data["skipped"] = namedEntries(r->Skipped);
        // The archive is not one moment of the tree: the dashboard must know which files it may hold torn.
        if (!r->Changed.empty()) data["changed"] = namedEntries(r->Changed);
        return Reply::Response(action, sid, true, "", data);
    });
}

Reply MigrationHandlers::download(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.download";
    log::line("📥 [IPC] Empfange gameserver.migrate.download Command");
    auto k = required(payload, {"backup_path"});
    if (!k.missing.empty()) {
        log::linef("❌ {}: {} fehlt", action, k.missing);
        return Reply::Response(action, "", false, k.missing + " fehlt");
    }
    return session_.RunBackground(background::kFrameDownloads, cmd.id, action, transferKey(manager_, k[0], cmd.id),
                                  [this, id = cmd.id, path = k[0]](const Context&) {
        // Counts Base64 characters, not archive bytes: an archive of 300 bytes is logged as 400.
        std::size_t base64Size = 0;
        auto text = downloadReply(manager_, id, action, path, base64Size);
        if (!text) {
            log::linef("❌ [Migration] Download fehlgeschlagen: {}", text.error());
            return Reply::Response(action, "", false, text.error().text());
        }
        log::linef("✅ [Migration] Download erfolgreich: {} ({} Bytes)", path, base64Size);
        // The text is already a whole frame with command id and time, so it is moved on instead of
        // being built from JSON again.
        return Reply::ResponseText(std::move(*text)).about(action, "");
    }, [](std::string why) { return noServerRefusal(action, std::move(why)); });
}

Reply MigrationHandlers::upload(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.upload";
    log::line("📤 [IPC] Empfange gameserver.migrate.upload Command");
    auto k = required(payload, {"backup_content", "target_path"});
    if (!k.missing.empty()) {
        log::linef("❌ {}: {} fehlt", action, k.missing);
        return Reply::Response(action, "", false, k.missing + " fehlt");
    }
    // Taken before the call below: its lambda capture moves the content out of k, and the order in
    // which arguments are evaluated is not fixed, so reading the size there could yield 0.
    const std::size_t holds = k[0].size();
    return session_.RunBackground(background::kFrameUploads, cmd.id, action, transferKey(manager_, k[1], cmd.id),
                           [this, content = std::move(k.values[0]), path = k[1]](const Context& bg) {
        auto r = gameserver::WriteMigrationBackup(manager_, bg, content, path);
        if (!r) {
            log::linef("❌ [Migration] Upload fehlgeschlagen: {}", r.error());
            return Reply::Response(action, "", false, r.error().text());
        }
        log::linef("✅ [Migration] Upload erfolgreich: {} (Checksum: {})", path, *r);
        return Reply::Response(action, "", true, "", json{{"checksum", *r}});
    }, [](std::string why) { return noServerRefusal(action, std::move(why)); }, holds);
}

Reply MigrationHandlers::restore(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.restore";
    log::line("🔄 [IPC] Empfange gameserver.migrate.restore Command");
    auto k = required(payload, {"server_id", "backup_path", "target_path"});
    if (!k.missing.empty()) {
        log::linef("❌ {}: {} fehlt", action, k.missing);
        return Reply::Gameserver(action, k[0], false, k.missing + " fehlt");
    }
    // A checksum sent along (from the packing host) is verified before anything is unpacked.
    std::string checksum = text_field(payload, "checksum").value_or("");
    // Queued under the server's id like backup. An absent checksum is passed on as an empty text.
    return session_.RunBackground(background::kMigrationArchives, cmd.id, action, k[0],
                           [this, sid = k[0], path = k[1], checksum](const Context& bg) {
        Status st = gameserver::RestoreMigrationBackup(manager_, bg, sid, path, checksum);
        if (!st) {
            log::linef("❌ [Migration] Restore fehlgeschlagen für Server {}: {}", sid, st.error());
            return Reply::Response(action, sid, false, st.error().text());
        }
        log::linef("✅ [Migration] Restore erfolgreich für Server {}", sid);
        return Reply::Response(action, sid, true, "");
    });
}

// Runs within the call itself, on the command's own context, with no background queue.
Reply MigrationHandlers::cleanup(const Context& ctx, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.cleanup";
    log::line("🧹 [IPC] Empfange gameserver.migrate.cleanup Command");
    auto k = required(payload, {"backup_path"});
    if (!k.missing.empty()) {
        log::linef("❌ {}: {} fehlt", action, k.missing);
        return Reply::Response(action, "", false, k.missing + " fehlt");
    }
    Status st = gameserver::CleanupMigrationBackup(manager_, ctx, k[0]);
    if (!st) {
        log::linef("⚠️  [Migration] Cleanup fehlgeschlagen (ignoriert): {}", st.error());
        // A failed removal is still answered as a success, with a note in the text, so that a
        // leftover archive doesn't fail the migration. Only a missing backup_path is refused.
        return Reply::Response(action, "", true, "Cleanup fehlgeschlagen (ignoriert)");
    }
    log::linef("✅ [Migration] Cleanup erfolgreich: {}", k[0]);
    return Reply::Response(action, "", true, "");
}

Reply MigrationHandlers::uploadHTTP(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.upload_http";
    log::line("📤 [IPC] Empfange gameserver.migrate.upload_http Command");
    auto k = required(payload, {"backup_path", "upload_path", "token"});
    if (!k.missing.empty()) {
        return Reply::Response(action, "", false, "backup_path, upload_path oder token fehlt");
    }
    // Keyed by k[0], the local archive; k[1] is the remote path. The lambda copies all of k, token
    // included.
    return session_.RunBackground(background::kHTTPTransfers, cmd.id, action, transferKey(manager_, k[0], cmd.id),
                                  [this, k, url = dashboardURL()](const Context& bg) {
        auto r = gameserver::UploadMigrationHTTP(manager_, bg, url, k[0], k[1], k[2], transfer_);
        if (!r) {
            return Reply::Response(action, "", false, r.error().text());
        }
        return Reply::Response(action, "", true, "", json{{"uploaded_bytes", *r}});
    }, [](std::string why) { return noServerRefusal(action, std::move(why)); });
}

Reply MigrationHandlers::downloadHTTP(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    static const std::string action = "gameserver.migrate.download_http";
    log::line("📥 [IPC] Empfange gameserver.migrate.download_http Command");
    auto k = required(payload, {"download_path", "target_path", "token"});
    if (!k.missing.empty()) {
        return Reply::Response(action, "", false, "download_path, target_path oder token fehlt");
    }
    // The key order is reversed against uploadHTTP: k[0] is the remote path here and k[1] the
    // local target, so the queue key comes from k[1]. Reordering the list in required() would
    // change both the key and the call below.
    return session_.RunBackground(background::kHTTPTransfers, cmd.id, action, transferKey(manager_, k[1], cmd.id),
                                  [this, k, url = dashboardURL()](const Context& bg) {
        auto r = gameserver::DownloadMigrationHTTP(manager_, bg, url, k[0], k[1], k[2], transfer_);
        if (!r) {
            return Reply::Response(action, "", false, r.error().text());
        }
        return Reply::Response(action, "", true, "", json{{"downloaded_bytes", *r}});
    }, [](std::string why) { return noServerRefusal(action, std::move(why)); });
}

}  // namespace korvane::websocket
