#pragma once
// The console target and the status specification of an RCON command,
// decoded once from the command's payload.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "gameserver/rcon/driver.hpp"
#include "gameserver/rcon/parser.hpp"

namespace korvane::gameserver::rcon {

struct RconTarget {
    std::string GuildID;
    std::string ServerID;
    std::string Host;  // "rcon_host", else 127.0.0.1
    std::int64_t Port = 0;
    std::string Password;
    std::string Protocol;  // empty: "srcds"

    // Host, a colon and the port (an IPv6 host in square brackets).
    std::string Address() const;
};


// The target keys, checked in the order guild/server id, port, password, protocol.
Result<RconTarget> TargetFromPayload(const nlohmann::json& payload, const Registry& registry);

// The status command and its parse specification; "command" is required.
Result<RconStatusSpec> SpecFromPayload(const nlohmann::json& payload);

}  // namespace korvane::gameserver::rcon
