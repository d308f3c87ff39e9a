#pragma once
// The settings of a game server as a start or restart payload carries them,
// decoded once with one set of rules; the start command and the task
// executors both read payloads through here, and Server::Configure applies
// the result in one step.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "gameserver/server.hpp"

namespace korvane::pkgspec {
struct Paket;
}

namespace korvane::gameserver {

struct Runtime;

// Limits in bytes and billionths of a CPU; 0 means none.
struct ResourceLimits {
    std::int64_t memoryBytes = 0;
    std::int64_t nanoCPUs = 0;
};

// The automatic update: the flag always; app id and image only when not empty.
struct AutoUpdateSpec {
    bool enabled = false;
    std::string steamAppID;    // "steam_app_id": text, or a number without fraction
    std::string installImage;  // "install_image"
};

// Every field is optional: an absent one (a key missing, null, empty text or
// of another type) leaves the server's value as it is. A server holds one,
// immutable, with every field it was ever given (Server::Setup).
struct ServerSpec {
    std::string id;
    std::optional<std::string> installPath;
    std::optional<std::string> vserverPath;  // set together with installPath
    std::optional<std::string> startupCommand;
    std::optional<std::string> systemUser;
    std::optional<std::string> guildID;
    std::optional<nlohmann::json> ports;
    std::optional<nlohmann::json> envVariables;
    std::shared_ptr<const pkgspec::Paket> paket;  // null: the earlier package stays
    std::optional<std::map<std::string, std::string>> settings;
    std::optional<ResourceLimits> limits;  // "resource_limits" was an object
    std::int64_t diskGB = 0;               // with limits: the disk limit in whole GiB
    std::optional<std::string> image;
    std::optional<GameDataRuntime> runtime;
    std::optional<nlohmann::json> configFiles;  // a non-empty "files" table
    std::optional<std::string> platform;
    std::optional<std::string> bindIP;
    // "auto_update" was a boolean: the automatic update before a start.
    std::optional<AutoUpdateSpec> autoUpdate;

    // Read by the task executors only.
    std::string daemonID;
    std::int64_t rootserverNumber = 0;
};

// held with every field vorgabe carries replaced (the id stays held's); the
// automatic update's settings only with withAutoUpdate: its flag always, app
// id and image only when given.
ServerSpec mergeServerSpec(const ServerSpec& held, const ServerSpec& vorgabe, bool withAutoUpdate);

// A json value of held settings as a pointer that shares their lifetime;
// null when absent.
inline std::shared_ptr<const nlohmann::json> heldJson(const std::shared_ptr<const ServerSpec>& setup,
                                                      const std::optional<nlohmann::json>& value) {
    return value ? std::shared_ptr<const nlohmann::json>(setup, &*value) : nullptr;
}

// The server id of a payload: text as it is, a number without fraction;
// nothing when absent, of another type, or empty.
std::optional<std::string> payloadServerID(const nlohmann::json& payload);

// Refuses "resource_limits" values that are negative or would overflow once
// multiplied into bytes or nano-CPUs ("ram_mb", "cpu_percent", "disk_gb").
Status checkResourceLimits(const nlohmann::json& payload);

// "ram_mb" and "cpu_percent" of a "resource_limits" object (numbers truncated,
// integers, decimal texts; anything else 0). Values checkResourceLimits
// refuses give no limit.
ResourceLimits parseResourceLimits(const nlohmann::json& limits);

// "disk_gb" as whole GiB (numbers truncated, integers; anything else 0).
std::int64_t parseDiskGB(const nlohmann::json& limits);

// What DecodeServerSpec reads besides "package": the settings a server
// payload carries. The install payload reads its shared keys through it and
// carries its package on as text.
ServerSpec DecodeServerSettings(const nlohmann::json& payload, const std::string& id, const std::string& baseDirectory);

// Decodes the payload for the server id; never fails: values of the wrong
// type are skipped, a package that does not parse is logged (with command)
// and left out. The data path is baseDirectory/<id> (empty base: empty path).
ServerSpec DecodeServerSpec(const nlohmann::json& payload, const std::string& id, std::string_view command,
                            const std::string& baseDirectory);

// DecodeServerSpec after the checks every start payload must pass: an id that
// may become a folder and a container name (CheckServerID) and limits that
// checkResourceLimits accepts.
Result<ServerSpec> ReadServerSpec(const nlohmann::json& payload, const std::string& id, std::string_view command,
                                  const std::string& baseDirectory);

// The disk limit as a project quota on the server's install folder, reported
// as "quota_status" through send. Its walk over the tenant's tree and the
// quota tools end when ctx does (a stop or the shutdown of a start).
void setzeSpeicherGrenze(const Runtime& rt, Server& s, const std::string& id, std::int64_t diskGB,
                         std::string_view command, const events::EventSender& send,
                         const Context& ctx = Context::background());

// Sends "gameserver" "quota_status".
void meldeQuotaLage(const events::EventSender& send, const std::string& id, std::int64_t diskGB, bool erzwungen,
                    const std::string& grund);

}  // namespace korvane::gameserver
