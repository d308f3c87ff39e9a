/*
 * Drives the health check worker over a stored set of servers and a clock moved by hand, then
 * checks what a pass leaves behind. A stale heartbeat has to be seen in three passes before the
 * server counts as crashed, while a process that is gone is enough in one. A crash goes into the
 * server's row, to the in-memory server if a manager is set, out as an event through the sender
 * slot, and may queue a start task. Most tests call the pass directly on the test thread; the last
 * one runs the worker's own loop.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "../database/store_fixture.hpp"
#include "worker/health_worker.hpp"

using namespace korvane;
using namespace korvane::database;
using namespace korvane::worker;
using namespace std::chrono_literals;

namespace {

// Keeps copies of what the sender was given, so a test can look at it after the callback has
// returned.
struct SentEvent {
    std::string ns, action;
    nlohmann::json payload;
};

class HealthTest : public kdbtest::StoreTest {
protected:
    void SetUp() override {
        kdbtest::StoreTest::SetUp();
        // The empty deleter leaves ownership with the fixture's store; a normal one would free the
        // database a second time. The pointer therefore does not keep the database alive.
        shared = std::shared_ptr<Database>(store.get(), [](Database*) {});
        worker = std::make_unique<HealthCheckWorker>(shared, jsonlog::Logger(logs), slot);
    }
    // The worker has to go first: it uses a database it does not own, and mu and events, which the
    // bound sender writes to, are declared after it and would be destroyed before it.
    void TearDown() override { worker.reset(); }

    // A server stored as running, with a heartbeat now.
    void running(const std::string& id, std::optional<int64_t> pid = std::nullopt,
                 const std::string& config = R"({"guild_id":"g7","daemon_id":"d"})") {
        // The row has to exist before its status can be updated; the process id comes in only with
        // that second step.
        ASSERT_TRUE(store->SaveServerState(
            {.RootServerID = 1, .ServerID = id, .SystemUser = "gs-1", .Status = "starting", .ConfigJSON = config}));
        ASSERT_TRUE(store->UpdateServerStatus(id, "running", pid));
    }
    // The worker holds the same slot, so binding works after the worker was built. The lock is
    // needed because the loop calls the sender from outside the test thread.
    void attach_sender() {
        slot->Bind([this](const Context&, const std::string& ns, const std::string& action,
                          const nlohmann::json& payload) -> Status {
            std::lock_guard l(mu);
            events.push_back({ns, action, payload});
            return ok();
        });
    }
    // Values come back as text: numbers are compared as "2", and an SQL NULL reads "<NULL>".
    std::string col(const std::string& id, const std::string& column) {
        return scalar(fmt::format("SELECT {} FROM gameserver_processes WHERE server_id = '{}'", column, id));
    }
    // A failed read throws at value() and so fails the test, instead of passing for a server
    // without tasks.
    std::vector<Task> tasks(const std::string& id) { return store->GetTasksByServer(id, -1).value(); }

    std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
    std::shared_ptr<Database> shared;
    std::shared_ptr<events::SenderSlot> slot = std::make_shared<events::SenderSlot>();
    std::unique_ptr<HealthCheckWorker> worker;
    std::mutex mu;
    std::vector<SentEvent> events;
};

// The registry's shape as the worker uses it.
struct FakeServer {
    std::string state = "running";
    void SetState(std::string_view s) { state = s; }
};
struct FakeManager {
    std::map<std::string, std::shared_ptr<FakeServer>> servers;
    // Gives null for an unknown id, so a server can be in the store without being in the manager.
    std::shared_ptr<FakeServer> Get(const std::string& id) const {
        auto it = servers.find(id);
        return it == servers.end() ? nullptr : it->second;
    }
};

// A process id that names no process.
constexpr int64_t kGonePid = 2147480000;

}  // namespace

// A heartbeat 60 seconds old is still fresh, and a row with neither heartbeat nor process id gives
// nothing to judge by. Three passes are run because that many would turn a stale server into a
// crashed one.
TEST_F(HealthTest, FreshOrUnknownServersPass) {
    running("fresh-live", static_cast<int64_t>(::getpid()));
    running("no-heartbeat-no-pid");
    exec("UPDATE gameserver_processes SET last_heartbeat = NULL WHERE server_id = 'no-heartbeat-no-pid'");
    clock.advance(60s);
    for (int pass = 0; pass < 3; ++pass) worker->performHealthChecks();
    for (const char* id : {"fresh-live", "no-heartbeat-no-pid"}) {
        EXPECT_EQ(col(id, "status"), "running") << id;
        EXPECT_EQ(col(id, "health_check_failures"), "0") << id;
    }
}

TEST_F(HealthTest, ThirdStalePassMarksCrashedReportsAndRestarts) {
    attach_sender();
    auto manager = std::make_shared<FakeManager>();
    auto srv = std::make_shared<FakeServer>();
    manager->servers["s1"] = srv;
    worker->SetServerManager(manager);

    running("s1");
    // The clock moves once for all three passes, so the count follows the number of passes and not
    // the time that went by.
    clock.advance(91s);
    worker->performHealthChecks();
    worker->performHealthChecks();
    EXPECT_EQ(col("s1", "health_check_failures"), "2");
    EXPECT_EQ(col("s1", "status"), "running");
    EXPECT_TRUE(events.empty());

    worker->performHealthChecks();
    EXPECT_EQ(col("s1", "status"), "crashed");
    EXPECT_EQ(col("s1", "crash_count"), "1");
    // The old heartbeat is cleared with the crash, so it cannot count against the server once it
    // is started again.
    EXPECT_EQ(col("s1", "last_heartbeat"), "<NULL>");
    EXPECT_EQ(srv->state, "crashed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ns, "gameserver");
    EXPECT_EQ(events[0].action, "status_changed");
    // The timestamp comes from the test clock in whole seconds, which is why the payload can be
    // compared exactly.
    EXPECT_EQ(events[0].payload,
              (nlohmann::json{{"server_id", "s1"},
                              {"status", "crashed"},
                              {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(
                                                clock.now().time_since_epoch()).count()}}));
    // Needed beside the comparison above, since json treats an integer and a float of the same
    // value as equal.
    EXPECT_TRUE(events[0].payload["timestamp"].is_number_integer());
    auto queued = tasks("s1");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].TaskType, "server_start");
    EXPECT_EQ(queued[0].Priority, 5);
    EXPECT_EQ(queued[0].GuildID, "g7");
    // The start task carries the stored config text unchanged, and the guild id is read out of
    // that same text.
    EXPECT_EQ(queued[0].PayloadJSON, R"({"guild_id":"g7","daemon_id":"d"})");

    // Not running any more: the next pass leaves it alone.
    worker->performHealthChecks();
    EXPECT_EQ(col("s1", "crash_count"), "1");
}

// Two stale passes bring the count to 2. After the heartbeat the next stale pass gives 1, not 3,
// so only stale passes in a row add up to a crash.
TEST_F(HealthTest, HeartbeatBetweenStalePassesStartsTheCountAgain) {
    running("s1");
    clock.advance(91s);
    worker->performHealthChecks();
    worker->performHealthChecks();
    ASSERT_TRUE(store->UpdateServerHeartbeat("s1", 1, 1));
    clock.advance(91s);
    worker->performHealthChecks();
    EXPECT_EQ(col("s1", "health_check_failures"), "1");
    EXPECT_EQ(col("s1", "status"), "running");
}

// The clock is not moved, so the heartbeats are fresh and the missing process alone causes the
// crash. A restart needs a config that is a JSON object and a crash count below the limit: with 3
// earlier crashes the fourth is stored but queues nothing.
TEST_F(HealthTest, GoneProcessCrashesAtOnceAndRestartRules) {
    struct Case {
        const char* id;
        std::string config;
        int64_t crashes_before;
        bool restart;
        // Compared only where a restart is expected. A config without a guild id still restarts,
        // under "unknown".
        std::string guild;
    } cases[] = {
        {"plain", R"({"daemon_id":"d"})", 0, true, "unknown"},
        {"limit", R"({"guild_id":"g"})", 3, false, ""},
        {"no-config", "", 0, false, ""},
        {"not-object", "[1,2]", 0, false, ""},
        {"broken", "{nope", 0, false, ""},
    };
    // All rows are in place before the single pass, so this also shows that an unusable config
    // does not keep the other servers from being handled.
    for (const auto& c : cases) {
        running(c.id, kGonePid, c.config);
        exec(fmt::format("UPDATE gameserver_processes SET crash_count = {} WHERE server_id = '{}'", c.crashes_before, c.id));
    }
    worker->performHealthChecks();  // no sender attached: the crash is stored all the same
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(col(c.id, "status"), "crashed");
        EXPECT_EQ(col(c.id, "crash_count"), std::to_string(c.crashes_before + 1));
        auto queued = tasks(c.id);
        ASSERT_EQ(queued.size(), c.restart ? 1u : 0u);
        if (c.restart) {
            EXPECT_EQ(queued[0].GuildID, c.guild);
        }
    }
    // The log covers all five servers together, so each line only has to come from one of them,
    // such as the limit message from "limit".
    std::string text = logs->text();
    for (const char* line : {"❌ Process not alive, marking as crashed", "WebSocket client not set - skipping status event",
                             "🚫 Max auto-restart limit reached - manual intervention required",
                             "No config_json found - cannot auto-restart",
                             "Failed to parse payload for guild_id extraction", "🔄 Auto-restart task created",
                             "\"component\":\"HealthCheckWorker\""})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The crash takes three stale passes, so reaching it shows that the loop keeps ticking after its
// first check.
TEST_F(HealthTest, LoopChecksAtOnceAndOnEveryTick) {
    running("s1");
    clock.advance(91s);
    // Replaces the fixture's worker, which was never started, with one that ticks quickly enough
    // for a test.
    worker = std::make_unique<HealthCheckWorker>(shared, jsonlog::Logger(logs), slot, HealthCheckOptions{.checkInterval = 10ms});
    attach_sender();
    worker->Start();
    ASSERT_TRUE(ktest::eventually([&] { return col("s1", "status") == "crashed"; }, 10s));
    // Stopped before the counts are taken, as they need a worker that no longer writes. Ticks
    // between the crash and the stop must not have added a second task or event.
    worker->Stop();
    EXPECT_EQ(tasks("s1").size(), 1u);
    std::lock_guard l(mu);
    EXPECT_EQ(events.size(), 1u);
}
