#pragma once
// The job file "job.json" (format "KXJOB_v1") that the container's init
// reads, its consistency check and the directory contract.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane::protocol {

inline constexpr std::string_view kJobFormat = "KXJOB_v1";

// The hoster's Steam login. It is a server variable only for the daemon's
// own SteamCMD update, which runs in a container of its own; the game gets
// it nowhere (not in its container's environment, its job file or its
// configuration files).
bool IsHostOnlyVariable(std::string_view name);

struct PackageRef {
    std::string slug;
    std::string version;
    std::string checksum;
};

struct ConfigPatch {
    std::string file;
    std::string parser;
    std::map<std::string, std::string> set;
};

struct QuerySpec {
    std::string protocol;
    std::int64_t port = 0;
};

struct Ready {
    std::int64_t port = 0;
    std::string protocol;
    std::vector<std::string> log_line;
    std::optional<QuerySpec> query;
    std::int64_t timeout_sec = 0;
};

struct StopStep {
    std::string step;
    std::int64_t timeout_sec = 0;
    std::optional<bool> terminates;
};

struct Stop {
    std::vector<StopStep> sequence;
};

struct RconSpec {
    std::string protocol;
    std::int64_t port = 0;
    std::string password_env;  // the NAME of the variable that holds the password
};

struct Output {
    std::vector<std::string> noise;
};

struct Job {
    std::string format;
    std::string server_id;
    PackageRef package;
    std::string program;
    std::vector<std::string> args;
    std::string workdir;
    std::map<std::string, std::string> env;
    std::vector<ConfigPatch> config;
    Ready ready;
    Stop stop;
    std::optional<RconSpec> rcon;
    Output output;

    // Every problem as a German sentence naming its field; empty means complete.
    std::vector<std::string> Validate() const;
};

// The file form: indented JSON (two blanks), keys in the fixed order, no
// trailing line break; env without the host-only variables. Fails only on
// text that is not valid UTF-8.
Result<std::string> EncodeJob(const Job& job);

// Reads a job file, accepting the older input forms of "ready" and "stop".
Result<Job> DecodeJob(std::string_view data);

// The directory contract below the volume root (KX_VOLUME_ROOT, else
// "/home/container"): HOME, XDG_*, KX_VOLUME, KX_GAME_DIR, KX_STATE_DIR.
std::map<std::string, std::string> ContractEnv();
// The same for a given volume root.
std::map<std::string, std::string> ContractEnv(std::string_view volumeRoot);
// The volume root read once at start.
const std::string& VolumeRoot();

}  // namespace korvane::protocol
