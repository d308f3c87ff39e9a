// The readiness watch: its one thread hands each outcome over and goes on,
// so an outcome whose telling waits (a full send queue) holds neither
// another server's deadline nor that server.
#include "gameserver/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gameserver/server.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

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
