#pragma once
// Turns a console's status reply into players, by a specification sent with
// each request: rows matched by a regular expression (RE2 syntax), rows of
// the Source status output, a path into JSON, or blocks of key-value lines.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane::gameserver::rcon {

struct Player {
    std::string Name;
    std::string UID;
    std::string SteamID;
    std::string PlatformID;
    std::optional<std::int64_t> Score;
    std::optional<std::int64_t> Ping;
    std::optional<std::int64_t> Level;
    std::optional<std::int64_t> Time;  // seconds
    std::string Team;

    bool hasIdentity() const { return !Name.empty() || !UID.empty() || !SteamID.empty() || !PlatformID.empty(); }
};

// "name" always; the other keys only when set.
nlohmann::json playerJSON(const Player& p);

struct RconStatusSpec {
    std::string Command;
    std::string Format;  // "regex" (also empty), "source_status", "json", "keyvalue"
    std::string RowRegex;
    std::string JSONPath;
    std::map<std::string, std::string> Fields;  // Player field name -> source key
    std::int64_t SkipLines = 0;
};

// The built-in row expression of the Source status output.
extern const char* const kSourceStatusRegex;

Result<std::vector<Player>> Parse(const std::string& raw, const RconStatusSpec& spec);

}  // namespace korvane::gameserver::rcon
