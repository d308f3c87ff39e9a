#pragma once
// The bounds of a stop: one ceiling over every stop time-out, whoever names
// it (the dashboard, a game's job file, a stored start record), and the
// shutdown's budget that follows from it. Seconds are 64-bit throughout: a
// value the dashboard or a game sends never overflows what is derived.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvane::gameserver {

// The unit's TimeoutStopSec (packaging/korvane-daemon.service).
inline constexpr std::chrono::seconds kUnitStopTimeout{600};
// Beside the stops the shutdown waits for open SFTP connections (30 s), the
// task worker's running task (30 s) and its own steps (the connection's close,
// the store): what the stops leave of the unit's time-out.
inline constexpr std::chrono::seconds kShutdownOtherWaits{70};
// Beyond a stop time-out: the forced stop (5 s), the look at the container
// and the removal.
inline constexpr std::chrono::seconds kForcedStopMargin{40};
// The stop time-out used when none is given.
inline constexpr std::int64_t kDefaultStopTimeoutSec = 30;
// The default ceiling: a stop by console command waits its time-out twice
// (for a console, then for the game's end) and then the forced stop; that
// fits in what the unit gives the stops.
inline constexpr std::int64_t kDefaultStopTimeoutCeilingSec =
    (kUnitStopTimeout - kShutdownOtherWaits - kForcedStopMargin).count() / 2;
// What the setting may name at most: a day.
inline constexpr std::int64_t kMaxStopTimeoutCeilingSec = 86400;

// The ceiling in force (the setting gameserver.stop_timeout_max_sec; 0 or
// less gives the default, more than a day a day).
std::int64_t StopTimeoutCeiling();
void SetStopTimeoutCeiling(std::int64_t seconds);

// A stop time-out of `source` for server `id` within [0, ceiling]: a value
// above is clamped with a log line, a negative one gives 0 (the default).
std::int64_t boundStopTimeout(std::int64_t seconds, std::string_view id, std::string_view source);

// The longest one stop may take: its time-out twice plus the forced stop.
std::chrono::seconds stopBound(std::int64_t stopTimeoutSec);
// The shutdown's wait for every stop it began: the longest stop the ceiling
// allows, which by default is what the unit leaves for the stops.
std::chrono::seconds shutdownStopBudget();

}  // namespace korvane::gameserver
