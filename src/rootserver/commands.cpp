#include "rootserver/commands.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "config/config.hpp"

namespace korvane::rootserver {
namespace {

std::string text(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return "";
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t id_of(const nlohmann::json& o) {
    if (!o.is_object()) return 0;
    auto it = o.find("rootserver_id");
    return it == o.end() ? 0 : RootserverIDFrom(*it);
}

// The first component of a configured sub-folder ("logs", "a/b" gives "a").
std::string first_component(const std::string& p) {
    size_t s = p.find_first_not_of('/');
    if (s == std::string::npos) return "";
    return p.substr(s, p.find('/', s) - s);
}

}  // namespace

int64_t RootserverIDFrom(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
        int64_t n = 0;
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
            int dgt = s[i] - '0';
            if (n > (std::numeric_limits<int64_t>::max() - dgt) / 10) return 0;  // out of range reads as nothing
            n = n * 10 + dgt;
        }
        return neg ? -n : n;
    }
    return 0;
}

VirtualCreateRequest VirtualCreateRequest::from_json(const nlohmann::json& p) {
    VirtualCreateRequest r;
    r.FolderID = text(p, "daemon_id");
    if (r.FolderID.empty()) r.FolderID = text(p, "server_id");
    r.ServerName = text(p, "server_name");
    r.Username = text(p, "username");
    r.GuildID = text(p, "guild_id");
    if (r.GuildID.empty()) r.GuildID = "unknown";
    r.RootserverID = id_of(p);
    return r;
}

std::string VirtualCreateRequest::SystemUser() const {
    return Username.rfind("gs-", 0) == 0 ? Username : "gs-" + Username;
}

VirtualDeleteRequest VirtualDeleteRequest::from_json(const nlohmann::json& p) {
    return {text(p, "daemon_id"), id_of(p)};
}

Status ValidateFolderID(const std::string& id, const config::FilesystemConfig& fs) {
    if (!is_plain_name(id)) return failf("ungültige Ordner-ID: '{}'", id);
    bool own = id.front() == '.' || id == "backups";
    for (const auto* sub : {&fs.LogsSubdir, &fs.BackupsSubdir, &fs.SteamcmdSubdir, &fs.TempSubdir})
        own = own || (!sub->empty() && first_component(*sub) == id);
    if (own) return failf("Ordner-ID '{}' ist ein Ordner des Daemons", id);
    return ok();
}

}  // namespace korvane::rootserver
