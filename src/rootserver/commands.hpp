#pragma once
// The payloads of the root-server folder commands and the rule for the
// folder ids they carry.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane::config {
struct FilesystemConfig;
}

namespace korvane::rootserver {

// A float cut toward zero, an integer as it is, a text read as one decimal
// integer from its start (0 when it begins otherwise), anything else 0.
int64_t RootserverIDFrom(const nlohmann::json& v);

struct VirtualCreateRequest {
    std::string FolderID;  // "daemon_id", else "server_id"
    std::string ServerName, Username, GuildID;  // GuildID "unknown" when not given
    int64_t RootserverID = 0;
    static VirtualCreateRequest from_json(const nlohmann::json& payload);
    // "gs-" + user name unless it already begins with "gs-".
    std::string SystemUser() const;
};

struct VirtualDeleteRequest {
    std::string FolderID;  // "daemon_id" only
    int64_t RootserverID = 0;
    static VirtualDeleteRequest from_json(const nlohmann::json& payload);
};

// A folder id from the dashboard must be one plain path component that does
// not name one of the daemon's own folders below the base directory
// (backups, caches, the configured sub-folders, hidden folders).
Status ValidateFolderID(const std::string& id, const config::FilesystemConfig& fs);

}  // namespace korvane::rootserver
