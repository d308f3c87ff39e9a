/*
 * Checks the rows a store keeps per server: process state, accepted starts and start settings.
 * Each test writes through the store's methods, moves the manual clock where order or timestamps
 * matter, and reads back through the store or as raw column text. Raw SQL sets up column values
 * that the calls under test are then expected to change or leave alone. Timestamps are compared as
 * text, to the second.
 */
#include "store_fixture.hpp"

using namespace korvane;
using namespace korvane::database;
using kdbtest::StoreTest;
using namespace std::chrono_literals;

namespace {

ServerState row(const std::string& id) {
    return ServerState{.RootServerID = 3, .ServerID = id, .SystemUser = "gs-x", .Status = "starting",
                       .InstallPath = "/srv/x", .ConfigJSON = R"({"guild_id":"g"})"};
}

}  // namespace

class StateRows : public StoreTest {
protected:
    std::string col(const std::string& column, const std::string& id = "s1") {
        return scalar(fmt::format("SELECT {} FROM gameserver_processes WHERE server_id = '{}'", column, id));
    }
};

// Runs each status against the same prepared row and compares the columns beside it. Only the
// running case takes the pid it is given; stopped and crashed clear pid and heartbeat, while
// stopping and starting leave both alone.
TEST_F(StateRows, StatusDecidesTheSideColumns) {
    struct Case {
        const char* status;
        std::optional<int64_t> pid;
        std::string want_pid, want_heartbeat, want_failures, want_crashes;
    };
    // Before each case: pid 77, heartbeat set, 2 failures, 1 crash.
    const std::string t0 = "2026-01-01 00:00:00";
    // The pid passed in is not what decides: running without one turns 77 into NULL, and stopping
    // with 1234 keeps 77. Only running sets failures from 2 to 0, and only crashed raises the
    // crash count from 1 to 2.
    Case cases[] = {
        {"running", 1234, "1234", at(), "0", "1"},
        {"running", std::nullopt, "<NULL>", at(), "0", "1"},
        {"stopped", 1234, "<NULL>", "<NULL>", "2", "1"},
        {"crashed", 1234, "<NULL>", "<NULL>", "2", "2"},
        {"stopping", 1234, "77", t0, "2", "1"},
        {"starting", std::nullopt, "77", t0, "2", "1"},
    };
    ASSERT_TRUE(store->SaveServerState(row("s1")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The cases share one row, so it is put back before each; otherwise a crash count or start
        // time from the case before would show up in the next.
        exec("UPDATE gameserver_processes SET pid = 77, last_heartbeat = '" + t0 +
             "', health_check_failures = 2, crash_count = 1, start_time = NULL, last_crash = NULL WHERE server_id = 's1'");
        ASSERT_TRUE(store->UpdateServerStatus("s1", c.status, c.pid));
        EXPECT_EQ(col("status"), c.status);
        EXPECT_EQ(col("pid"), c.want_pid);
        EXPECT_EQ(col("last_heartbeat"), c.want_heartbeat);
        EXPECT_EQ(col("health_check_failures"), c.want_failures);
        EXPECT_EQ(col("crash_count"), c.want_crashes);
        EXPECT_EQ(col("start_time"), std::string(c.status) == "running" ? at() : "<NULL>");
        EXPECT_EQ(col("last_crash") != "<NULL>", std::string(c.status) == "crashed");
    }
}

// Saves over an existing row with a fresh record and expects the crash history to survive it,
// while the other fields follow the new record or are reset.
TEST_F(StateRows, RewriteKeepsCrashesAndChangesTheRest) {
    ASSERT_TRUE(store->SaveServerState(row("s1")));
    ASSERT_TRUE(store->UpdateServerStatus("s1", "crashed"));
    ASSERT_TRUE(store->UpdateServerStatus("s1", "crashed"));
    std::string last_crash = col("last_crash");
    ASSERT_NE(last_crash, "<NULL>");
    exec("UPDATE gameserver_processes SET health_check_failures = 2 WHERE server_id = 's1'");

    // A minute passes so that a last_crash rewritten at save time would differ from the one noted
    // above.
    clock.advance(60s);
    ServerState again = row("s1");
    again.Status = "starting";
    again.InstallPath = "/srv/new";
    again.MySQLID = 9;
    again.CrashCount = 0;  // what a fresh record from the start path carries
    ASSERT_TRUE(store->SaveServerState(again));

    auto all = store->GetAllServerStates();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const ServerState& s = all->front();
    EXPECT_EQ(s.CrashCount, 2);
    EXPECT_EQ(sqlite_timestamp(s.LastCrash.value()), last_crash);
    EXPECT_EQ(s.Status, "starting");
    EXPECT_EQ(s.InstallPath, "/srv/new");
    EXPECT_EQ(s.MySQLID, 9);
    EXPECT_EQ(s.HealthCheckFailures, 0);
    EXPECT_FALSE(s.PID);
    EXPECT_FALSE(s.LastHeartbeat);
}

// The clock moves one second between old and the other two, so age orders the first and insert
// order the pair sharing a second.
TEST_F(StateRows, ReadsOrderAndMissingRows) {
    ASSERT_TRUE(store->SaveServerState(row("old")));
    clock.advance(1s);
    ASSERT_TRUE(store->SaveServerState(row("new")));
    ASSERT_TRUE(store->SaveServerState(row("same-second")));
    ASSERT_TRUE(store->UpdateServerStatus("old", "running", 5));

    auto all = store->GetAllServerStates();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Rows of one second: the later insert first.
    EXPECT_EQ((*all)[0].ServerID, "same-second");
    EXPECT_EQ((*all)[1].ServerID, "new");
    EXPECT_EQ((*all)[2].ServerID, "old");
    EXPECT_FALSE((*all)[0].MySQLID);
    EXPECT_FALSE((*all)[0].PID);
    EXPECT_EQ((*all)[0].ConfigJSON, R"({"guild_id":"g"})");

    auto running = store->GetRunningServers();
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front().ServerID, "old");
    EXPECT_EQ(running->front().PID, 5);

    // Changes to a server without a row are no error; the count read is.
    EXPECT_TRUE(store->UpdateServerHeartbeat("ghost", 1.5, 100));
    EXPECT_TRUE(store->UpdateServerStatus("ghost", "crashed"));
    EXPECT_TRUE(store->DeleteServerState("ghost"));
    // The increment hands back the new count, so with no row there is nothing to read and it
    // fails, unlike the plain updates above.
    auto n = store->IncrementHealthCheckFailures("ghost");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().text().starts_with("failed to get health check failures: ")) << n.error().text();

    EXPECT_EQ(store->IncrementHealthCheckFailures("old").value(), 1);
    EXPECT_EQ(store->IncrementHealthCheckFailures("old").value(), 2);
    // Five seconds on, so the heartbeat time differs from the one the running status wrote; the
    // heartbeat also clears the two failures counted above.
    clock.advance(5s);
    ASSERT_TRUE(store->UpdateServerHeartbeat("old", 12.5, 512));
    EXPECT_EQ(col("health_check_failures", "old"), "0");
    EXPECT_EQ(col("last_heartbeat", "old"), at());
    EXPECT_EQ(col("ram_usage", "old"), "512");

    ASSERT_TRUE(store->DeleteServerState("old"));
    EXPECT_EQ(store->GetRunningServers()->size(), 0u);
}

// An accepted start is kept until the acceptance that wrote it ends: a start
// that ends after the server's next one was accepted leaves the newer one.
TEST_F(StateRows, AcceptedStartsEndByTheirToken) {
    ASSERT_TRUE(store->NoteAcceptedStart({"s1", "cmd-1", R"({"server_id":"s1"})"}));
    ASSERT_TRUE(store->NoteAcceptedStart({"s2", "cmd-2", "{}"}));
    // One row per server: cmd-3 replaces cmd-1 for s1, so two rows remain, not three.
    ASSERT_TRUE(store->NoteAcceptedStart({"s1", "cmd-3", R"({"server_id":"s1","x":1})"}));
    ASSERT_TRUE(store->EndAcceptedStart("s1", "cmd-1"));  // the earlier one: the newer stays
    auto got = store->GetAcceptedStarts();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    std::map<std::string, AcceptedStart> by;
    for (auto& a : *got) by[a.ServerID] = a;
    EXPECT_EQ(by["s1"].Token, "cmd-3");
    EXPECT_EQ(by["s1"].PayloadJSON, R"({"server_id":"s1","x":1})");
    ASSERT_TRUE(store->EndAcceptedStart("s1", "cmd-3"));
    ASSERT_TRUE(store->EndAcceptedStart("never", "t"));
    got = store->GetAcceptedStarts();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().ServerID, "s2");
}

// A server's start settings: a new start replaces the payload and keeps the
// last state; a state change writes only the state; the row goes with the server.
TEST_F(StateRows, StartSettingsKeepTheirStateAcrossStarts) {
    ASSERT_TRUE(store->SaveServerSetup("s1", R"({"a":1})"));
    // Two layers: the result says whether the read worked, the optional inside whether a row
    // exists; a missing row is a success with an empty optional, as the end of the test shows.
    auto one = store->GetServerSetup("s1");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->Status, "offline");
    ASSERT_TRUE(store->SetServerSetupStatus("s1", "running"));
    ASSERT_TRUE(store->SaveServerSetup("s1", R"({"a":2})"));
    ASSERT_TRUE(store->SetServerSetupStatus("never", "running"));  // no row: none made
    one = store->GetServerSetup("s1");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->PayloadJSON, R"({"a":2})");
    EXPECT_EQ((*one)->Status, "running");
    auto all = store->GetServerSetups();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    ASSERT_TRUE(store->DeleteServerSetup("s1"));
    one = store->GetServerSetup("s1");
    ASSERT_TRUE(one);
    EXPECT_FALSE(*one);
}
