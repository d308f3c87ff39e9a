/*
 * Checks the pool that keeps RCON connections per target and the queue that runs commands on a
 * bounded set of workers. The pool tests talk to a fake server on a real socket and compare the
 * replies with the server's own counts of connections, passwords and closes, with State and with
 * the captured log. They cover reuse, one reconnect, the pause after repeated failures, closing
 * when idle and the deadline. The queue test blocks its jobs on a condition variable to fill
 * workers and waiting places exactly.
 */
#include "gameserver/rcon/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "gameserver/rcon/source.hpp"
#include "support/fake_rcon.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::rcon;
using namespace std::chrono_literals;
using ktest::FakeSourceServer;

namespace {

struct PoolFixture : ::testing::Test {
    Registry registry;
    ktest::LogCapture logs;
    PoolFixture() {
        SourceOptions o;
        o.connect_timeout = 1s;
        o.first_packet_timeout = 1s;
        o.next_packet_timeout = 100ms;
        // Only srcds is registered. An empty protocol name resolves to it, and both spellings
        // reach the same target, as the tests mix them in Execute and State.
        registry.Register("srcds", SourceDialer(o));
    }
};

}  // namespace

TEST_F(PoolFixture, KeepsOneDriverPerTargetAndReconnectsOnce) {
    FakeSourceServer server;
    Pool pool(registry);
    for (int i = 0; i < 3; ++i) {
        auto r = pool.Execute("", server.address(), "geheim", "list");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "list");
    }
    EXPECT_EQ(server.connections(), 1);

    // The server closed the kept connection: the second attempt succeeds.
    server.dropConnections();
    // Gives the close time to reach the client, so that the next command finds its kept connection
    // dead.
    std::this_thread::sleep_for(50ms);
    auto r = pool.Execute("srcds", server.address(), "geheim", "again");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(server.connections(), 2);
    // A lost connection that the second attempt repairs does not count as a failure.
    EXPECT_EQ(pool.State("", server.address())->failures, 0);
    EXPECT_NE(logs.text().find("🔁 [RCON] Verbindung zu " + server.address() + " verloren, baue neu auf: "),
              std::string::npos);

    // Another password closes the driver and opens one with the new password.
    auto other = pool.Execute("", server.address(), "anders", "x");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "RCON-Authentifizierung fehlgeschlagen: falsches Passwort");
    // One entry per login. "anders" appears once, so a refused password is not tried again; the
    // check below keeps it out of the log.
    EXPECT_EQ(server.passwords(), (std::vector<std::string>{"geheim", "geheim", "anders"}));
    EXPECT_EQ(logs.text().find("anders"), std::string::npos);

    auto unknown = pool.Execute("rest", server.address(), "geheim", "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "RCON-Protokoll \"rest\" wird vom Daemon nicht unterstützt (bekannt: [srcds])");
}

TEST_F(PoolFixture, PausesAfterThreeFailuresAndASuccessResets) {
    const std::string dead = "127.0.0.1:" + std::to_string(ktest::closedPort());
    PoolOptions o;
    o.pause = 95s;
    Pool pool(registry, o);
    for (int i = 1; i <= 3; ++i) {
        auto r = pool.Execute("", dead, "pw", "x");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("RCON-Verbindung fehlgeschlagen")) << r.error().text();
        // Each Execute adds one failure, however many attempts it made inside.
        EXPECT_EQ(pool.State("", dead)->failures, i);
    }
    EXPECT_NE(logs.text().find("⏸️  [RCON] 3 Fehlversuche in Folge – pausiere für 1m35s"), std::string::npos);
    auto paused = pool.Execute("", dead, "pw", "x");
    ASSERT_FALSE(paused);
    // Some time has passed since the pause began, so slightly less than 95 s remains; the text
    // must round this and not cut it to 1m34s.
    EXPECT_EQ(paused.error().text(), "RCON pausiert nach 3 Fehlversuchen – nächster Versuch in 1m35s");

    // Two failures, then a success: the count starts again.
    FakeSourceServer server;
    Pool fresh(registry);
    std::string addr = server.address();
    // Failures are counted per target and not per password, so the two wrong logins stay one short
    // of the limit of three before the right one clears them.
    ASSERT_FALSE(fresh.Execute("", addr, "falsch", "x"));
    ASSERT_FALSE(fresh.Execute("", addr, "falsch", "x"));
    ASSERT_TRUE(fresh.Execute("", addr, "geheim", "x"));
    EXPECT_EQ(fresh.State("", addr)->failures, 0);
    EXPECT_FALSE(fresh.State("", addr)->paused);
}

TEST_F(PoolFixture, ReaperClosesIdleDrivers) {
    FakeSourceServer server;
    PoolOptions o;
    o.idle_timeout = 50ms;
    o.reap_interval = 20ms;
    Pool pool(registry, o);
    ASSERT_TRUE(pool.Execute("", server.address(), "geheim", "x"));
    // Asking for the state does not count as use, otherwise this polling would keep the driver
    // open.
    EXPECT_TRUE(ktest::eventually([&] { return !pool.State("", server.address())->open; }, 3s));
    EXPECT_TRUE(ktest::eventually([&] { return server.closedByPeer() == 1; }, 3s));
    // Stopping twice must be harmless, and the destructor still runs after both calls.
    pool.stop();
    pool.stop();
}

// A command that waits behind a slow one on the same target gives up at its
// deadline without touching the target; the slow one ends at its own.
TEST_F(PoolFixture, TheDeadlineCoversTheWaitForTheTargetAndBothAttempts) {
    // Declared before the server, whose handler changes it from another thread, so it outlives
    // that handler.
    std::atomic<int> commands{0};
    FakeSourceServer server([&](ktest::RconConn& c) {
        auto auth = c.read();
        if (!auth) return;
        c.write(auth->id, 2, "");
        while (auto cmd = c.read(3s)) {
            ++commands;
            c.write(cmd->id + 1000, 0, "noise");  // never the answer
        }
    });
    Pool pool(registry);
    // Both commands share this one point in time. Its 600 ms lie below the 1 s packet timeout of
    // the fixture, so the deadline is what ends the slow command.
    const auto deadline = std::chrono::steady_clock::now() + 600ms;
    auto slow = std::async(std::launch::async, [&] { return pool.Execute("", server.address(), "geheim", "a", deadline); });
    // Waits until the slow command has reached the server and so holds the target; otherwise "b"
    // could get there first.
    ASSERT_TRUE(ktest::eventually([&] { return commands.load() == 1; }, 3s));
    auto waiting = pool.Execute("", server.address(), "geheim", "b", deadline);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().text(), "Zeitlimit des RCON-Befehls überschritten");
    auto r = slow.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Empfangen fehlgeschlagen: Zeitlimit des RCON-Befehls überschritten");
    EXPECT_EQ(commands.load(), 1) << "no second attempt after the deadline, nothing for the one that waited";
    // Only the command that used the connection counts as a failure, not the one that gave up
    // waiting.
    EXPECT_EQ(pool.State("", server.address())->failures, 1);
}

// The queue of the RCON commands: jobs run on the workers it was given, a
// full queue refuses at once, and the workers end with their context.
TEST(CommandQueue, BoundedWorkersAndRefusalWhenFull) {
    Context ctx = Context::background().with_cancel();
    std::vector<std::jthread> workers;
    // The first spawn gets no thread: that Submit is refused, the next makes both.
    int refusals = 2;
    CommandQueue q(2, 3, [&](std::function<void(const Context&)> w) {
        if (refusals-- > 0) return false;
        auto t = korvane::startThread("rcon worker", [w = std::move(w), ctx] { w(ctx); });
        if (t) workers.push_back(std::move(*t));
        return static_cast<bool>(t);
    });
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0}, done{0};
    // Holds its worker until release is set, so the test decides when places become free.
    auto job = [&](const Context&) {
        ++running;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        ++done;
    };
    auto refused = q.Submit(job);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(korvane::Errc::busy)) << refused.error().text();
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(q.Submit(job));
    EXPECT_TRUE(q.Submit(job));
    // Both jobs must have left the queue before it is filled. One still waiting would take one of
    // the three places and make a later Submit fail.
    ASSERT_TRUE(ktest::eventually([&] { return running.load() == 2; }, 3s));
    EXPECT_EQ(workers.size(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Submit(job)) << i;
    EXPECT_FALSE(q.Submit(job)) << "three waiting: full";
    EXPECT_EQ(workers.size(), 2u);
    {
        // Set under the mutex, so a job between checking release and going to sleep cannot miss
        // the notification.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // Two running and three waiting make five; the refused ones never ran.
    ASSERT_TRUE(ktest::eventually([&] { return done.load() == 5; }, 3s));
    // The queue takes work again after being full, and release stays true, so this job ends at
    // once.
    EXPECT_TRUE(q.Submit(job));
    ASSERT_TRUE(ktest::eventually([&] { return done.load() == 6; }, 3s));
    // The cancel must come first: the worker function sees only the context and not the stop
    // request of jthread, so joining without it would wait forever. Clearing here also ends the
    // workers while the queue and the mutex still exist.
    ctx.cancel();
    workers.clear();  // joins: the workers ended with their context
}
