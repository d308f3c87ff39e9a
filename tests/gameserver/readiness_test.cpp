// The readiness watch: its one thread hands each outcome over and goes on,
// so an outcome whose telling waits (a full send queue) holds neither
// another server's deadline nor that server.
#include "gameserver/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "gameserver/server.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

TEST(ReadyCondition, FromTheDoneTextAndTheJob) {
    // What decides a start's readiness: the texts the console reader looks
    // for, whether anything but the fallback timer decides, and the bound.
    protocol::QuerySpec query{"a2s", 27015};
    struct Case {
        const char* name;
        std::string done;
        protocol::Ready ready;
        std::vector<std::string> texts;
        bool named;
        std::chrono::seconds timeout;
    } cases[] = {
        {"nothing named: the timer", "", {}, {}, false, 0s},
        {"a bound alone names nothing", "", {.timeout_sec = 30}, {}, false, 0s},
        {"done text", "Ready", {}, {"Ready"}, true, 0s},
        {"log lines, empty ones left out", "", {.log_line = {"A", "", "B"}, .timeout_sec = 120}, {"A", "B"}, true, 120s},
        {"done text and the same log line once", "A", {.log_line = {"A", "B"}}, {"A", "B"}, true, 0s},
        {"a port the init checks", "", {.port = 2302, .timeout_sec = 9}, {}, true, 9s},
        {"a query the init asks", "", {.query = query}, {}, true, 0s},
        {"a bound beyond a day", "", {.log_line = {"A"}, .timeout_sec = INT64_MAX}, {"A"}, true, 86400s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = readyCondition(c.done, c.ready);
        EXPECT_EQ(got.texts, c.texts);
        EXPECT_EQ(got.named, c.named);
        EXPECT_EQ(got.timeout, c.timeout);
    }
    const auto both = readyCondition("Done (", {.log_line = {"Network revision name"}});
    EXPECT_TRUE(both.matches("[12:00] Network revision name: 13.4"));
    EXPECT_TRUE(both.matches("Done (3.2s)!"));
    EXPECT_FALSE(both.matches("network revision name"));
}

TEST(ReadinessWatch, AnOutcomeThatWaitsHoldsNoOtherWait) {
    ReadinessWatch watch;
    auto a = Server::NewServer("a", "a", "t");
    auto b = Server::NewServer("b", "b", "t");
    a->SetState(StateStarting);
    b->SetState(StateStarting);

    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> aTelling{false};
    std::atomic<bool> aReady{false};
    watch.Watch(Context::background(), a, 1h, [&](const Status& ready, bool) {
        aReady = ready.has_value();
        aTelling = true;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });  // as a send into a full queue
    });
    ASSERT_TRUE(a->MarkRunningIfStarting());
    ASSERT_TRUE(ktest::eventually([&] { return aTelling.load(); }, 60s));

    // While a's outcome is still being told, b's wait runs out: the watch
    // ends it and lets go of b.
    std::atomic<bool> bTold{false};
    std::atomic<bool> bLimit{false};
    watch.Watch(Context::background(), b, 1ms, [&](const Status& ready, bool limit) {
        bLimit = !ready && limit;
        bTold = true;
    });
    std::weak_ptr<Server> heldB = b;
    b.reset();
    EXPECT_TRUE(ktest::eventually([&] { return heldB.expired(); }, 60s));
    EXPECT_FALSE(bTold.load());  // told in the order the waits ended

    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ktest::eventually([&] { return bTold.load(); }, 60s));
    EXPECT_TRUE(aReady.load());
    EXPECT_TRUE(bLimit.load());
    watch.Stop();
}

// The outcomes handed over when the watch stops are still told, each once.
TEST(ReadinessWatch, StopTellsEveryWaitOnce) {
    ReadinessWatch watch;
    std::atomic<int> told{0};
    std::vector<std::shared_ptr<Server>> servers;
    for (int i = 0; i < 20; ++i) {
        auto s = Server::NewServer("s" + std::to_string(i), "s", "t");
        s->SetState(StateStarting);
        watch.Watch(Context::background(), s, 1h, [&](const Status&, bool) { ++told; });
        if (i % 2) s->MarkRunningIfStarting();
        servers.push_back(std::move(s));
    }
    watch.Stop();
    EXPECT_EQ(told.load(), 20);
    // After the stop a new wait ends at once, on the caller's thread.
    watch.Watch(Context::background(), servers[0], 1h, [&](const Status& st, bool) {
        EXPECT_FALSE(st);
        ++told;
    });
    EXPECT_EQ(told.load(), 21);
}
