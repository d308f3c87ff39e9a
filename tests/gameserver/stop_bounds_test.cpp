// The ceiling over every stop time-out: what the dashboard sends, what the
// stop waits, and what the shutdown derives from it, never overflowing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "gameserver/server_spec.hpp"
#include "gameserver/stop.hpp"
#include "gameserver/stop_bounds.hpp"
#include "support/log_capture.hpp"

namespace {
namespace gs = korvane::gameserver;
using json = nlohmann::json;

struct Ceiling {
    explicit Ceiling(std::int64_t s) { gs::SetStopTimeoutCeiling(s); }
    ~Ceiling() { gs::SetStopTimeoutCeiling(0); }
};

TEST(StopBounds, TheDashboardsTimeOutIsClampedToTheCeilingWithALogLine) {
    struct Case {
        const char* name;
        json value;
        std::int64_t ceiling;
        int want;
        bool logged;
    } cases[] = {
        {"2^30", std::int64_t{1} << 30, 0, static_cast<int>(gs::kDefaultStopTimeoutCeilingSec), true},
        {"2^31-1", std::numeric_limits<std::int32_t>::max(), 0, static_cast<int>(gs::kDefaultStopTimeoutCeilingSec),
         true},
        {"beyond 64 bits", 1e30, 0, static_cast<int>(gs::kDefaultStopTimeoutCeilingSec), true},
        {"2^31-1 under a set ceiling", std::numeric_limits<std::int32_t>::max(), 7, 7, true},
        {"within", 120, 0, 120, false},
        {"at the ceiling", 7, 7, 7, false},
        {"negative: the default", -5, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ceiling ceiling(c.ceiling);
        ktest::LogCapture logs;
        json payload = {{"game_data", {{"runtime", {{"stop_mode", "sigterm"}, {"stop_timeout_sec", c.value}}}}}};
        auto settings = gs::DecodeServerSettings(payload, "7", "");
        ASSERT_TRUE(settings.runtime);
        EXPECT_EQ(settings.runtime->StopTimeoutSec, c.want);
        EXPECT_EQ(logs.text().find("Server 7: Stop-Timeout") != std::string::npos, c.logged) << logs.text();
        // What the stop then waits is within the ceiling as well.
        EXPECT_LE(gs::effectiveStopTimeout("console_command", settings.runtime->StopTimeoutSec), gs::StopTimeoutCeiling());
    }
}

TEST(StopBounds, DerivedBoundsAre64BitAndFitTheUnit) {
    // The default fits the unit's stop time-out beside the shutdown's other waits.
    EXPECT_LE(gs::shutdownStopBudget() + gs::kShutdownOtherWaits, gs::kUnitStopTimeout);
    // A console stop's doubled time-out no longer wraps: 2^30 and 2^31-1 give
    // long bounds, never short or negative ones.
    for (std::int64_t t : {std::int64_t{1} << 30, std::int64_t{std::numeric_limits<std::int32_t>::max()},
                           std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(gs::stopBound(t), std::chrono::seconds(2 * gs::kMaxStopTimeoutCeilingSec) + gs::kForcedStopMargin)
            << t;
    EXPECT_EQ(gs::stopBound(-1), gs::kForcedStopMargin);
    // The setting: none gives the default, more than a day a day.
    for (auto [set, want] : {std::pair<std::int64_t, std::int64_t>{0, gs::kDefaultStopTimeoutCeilingSec},
                             {-3, gs::kDefaultStopTimeoutCeilingSec},
                             {600, 600},
                             {std::int64_t{1} << 40, gs::kMaxStopTimeoutCeilingSec}}) {
        Ceiling c(set);
        EXPECT_EQ(gs::StopTimeoutCeiling(), want) << set;
    }
}

}  // namespace
