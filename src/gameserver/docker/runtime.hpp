#pragma once
// The runtime container as an Engine object: create with labels, mounts,
// user, limits and hardening; start, stop, kill, remove, list, inspect; the
// shared and per-address networks; the port table turned into port bindings.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"

namespace korvane::gameserver::docker {

class VolumeManager;

struct PortBinding {
    std::string HostIP;
    std::string HostPort;
    bool operator==(const PortBinding&) const = default;
};
// Key: container port, "/" and "tcp" or "udp".
using PortMap = std::map<std::string, std::vector<PortBinding>>;
using PortSet = std::set<std::string>;

struct RuntimeSpec {
    std::string ServerID;
    std::string GuildID;
    std::string Image;
    std::vector<std::string> Cmd;
    std::vector<std::string> Env;
    PortMap PortBindings;
    PortSet ExposedPorts;
    std::string ServerFilesDir;
    std::string NetworkMode;
    std::vector<std::string> DNS;
    std::int64_t MemoryBytes = 0;
    std::int64_t NanoCPUs = 0;
    std::int64_t PidsLimit = 0;
    double MemoryFactor = 0;
    std::string PasswdFile;
    std::string GroupFile;
    bool IsWindows = false;
    std::string RunDir;
};

struct ManagedContainer {
    std::string ContainerID;
    std::string ServerID;
    std::string GuildID;
    std::string Status;
    std::string Image;
};

// What an inspection tells about one container.
struct ContainerInfo {
    std::string ID;      // the full id
    std::string Name;    // without the leading "/"
    std::string Status;  // the engine's state word ("running", "exited", ...)
    bool Running = false;
    std::int64_t ExitCode = 0;
    std::string Image;
};

inline constexpr const char* kLabelManaged = "korvane.managed";
inline constexpr const char* kLabelType = "korvane.type";
inline constexpr const char* kLabelServerID = "korvane.server_id";
inline constexpr const char* kLabelGuildID = "korvane.guild_id";
inline constexpr const char* kDefaultNetwork = "korvane";

// "kx-" followed by the server id.
std::string containerName(const std::string& server_id);

// What the engine keeps of a container's output lies outside the server's
// quota. Where the engine's default log driver keeps files of its own
// ("json-file", "local"), every container the daemon creates gets at most
// kLogFiles files of kLogFileSize each; any other driver (journald, syslog,
// a collector) is the host's choice and is left as the host configured it.
// The logs endpoint gives json-file's lines back as printed ("local" loses
// the line end of a line longer than the engine's 16 KiB chunks).
inline constexpr const char* kLogDriver = "json-file";
inline constexpr const char* kLogFileSize = "10m";
inline constexpr const char* kLogFiles = "3";
// The create body's HostConfig.LogConfig of that bound with kLogDriver.
nlohmann::json boundedLogConfig();
// The LogConfig for an engine whose default driver is `driver`: the bound
// for "json-file" and "local", the json-file bound when the driver is not
// known (empty), nothing (the engine's own configuration) for any other.
std::optional<nlohmann::json> logConfigFor(std::string_view driver);
// logConfigFor the engine's default driver (Engine::LogDriver).
std::optional<nlohmann::json> hostLogConfig(const Context& ctx, Engine& engine);

// The Engine's create body for a container's runtime settings (labels,
// mounts, user, limits, hardening) with logConfig as its LogConfig (none:
// the engine's own).
nlohmann::json buildCreateConfig(const RuntimeSpec& rs,
                                 const std::optional<nlohmann::json>& logConfig = boundedLogConfig());
// Refuses runtime settings that must not reach the engine: a server id that is no
// plain name, an empty or malformed image reference, negative or absurd
// memory and CPU limits, a memory factor that overflows the limit.
Status validateRuntimeSpec(const RuntimeSpec& rs);
// An image reference the engine can take: not empty, no white space or
// control characters, at most 255 characters.
Status validateImageRef(const std::string& ref);

class RuntimeClient {
public:
    RuntimeClient(std::shared_ptr<Engine> engine, std::shared_ptr<VolumeManager> volumes);

    Result<std::string> Create(const Context& ctx, RuntimeSpec rs);
    Status Start(const Context& ctx, const std::string& id);
    Status Stop(const Context& ctx, const std::string& id, int timeout_s);
    Status Kill(const Context& ctx, const std::string& id, const std::string& signal = {});
    Status Remove(const Context& ctx, const std::string& id, bool force);
    Result<std::string> ContainerIP(const Context& ctx, const std::string& name_or_id);
    Result<std::vector<ManagedContainer>> ListManagedContainers(const Context& ctx);

    Engine& engine() const { return *engine_; }
    const std::shared_ptr<Engine>& enginePtr() const { return engine_; }
    const std::shared_ptr<VolumeManager>& volumes() const { return volumes_; }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<VolumeManager> volumes_;
};

// Inspects a container by name or id. A missing container is an error with code Errc::not_found.
Result<ContainerInfo> InspectContainer(const Context& ctx, Engine& engine, const std::string& name_or_id);

Status EnsureNetwork(const Context& ctx, Engine& engine, const std::string& name);
Status EnsureIPNetwork(const Context& ctx, Engine& engine, const std::string& name, const std::string& host_ipv4);
// "ip-" and the address with every "." replaced by "-".
std::string ipNetworkName(const std::string& host_ipv4);

struct PortMapResult {
    PortMap bindings;
    PortSet exposed;
};
// Never fails: bad entries are logged and skipped.
PortMapResult BuildPortMap(const nlohmann::json& ports, const std::string& bind_ip);

// A JSON value as a port number: numbers truncated toward zero, decimal text
// read as an integer, anything else 0.
std::int64_t toPortInt(const nlohmann::json& value);

// The one rule for the container port of a port entry: "internal", else
// "default" (a number or numeric text). Nothing when the entry is no object,
// has neither key, or the value is not a port 1..65535. The host port is never
// used for it.
std::optional<int> containerPortOf(const nlohmann::json& entry);
// The host port of an entry: "external" when present and not null, else the container port.
std::optional<int> hostPortOf(const nlohmann::json& entry);

// Checks a whole port table before anything reaches the engine: every entry
// that is an object must name a container port and both ports must be 1..65535.
// The error names the port.
Status checkPortTable(const nlohmann::json& ports);

}  // namespace korvane::gameserver::docker
