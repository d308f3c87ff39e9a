#pragma once
// The container environment of a game server and the patch environment of
// its configuration files.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::gameserver {

// "NAME=value" entries: the environment variables, one "<PORT NAME>_PORT" per
// port with a usable value, and one "SERVER_PORT" (the "game" or "main" port
// right after its own entry, else the first usable port). Either table may be
// null. Object keys are walked in sorted order.
std::vector<std::string> buildDockerEnvSlice(const nlohmann::json* env, const nlohmann::json* ports);

// Each name once, with the value and at the place of its last occurrence.
std::vector<std::string> deduplicateEnvVars(const std::vector<std::string>& entries);

// The same content as buildDockerEnvSlice as a table (later names replace
// earlier ones), without "SERVER_IP".
std::map<std::string, std::string> buildEnvMap(const nlohmann::json* env, const nlohmann::json* ports);

// The five entries that make a Proton start run headless.
const std::vector<std::string>& protonHeadlessEnv();

}  // namespace korvane::gameserver
