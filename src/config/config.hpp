#pragma once
// The daemon's configuration file daemon.yaml: its model, loading with
// validation, the process-wide loaded copy, and writing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace korvane::config {

struct DaemonConfig {
    std::string Name;          // daemon.name
    std::string DaemonID;      // daemon.daemon_id
    std::string Token;         // daemon.token (setup token)
    std::string SessionToken;  // daemon.session_token
    bool AutoUpdate = false;   // daemon.auto_update
    bool operator==(const DaemonConfig&) const = default;
};

struct DashboardConfig {
    std::string URL;  // dashboard.url
    bool operator==(const DashboardConfig&) const = default;
};

struct SystemConfig {
    std::string User;      // always "korvane" after Validate
    std::int64_t UID = 0;  // looked up at every load
    std::int64_t GID = 0;
    bool operator==(const SystemConfig&) const = default;
};

struct FilesystemConfig {
    std::string BaseDirectory;
    std::string LogsSubdir;
    std::string BackupsSubdir;
    std::string SteamcmdSubdir;
    std::string TempSubdir;
    bool AllowCustomPaths = false;
    bool AutoCreateBase = false;  // always true after Validate
    bool operator==(const FilesystemConfig&) const = default;
};

struct DockerConfig {
    std::string Socket;
    std::string Network;
    std::vector<std::string> DNS;
    std::string BindIP;
    bool ForceOutgoingIP = false;
    bool operator==(const DockerConfig&) const = default;
};

struct MySQLConfig {
    bool Enabled = false;
    std::string Host;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;  // sealed (security::Encrypt)
    bool operator==(const MySQLConfig&) const = default;
};

struct DatabaseConfig {
    MySQLConfig MySQL;  // database.mysql
    bool operator==(const DatabaseConfig&) const = default;
};

struct PathsConfig {
    std::string BaseDir;  // former name of filesystem.base_directory
    std::string LogDir;
    bool operator==(const PathsConfig&) const = default;
};

struct LoggingConfig {
    std::string Level;
    std::string File;
    bool operator==(const LoggingConfig&) const = default;
};

struct GameserverConfig {
    // gameserver.stop_timeout_max_sec: the ceiling over every stop time-out
    // (the dashboard's, a game's job file's); 0: what fits in the unit's
    // TimeoutStopSec. Written only when set.
    std::int64_t StopTimeoutMaxSec = 0;
    bool operator==(const GameserverConfig&) const = default;
};

struct SFTPConfig {
    bool Enabled = false;
    std::string Address;
    std::string HostKeyPath;
    // The highest bcrypt cost an account's hash may have (sftp.max_hash_cost).
    std::int64_t MaxHashCost = 14;
    bool operator==(const SFTPConfig&) const = default;
};

struct WebserverConfig {
    std::string Art;
    bool operator==(const WebserverConfig&) const = default;
};

struct RegistryConfig {
    std::string Host;
    std::string Username;
    std::string Password;  // sealed (security::Encrypt)
    bool operator==(const RegistryConfig&) const = default;
};

// The port allocator's pool for a root server that has none: registered on
// the first allocation when both bounds are above 0 (0 and 0: never).
struct PortsConfig {
    std::int64_t DefaultStart = 0;  // ports.default_start
    std::int64_t DefaultEnd = 0;    // ports.default_end
    bool operator==(const PortsConfig&) const = default;
};

struct Config {
    DaemonConfig Daemon;
    DashboardConfig Dashboard;
    SystemConfig System;
    FilesystemConfig Filesystem;
    DockerConfig Docker;
    DatabaseConfig Database;
    PathsConfig Paths;
    LoggingConfig Logging;
    GameserverConfig Gameserver;
    SFTPConfig SFTP;
    WebserverConfig Webserver;
    RegistryConfig Registry;
    PortsConfig Ports;

    bool operator==(const Config&) const = default;

    // Fills defaults and forced values in place (looks up the system user
    // "korvane"); the first failure ends it.
    Status Validate();

    // Writes this Config to path with every key, indent spaces per level (the
    // daemon's saves four, the setup dialogue two), mode
    // 0600. The new content goes to a temporary file in the same folder that
    // is renamed over the old one, so a failed save leaves the previous file
    // whole. One save at a time; the encoding reads under the configuration
    // lock, so do not call it from inside Update.
    Status Save(const std::filesystem::path& path, int indent = 4) const;

    // The opened registry password; empty without error when none is set.
    Result<std::string> GetRegistryPassword() const;
};

// Reads, decodes and validates the file and publishes the result as the loaded
// configuration. The returned object is the published one: holders of it see
// later changes made through Update. Fields that change after start-up
// (daemon.session_token) should be read through Get by code running beside
// the registration.
Result<std::shared_ptr<Config>> Load(const std::filesystem::path& path);

// A copy of the loaded configuration, taken under the configuration lock held
// for reading; nothing before the first successful Load.
std::optional<Config> Get();

// Changes the loaded configuration under the configuration lock held for
// writing (e.g. the session token of the registration; call Save afterwards).
// Fails when nothing is loaded. fn must not call Get, Update or Save.
Status Update(const std::function<void(Config&)>& fn);

// Decodes a YAML text into a Config without validating it (the setup
// dialogue's reader uses this too). Errors carry the line and key.
Result<Config> Parse(std::string_view yaml);

// The YAML text that Save writes, indent spaces per level.
Result<std::string> Encode(const Config& cfg, int indent = 4);

// Owner of files the daemon writes for game servers on the host side (and of
// the containers' account files and the job file): the looked-up ids, or
// 1000:1000 when the looked-up uid is not above 0. Containers themselves run
// as the looked-up ids without this substitute.
std::pair<std::int64_t, std::int64_t> HostFileOwner(const SystemConfig& sys);

// Test seam: how Validate looks up the system user (name -> uid, gid).
// An empty function restores the system's user database.
using UserLookup = std::function<Result<std::pair<std::int64_t, std::int64_t>>(const std::string&)>;
void SetUserLookup(UserLookup fn);

// Drops the loaded configuration (tests).
void ResetLoadedForTesting();

}  // namespace korvane::config
