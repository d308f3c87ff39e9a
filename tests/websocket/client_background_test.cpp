// The bound on one kind of background work: who runs, who waits (each
// key in a place of its own, then in the shared ones, within a memory
// bound where the waiting hold their payload), who is refused,
// and how work given up unrun reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/support.hpp"
#include "websocket/client_background.hpp"

namespace {

using korvane::websocket::BackgroundKind;
using korvane::websocket::BackgroundLane;
using korvane::websocket::hostMemoryShare;
using Admission = BackgroundLane::Admission;
namespace background = korvane::websocket::background;

BackgroundLane::Task noop() {
    return BackgroundLane::Task([](const korvane::Context&) {});
}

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
        EXPECT_EQ(lane.admit("", t), s.want) << s.name;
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
    EXPECT_EQ(lane.admit("", t), Admission::queued);

    // At shutdown the waiting ones are dropped and no more are taken; the
    // slots come back as runners end.
    lane.drop("daemon wird beendet");
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(lane.closed(), "daemon wird beendet");
    auto g = task("g");
    EXPECT_EQ(lane.admit("", g), Admission::refused);
    EXPECT_TRUE(g);
    EXPECT_FALSE(lane.next());
    EXPECT_FALSE(lane.next());
    EXPECT_EQ(lane.running(), 0u);
    EXPECT_FALSE(lane.next());  // never below zero
    EXPECT_EQ(ran, std::vector<std::string>{"c"});
}

// A runner whose queue is empty waits a while: the next task goes to it
// rather than to a new runner, and its slot comes back when the wait ends.
TEST(BackgroundLane, AnIdleRunnerTakesTheNextTaskUntilItsWaitEnds) {
    using namespace std::chrono_literals;
    BackgroundLane lane(1, 1);
    auto first = noop();
    ASSERT_EQ(lane.admit("", first), Admission::run);

    std::optional<BackgroundLane::Task> got;
    std::jthread runner([&] { got = lane.next(korvane::Context::background(), 60s); });
    ASSERT_TRUE(ktest::eventually([&] { return lane.idle() == 1; }, 10s));
    auto handed = noop();
    EXPECT_EQ(lane.admit("7", handed), Admission::handed);
    runner.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(lane.running(), 1u);  // the runner kept its slot
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(lane.waiting("7"), 0u);  // a handed task never waited

    // Nothing comes: the wait ends by its time, or at once with its context.
    EXPECT_FALSE(lane.next(korvane::Context::background(), 20ms));
    EXPECT_EQ(lane.running(), 0u);
    auto again = noop();
    ASSERT_EQ(lane.admit("", again), Admission::run);
    auto ctx = korvane::Context::background().with_cancel();
    std::jthread waiting([&] { EXPECT_FALSE(lane.next(ctx, 600s)); });
    ASSERT_TRUE(ktest::eventually([&] { return lane.idle() == 1; }, 10s));
    ctx.cancel();
    waiting.join();
    EXPECT_EQ(lane.running(), 0u);
    EXPECT_EQ(lane.idle(), 0u);
}

// Each server has its own waiting place; beyond those the servers share a
// fixed number, and a task of no server waits only in a shared one.
TEST(BackgroundLane, EachServerWaitsInItsOwnPlaceThenInTheSharedOnes) {
    BackgroundLane lane(1, 2, 1);
    struct Step {
        const char* server;
        Admission want;
    } steps[] = {
        {"a", Admission::run},     {"a", Admission::queued},  // a's own place
        {"a", Admission::queued},  {"a", Admission::queued},  // both shared places
        {"a", Admission::refused},                            // a flood of one server stops here
        {"b", Admission::queued},                             // another server still has its own
        {"b", Admission::refused}, {"", Admission::refused},  {"c", Admission::queued},
    };
    for (const auto& s : steps) {
        auto t = noop();
        EXPECT_EQ(lane.admit(s.server, t), s.want) << s.server;
    }
    EXPECT_EQ(lane.waiting(), 5u);
    EXPECT_EQ(lane.waiting("a"), 3u);
    EXPECT_EQ(lane.waiting("b"), 1u);

    // The oldest task (a's) leaves: a keeps two waiting, one of them now in
    // its own place, so one shared place is free — for a task of no server too.
    ASSERT_TRUE(lane.next());
    EXPECT_EQ(lane.waiting("a"), 2u);
    auto none = noop();
    EXPECT_EQ(lane.admit("", none), Admission::queued);
    auto again = noop();
    EXPECT_EQ(lane.admit("a", again), Admission::refused);
    while (lane.next()) {
    }
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(lane.waiting("a"), 0u);
    EXPECT_EQ(lane.running(), 0u);
}

// The kinds of bulk work take a burst over every server of a host whole —
// however many servers, since each waits in its own place — and refuse a
// flood for one server once its own and the shared places are taken.
TEST(BackgroundLane, ABurstOverManyServersIsTakenAndAFloodForOneIsRefused) {
    struct Case {
        BackgroundKind kind;
        std::size_t servers;
    } cases[] = {{background::kInstalls, 30},          {background::kGameUpdates, 30},
                 {background::kConfigApplies, 20},     {background::kInstalls, 500},
                 {background::kBackups, 30},           {background::kBackups, 500},
                 {background::kMigrationArchives, 30}, {background::kFrameDownloads, 30},
                 {background::kFrameUploads, 30},      {background::kHTTPTransfers, 30},
                 {background::kTreeRemovals, 30},      {background::kServerActions, 83},
                 {background::kListings, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x{}", c.kind.label, c.servers));
        BackgroundLane lane(c.kind);
        for (std::size_t i = 0; i < c.servers; ++i) {
            auto t = noop();
            EXPECT_NE(lane.admit(fmt::format("s{}", i), t), Admission::refused) << i;
        }
        EXPECT_EQ(lane.running(), c.kind.running);
        EXPECT_EQ(lane.waiting(), c.servers - c.kind.running);

        BackgroundLane one(c.kind);
        std::size_t taken = 0;
        for (std::size_t i = 0; i < 10'000; ++i) {
            auto t = noop();
            if (one.admit("s1", t) == Admission::refused) break;
            ++taken;
        }
        EXPECT_EQ(taken, c.kind.running + c.kind.waiting + c.kind.perKey);
    }
}

// Waiting payloads together stay within the lane's memory bound, whatever
// their keys; one always may wait, and what leaves frees its bytes. Bounds
// sized to the host follow its memory and its cores.
TEST(BackgroundLane, WaitingPayloadsStayWithinTheMemoryBoundAndSlotsFollowTheHost) {
    BackgroundLane lane(1, 100, 1, 100);
    auto holding = [](std::size_t bytes) { return BackgroundLane::Task([](const korvane::Context&) {}, {}, bytes); };
    struct Step {
        const char* key;
        std::size_t bytes;
        Admission want;
    } steps[] = {
        {"a", 500, Admission::run},     // running holds what it holds: not counted
        {"b", 150, Admission::queued},  // the first to wait, even above the bound
        {"c", 1, Admission::refused},   // nothing more beside it
        {"d", 0, Admission::queued},    // a task that holds nothing waits in its own place
    };
    for (const auto& st : steps) {
        auto t = holding(st.bytes);
        EXPECT_EQ(lane.admit(st.key, t), st.want) << st.key;
    }
    EXPECT_EQ(lane.held(), 150u);
    ASSERT_TRUE(lane.next());  // b leaves
    EXPECT_EQ(lane.held(), 0u);
    for (const char* key : {"e", "f"}) {
        auto t = holding(50);
        EXPECT_EQ(lane.admit(key, t), Admission::queued) << key;
    }
    auto over = holding(1);
    EXPECT_EQ(lane.admit("g", over), Admission::refused);
    EXPECT_EQ(lane.held(), 100u);

    // The starts' slots are a number per core of the host.
    EXPECT_EQ(korvane::websocket::runningOf(background::kServerStarts),
              std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ(korvane::websocket::runningOf(background::kBackups), background::kBackups.running);

    // The uploads' bound is a share of the host's memory, not a count.
    BackgroundLane uploads(background::kFrameUploads);
    EXPECT_EQ(uploads.maxHeld(), hostMemoryShare(8));
    EXPECT_GE(uploads.maxHeld(), std::size_t{64} << 20);
}

// Every task given up unrun reports, once, in arrival order, with why, and
// lets go of what it holds; its work never runs.
TEST(BackgroundLane, DroppedTasksReportEachAndLetGoOfWhatTheyHold) {
    BackgroundLane lane(1, 2, 1);
    auto held = std::make_shared<int>(0);
    std::vector<std::pair<std::string, std::string>> reported;
    bool ran = false;
    auto task = [&](std::string name) {
        return BackgroundLane::Task([&ran, held](const korvane::Context&) { ran = true; },
                                    [&reported, name](const std::string& why) { reported.emplace_back(name, why); });
    };
    auto first = task("a");
    ASSERT_EQ(lane.admit("1", first), Admission::run);
    for (const char* name : {"b", "c"}) {
        auto t = task(name);
        ASSERT_EQ(lane.admit("2", t), Admission::queued) << name;
    }
    auto silent = BackgroundLane::Task([&ran, held](const korvane::Context&) { ran = true; });  // no report: logged
    ASSERT_EQ(lane.admit("3", silent), Admission::queued);
    first = BackgroundLane::Task();
    ASSERT_EQ(held.use_count(), 4);

    lane.drop("daemon wird beendet");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(reported, (std::vector<P>{{"b", "daemon wird beendet"}, {"c", "daemon wird beendet"}}));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(lane.waiting("2"), 0u);
    EXPECT_FALSE(ran);
    lane.drop("daemon wird beendet");  // nothing twice
    EXPECT_EQ(reported.size(), 2u);
}

// A slot whose runner could not be made comes back; tasks that waited for
// it are dropped with the reason once no runner is left to take them.
TEST(BackgroundLane, ASlotWithoutItsRunnerComesBack) {
    std::vector<std::string> reported;
    auto task = [&](std::string name) {
        return BackgroundLane::Task([](const korvane::Context&) {}, [&reported, name](const std::string& why) {
            reported.push_back(name + ": " + why);
        });
    };
    {
        BackgroundLane lane(2, 1);
        auto a = task("a"), b = task("b"), c = task("c");
        ASSERT_EQ(lane.admit("", a), Admission::run);
        ASSERT_EQ(lane.admit("", b), Admission::run);
        ASSERT_EQ(lane.admit("", c), Admission::queued);
        lane.unrun("kein thread");  // b's runner failed; a's still takes c
        EXPECT_EQ(lane.running(), 1u);
        EXPECT_EQ(lane.waiting(), 1u);
        EXPECT_TRUE(reported.empty());
        ASSERT_TRUE(lane.next());
        EXPECT_FALSE(lane.next());
        EXPECT_EQ(lane.running(), 0u);
    }
    BackgroundLane lane(1, 1);
    auto a = task("a"), b = task("b");
    ASSERT_EQ(lane.admit("", a), Admission::run);
    ASSERT_EQ(lane.admit("", b), Admission::queued);
    lane.unrun("kein thread");
    EXPECT_EQ(reported, std::vector<std::string>{"b: kein thread"});
    EXPECT_EQ(lane.running(), 0u);
    EXPECT_EQ(lane.waiting(), 0u);
    auto d = task("d");
    EXPECT_EQ(lane.admit("", d), Admission::run);
}

}  // namespace
