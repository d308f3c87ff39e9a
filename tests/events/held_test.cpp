// The events held in memory while neither the store nor the dashboard takes
// them: their order, their bound, and what the bound may never shed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "events/held.hpp"

namespace {

using korvane::events::HeldEvent;
using korvane::events::HeldEvents;

HeldEvent ev(const std::string& action, const std::string& server, std::size_t bytes, bool streamed,
             bool newestKept = false) {
    return HeldEvent{"gameserver", action, {{"server_id", server}}, bytes, streamed, newestKept ? server : ""};
}

std::vector<std::string> drain(HeldEvents& h) {
    std::vector<std::string> out;
    h.Release([&](const HeldEvent& e) {
        out.push_back(e.action + " " + e.payload.value("server_id", ""));
        return true;
    });
    return out;
}

TEST(HeldEvents, BeyondTheBoundTheOldestStreamedOutputGoesAndNoStateOrLastStage) {
    HeldEvents h(1000);
    EXPECT_EQ(h.Hold(ev("crashed", "a", 100, false)).shed, 0u);
    for (int i = 0; i < 5; ++i) h.Hold(ev("output", "a", 100, true));
    h.Hold(ev("readiness", "b", 100, true, true));  // b's last stage so far
    h.Hold(ev("status_changed", "b", 100, false));
    h.Hold(ev("output", "a", 100, true));
    EXPECT_EQ(h.Hold(ev("output", "a", 100, true)).shed, 0u);  // at the bound
    // Past the bound: down to nine tenths, the oldest output first.
    const auto r = h.Hold(ev("output", "a", 100, true));
    EXPECT_EQ(r.shed, 2u);
    EXPECT_FALSE(r.overBound);
    EXPECT_EQ(h.Bytes(), 900u);
    EXPECT_EQ(drain(h), (std::vector<std::string>{"crashed a", "output a", "output a", "output a", "readiness b",
                                                  "status_changed b", "output a", "output a", "output a"}));

    // Only states and last stages left: they stay, beyond the bound.
    for (int i = 0; i < 9; ++i) h.Hold(ev("crashed", std::to_string(i), 100, false));
    h.Hold(ev("readiness", "c", 100, true, true));
    h.Hold(ev("readiness", "c", 100, true, true));  // the older stage of c may go now
    const auto over = h.Hold(ev("crashed", "z", 100, false));
    EXPECT_TRUE(over.overBound);
    EXPECT_EQ(h.Size(), 11u);
    const auto left = drain(h);
    EXPECT_EQ(std::count(left.begin(), left.end(), "readiness c"), 1);
    EXPECT_EQ(left.back(), "crashed z");
}

TEST(HeldEvents, ReleaseStopsAtTheFirstEventNotTakenAndKeepsItFirst) {
    HeldEvents h(1 << 20);
    for (const char* s : {"a", "b", "c"}) h.Hold(ev("crashed", s, 10, false));
    int calls = 0;
    EXPECT_EQ(h.Release([&](const HeldEvent&) { return ++calls < 2; }), 1u);
    h.Hold(ev("crashed", "d", 10, false));  // held meanwhile: behind the rest
    EXPECT_EQ(drain(h), (std::vector<std::string>{"crashed b", "crashed c", "crashed d"}));
    EXPECT_TRUE(h.Empty());
    EXPECT_EQ(h.Bytes(), 0u);
}

// While an event is in a take it is still held: a retry timer that asks
// then is not given up, and an event held meanwhile knows it is not the first
// (it comes behind, whatever the take's outcome).
TEST(HeldEvents, AnEventInATakeStillCountsAsHeld) {
    HeldEvents h(1 << 20);
    EXPECT_TRUE(h.Hold(ev("crashed", "a", 10, false)).wasEmpty);
    for (const bool taken : {false, true}) {
        bool wasEmpty = true;
        h.Release([&](const HeldEvent& e) {
            if (e.payload.value("server_id", "") != "a") return true;
            EXPECT_FALSE(h.Empty());
            EXPECT_EQ(h.Size(), 1u);
            wasEmpty = h.Hold(ev("crashed", "b", 10, false)).wasEmpty;
            return taken;
        });
        EXPECT_FALSE(wasEmpty);
        if (!taken) {
            EXPECT_EQ(drain(h), (std::vector<std::string>{"crashed a", "crashed b"}));
            h.Hold(ev("crashed", "a", 10, false));
        }
    }
    EXPECT_TRUE(h.Empty());
    EXPECT_TRUE(h.Hold(ev("crashed", "c", 10, false)).wasEmpty);
}

}  // namespace
