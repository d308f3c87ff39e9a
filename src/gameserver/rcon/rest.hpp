#pragma once
// The REST console driver: each command is a GET path of the game server's
// HTTP API, sent with basic authentication as user "admin".
#include <chrono>
#include <cstddef>

#include "gameserver/rcon/driver.hpp"

namespace korvane::gameserver::rcon {

struct RestOptions {
    std::chrono::milliseconds connect_timeout{5000};
    // For the whole request: connecting, sending, headers and body.
    std::chrono::milliseconds request_timeout{5000};
    // A kept connection unused for longer is not reused.
    std::chrono::milliseconds idle_timeout{90000};
    // A longer body is cut there.
    std::size_t max_body = 1048576;
};

// The dial function of the "palworld_rest" protocol: probes "/v1/api/info".
DialFunc RestDialer(RestOptions opts);

}  // namespace korvane::gameserver::rcon
