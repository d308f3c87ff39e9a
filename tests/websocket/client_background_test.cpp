// The bound on one kind of background work: who runs, who waits, who is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "websocket/client_background.hpp"

namespace {

using korvane::websocket::BackgroundLane;
using Admission = BackgroundLane::Admission;

TEST(BackgroundLane, RunsWaitsInOrderAndRefusesBeyondItsQueue) {
    BackgroundLane lane(2, 2);
    std::vector<std::string> ran;
    auto task = [&](std::string name) {
        return BackgroundLane::Task([&ran, name](const korvane::Context&) { ran.push_back(name); });
    };
    struct Step {
        const char* name;
        Admission want;
    } steps[] = {{"a", Admission::run}, {"b", Admission::run}, {"c", Admission::queued},
                 {"d", Admission::queued}, {"e", Admission::refused}};
    for (const auto& s : steps) {
        auto t = task(s.name);
        EXPECT_EQ(lane.admit(t), s.want) << s.name;
        EXPECT_EQ(static_cast<bool>(t), s.want != Admission::queued) << s.name;  // a refused task stays with the caller
    }
    EXPECT_EQ(lane.running(), 2u);
    EXPECT_EQ(lane.waiting(), 2u);

    // A runner that ended takes the oldest waiting task and keeps its slot.
    auto next = lane.next();
    ASSERT_TRUE(next);
    (*next)(korvane::Context::background());
    EXPECT_EQ(ran, std::vector<std::string>{"c"});
    EXPECT_EQ(lane.running(), 2u);
    auto t = task("f");
    EXPECT_EQ(lane.admit(t), Admission::queued);

    // At shutdown the waiting ones are dropped; the slots come back as runners end.
    lane.drop();
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_FALSE(lane.next());
    EXPECT_FALSE(lane.next());
    EXPECT_EQ(lane.running(), 0u);
    EXPECT_FALSE(lane.next());  // never below zero
    auto g = task("g");
    EXPECT_EQ(lane.admit(g), Admission::run);
    EXPECT_EQ(ran, std::vector<std::string>{"c"});
}

// A runner whose queue is empty waits a while: the next task goes to it
// rather than to a new runner, and its slot comes back when the wait ends.
TEST(BackgroundLane, AnIdleRunnerTakesTheNextTaskUntilItsWaitEnds) {
    using namespace std::chrono_literals;
    BackgroundLane lane(1, 1);
    auto noop = [] { return BackgroundLane::Task([](const korvane::Context&) {}); };
    auto first = noop();
    ASSERT_EQ(lane.admit(first), Admission::run);

    std::optional<BackgroundLane::Task> got;
    std::jthread runner([&] { got = lane.next(korvane::Context::background(), 60s); });
    ASSERT_TRUE(ktest::eventually([&] { return lane.idle() == 1; }, 10s));
    auto handed = noop();
    EXPECT_EQ(lane.admit(handed), Admission::handed);
    runner.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(lane.running(), 1u);  // the runner kept its slot
    EXPECT_EQ(lane.waiting(), 0u);

    // Nothing comes: the wait ends by its time, or at once with its context.
    EXPECT_FALSE(lane.next(korvane::Context::background(), 20ms));
    EXPECT_EQ(lane.running(), 0u);
    auto again = noop();
    ASSERT_EQ(lane.admit(again), Admission::run);
    auto ctx = korvane::Context::background().with_cancel();
    std::jthread waiting([&] { EXPECT_FALSE(lane.next(ctx, 600s)); });
    ASSERT_TRUE(ktest::eventually([&] { return lane.idle() == 1; }, 10s));
    ctx.cancel();
    waiting.join();
    EXPECT_EQ(lane.running(), 0u);
    EXPECT_EQ(lane.idle(), 0u);
}

}  // namespace
