/*
 * Reads the payloads of the folder commands into request structs and checks the folder ids they
 * carry. The from_json functions report no errors themselves: an id that cannot be read becomes 0.
 * ValidateFolderID is a separate step that from_json does not call, so the caller has to run it
 * before using FolderID as a path.
 */
#include "rootserver/commands.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/json_int.hpp"
#include "config/config.hpp"

namespace korvane::rootserver {
namespace {

int64_t id_of(const nlohmann::json& o) {
    const nlohmann::json* v = json_member(o, "rootserver_id");
    return v ? RootserverIDFrom(*v) : 0;
}

// The first component of a configured sub-folder ("logs", "a/b" gives "a").
std::string first_component(const std::string& p) {
    // For "/a/b" the name starts at 1 and the next slash is at 2, which gives "a". Without a
    // further slash the count becomes huge and substr stops at the end of the text.
    size_t s = p.find_first_not_of('/');
    if (s == std::string::npos) return "";
    return p.substr(s, p.find('/', s) - s);
}

}  // namespace

int64_t RootserverIDFrom(const nlohmann::json& v) {
    auto n = json_integer(v, IntText::leading);
    if (!n) return 0;
    // A JSON number out of range keeps its clamped value instead.
    if (v.is_string() && n->clamped) return 0;  // a text out of range reads as nothing
    return n->value;
}

VirtualCreateRequest VirtualCreateRequest::from_json(const nlohmann::json& p) {
    VirtualCreateRequest r;
    r.FolderID = json_text(p, "daemon_id");
    if (r.FolderID.empty()) r.FolderID = json_text(p, "server_id");
    r.ServerName = json_text(p, "server_name");
    r.Username = json_text(p, "username");
    r.GuildID = json_text(p, "guild_id");
    if (r.GuildID.empty()) r.GuildID = "unknown";
    r.RootserverID = id_of(p);
    return r;
}

std::string VirtualCreateRequest::SystemUser() const {
    // "max" gives "gs-max", and "gs-max" stays as it is.
    return Username.rfind("gs-", 0) == 0 ? Username : "gs-" + Username;
}

VirtualDeleteRequest VirtualDeleteRequest::from_json(const nlohmann::json& p) {
    return {json_text(p, "daemon_id"), id_of(p)};
}

Status ValidateFolderID(const std::string& id, const config::FilesystemConfig& fs) {
    if (!is_plain_name(id)) return failf("ungültige Ordner-ID: '{}'", id);
    bool own = id.front() == '.' || id == "backups";
    // With a configured "data/logs" the id "data" is refused, since that folder would contain the
    // daemon's own.
    for (const auto* sub : {&fs.LogsSubdir, &fs.BackupsSubdir, &fs.SteamcmdSubdir, &fs.TempSubdir})
        own = own || (!sub->empty() && first_component(*sub) == id);
    if (own) return failf("Ordner-ID '{}' ist ein Ordner des Daemons", id);
    return ok();
}

}  // namespace korvane::rootserver
