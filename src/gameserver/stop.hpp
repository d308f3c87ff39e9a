#pragma once
// Container stop and exit watch (the members StopContainer and
// watchContainerExit of Server are defined in stop.cpp).
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"

namespace korvane::gameserver {

// Waits for the container's end, at most `seconds`: none when it ended,
// "timeout after %ds" when the time passed first, the context's error when
// ctx ended first; a failed engine wait gives its error.
Status waitTimeout(const Context& ctx, docker::Engine& engine, const std::string& containerID, int seconds);

// The stop mode as the stop uses it: empty gives "sigterm"; modes compare exactly.
std::string effectiveStopMode(const std::string& stopMode);
// The engine stop time-out: 0 for "sigkill", else the configured seconds when above 0, else 30; never
// above the ceiling (stop_bounds.hpp).
int effectiveStopTimeout(const std::string& stopMode, int stopTimeoutSec);

}  // namespace korvane::gameserver
