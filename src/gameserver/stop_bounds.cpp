/*
 * Holds the one process-wide stop ceiling in an atomic, cuts requested time-outs down to it, and
 * derives the shutdown's wait from it, so changing the ceiling moves both.
 */
#include "gameserver/stop_bounds.hpp"

#include <algorithm>
#include <atomic>

#include "common/log.hpp"

namespace korvane::gameserver {

namespace {
std::atomic<std::int64_t> ceilingSec{kDefaultStopTimeoutCeilingSec};
}  // namespace

std::int64_t StopTimeoutCeiling() { return ceilingSec.load(); }

void SetStopTimeoutCeiling(std::int64_t seconds) {
    ceilingSec.store(seconds <= 0 ? kDefaultStopTimeoutCeilingSec : std::min(seconds, kMaxStopTimeoutCeilingSec));
}

std::int64_t boundStopTimeout(std::int64_t seconds, std::string_view id, std::string_view source) {
    if (seconds < 0) return 0;
    const std::int64_t ceiling = StopTimeoutCeiling();
    if (seconds <= ceiling) return seconds;
    log::linef("⚠️  Server {}: Stop-Timeout {}s ({}) über der Obergrenze – gekürzt auf {}s "
               "(gameserver.stop_timeout_max_sec)",
               id, seconds, source, ceiling);
    return ceiling;
}

std::chrono::seconds stopBound(std::int64_t stopTimeoutSec) {
    // Clamping to a day before doubling rules out overflow. The default ceiling of (600 - 70 - 40)
    // / 2 = 245 s gives 2 * 245 + 40 = 530 s.
    const std::int64_t t = std::clamp<std::int64_t>(stopTimeoutSec, 0, kMaxStopTimeoutCeilingSec);
    return std::chrono::seconds(2 * t) + kForcedStopMargin;
}

std::chrono::seconds shutdownStopBudget() { return stopBound(StopTimeoutCeiling()); }

}  // namespace korvane::gameserver
