/*
 * Exercises the port manager against a real SQLite file in a temporary directory. The tests
 * allocate and release ports through its methods, then check the result by counting rows in
 * port_assignments or by searching the captured log. Raw SQL on the same database plants or breaks
 * state behind the manager's back. A pool has to be registered for a root server, or valid
 * defaults passed at construction, before ports can be handed out. The range rules are checked
 * separately, without a database.
 */
#include "manager/port_manager.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/log.hpp"
#include "database/database.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace korvane::manager {
namespace {

class PortManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with a null
        // store.
        auto db = database::Database::New(dir.path() / "korvane.db");
        ASSERT_TRUE(db) << db.error().text();
        store = std::move(*db);
    }

    // Uses EXPECT because ASSERT needs a void function, so a failed construction is recorded and
    // yields nullptr. The manager gets a raw pointer into store and must not outlive it. Managers
    // local to a test body are gone before the fixture is.
    std::unique_ptr<PortManager> make(int start = 0, int end = 0) {
        auto pm = NewPortManager(&store->GetDB(), start, end);
        EXPECT_TRUE(pm) << pm.error().text();
        return pm ? std::move(*pm) : nullptr;
    }
    // The condition is spliced into the SQL as it stands; the default "1" is true for every row.
    int64_t count(const std::string& where = "1") {
        auto c = store->GetDB().acquire();
        SQLite::Statement q(c->db(), "SELECT COUNT(*) FROM port_assignments WHERE " + where);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    void exec(const std::string& sql) {
        auto c = store->GetDB().acquire();
        c->db().exec(sql);
    }

    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its file.
    ktest::TempDir dir;
    std::unique_ptr<database::Database> store;
    ktest::LogCapture capture;
};

TEST_F(PortManagerTest, RequiresHandleAndKeepsRowsOfExistingTables) {
    auto none = NewPortManager(nullptr, 0, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "database is required");

    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs1", 2000, 2001));
    ASSERT_TRUE(pm->AllocatePort("g", "s", "rs1", "game"));
    auto again = make();  // creation script runs again over existing tables
    EXPECT_EQ(count(), 1);
    // This manager never registers rs1 itself. Getting 2001 shows that it found both the stored
    // pool and the row that holds 2000.
    EXPECT_EQ(again->AllocatePort("g", "s2", "rs1", "game").value(), 2001);
}

// Each row fills in one more argument, so the error names the first one missing. The last row
// passes the argument checks and fails at the pool lookup.
TEST_F(PortManagerTest, ArgumentChecksInOrder) {
    auto pm = make();
    struct Case {
        std::string guild, server, root, want;
    } cases[] = {
        {"", "", "", "invalid guild ID"},
        {"g", "", "", "server ID is required"},
        {"g", "s", "", "rootserver ID is required"},
        {"g", "s", "rs", "port pool not found"},
    };
    for (const auto& c : cases) {
        auto r = pm->AllocatePort(c.guild, c.server, c.root, "game");
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_TRUE(is_port_error(pm->AllocatePort("", "s", "rs", "x").error(), port_errors::InvalidGuildID));
    EXPECT_EQ(count(), 0);
    // With defaults of 0 and 0, a missing pool is reported without an attempt to register one.
    EXPECT_EQ(capture.text().find("auto-registriere"), std::string::npos);
}

TEST_F(PortManagerTest, AutoRegistersDefaultPoolOnce) {
    auto pm = make(30000, 30010);
    EXPECT_EQ(pm->AllocatePort("g", "s", "rs", "game").value(), 30000);
    EXPECT_EQ(pm->AllocatePort("g", "s", "rs", "query").value(), 30001);
    const auto text = capture.text();
    const std::string warn = "⚠️  [PortManager] Port-Pool für rs nicht gefunden – auto-registriere 30000-30010";
    auto first = text.find(warn);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching from just past the first hit proves that the second allocation found the pool
    // already registered.
    EXPECT_EQ(text.find(warn, first + 1), std::string::npos);
}

TEST_F(PortManagerTest, AutoRegistrationWithInvalidDefaultsFailsAsMissingPool) {
    // A start of 100 is below the 1024 minimum, so no pool can be made from these defaults.
    auto pm = make(100, 200);
    auto r = pm->AllocatePort("g", "s", "rs", "game");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "port pool not found");
}

TEST_F(PortManagerTest, LowestFreePortReuseAndExhaustion) {
    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs", 2000, 2002));
    // A leftover of an older range must not block the current one.
    exec("INSERT INTO port_assignments VALUES (1500, 'old', 'g', 'x', 'rs', '2020-01-01 00:00:00')");
    // The planted row makes four rows for a pool of three ports, yet 2000 to 2002 are all handed
    // out: only rows inside the range count as taken.
    EXPECT_EQ(pm->AllocatePort("g", "a", "rs", "game").value(), 2000);
    EXPECT_EQ(pm->AllocatePort("g", "b", "rs", "game").value(), 2001);
    EXPECT_EQ(pm->AllocatePort("g", "c", "rs", "game").value(), 2002);
    auto full = pm->AllocatePort("g", "d", "rs", "game");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "port pool exhausted");
    // Another root server has its own numbering.
    ASSERT_TRUE(pm->RegisterPortPool("rs2", 2000, 2002));
    EXPECT_EQ(pm->AllocatePort("g", "d", "rs2", "game").value(), 2000);

    ASSERT_TRUE(pm->ReleasePortsByServer("g", "a"));
    // The gap left by server a is filled first, as the search takes the lowest free port.
    EXPECT_EQ(pm->AllocatePort("g", "e", "rs", "game").value(), 2000);
}

TEST_F(PortManagerTest, AllocatePortsRollsBackOnlyWhatItTook) {
    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs", 2000, 2003));
    ASSERT_TRUE(pm->AllocatePort("g", "other", "rs", "game"));
    ASSERT_TRUE(pm->AllocatePort("g", "s", "rs", "earlier"));  // made before the call: the container's, kept
    // The 99 is a marker that shows whether the call wrote to the list.
    std::vector<int> fresh{99};
    // Four ports, two already held: game takes 2002, query takes 2003 and nothing is left for
    // rcon. Both new rows must go again, while 2001 stays.
    auto r = pm->AllocatePorts("g", "s", "rs", {"game", "query", "rcon"}, &fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to allocate rcon port: port pool exhausted");
    // The added text naming the port type must not hide the error kind from callers.
    EXPECT_TRUE(is_port_error(r.error(), port_errors::PoolExhausted));
    EXPECT_EQ(fresh, std::vector<int>{99}) << "left alone on failure";
    EXPECT_EQ(count("server_id = 's'"), 1);
    EXPECT_EQ(count("server_id = 's' AND port = 2001 AND port_type = 'earlier'"), 1);
    EXPECT_EQ(count("server_id = 'other'"), 1);

    auto ok = pm->AllocatePorts("g", "s", "rs", {"game", "query"}, &fresh);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, (std::map<int, std::string>{{2002, "game"}, {2003, "query"}}));
    // On success the list is replaced, not appended to: the 99 is gone.
    EXPECT_EQ(fresh, (std::vector<int>{2002, 2003}));
    EXPECT_TRUE(pm->AllocatePorts("g", "s", "rs", {}).value().empty());
}

// A reinstall keeps the ports the server holds for the same types and gives
// back the ones no type asks for any more (also duplicates that earlier
// reinstalls left), so it never takes fresh ports without returning old ones.
TEST_F(PortManagerTest, AllocatePortsForAReinstallReusesAndReturnsEarlierPorts) {
    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs", 2000, 2009));
    auto first = pm->AllocatePorts("g", "s", "rs", {"game", "query", "rcon"});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, (std::map<int, std::string>{{2000, "game"}, {2001, "query"}, {2002, "rcon"}}));
    // Values are positional: port, type, guild, server, root server, time. The server now holds
    // two game ports, 2000 and 2005, of which the lower is kept.
    exec("INSERT INTO port_assignments VALUES (2005, 'game', 'g', 's', 'rs', '2020-01-01 00:00:00')");

    std::vector<int> fresh;
    auto again = pm->AllocatePorts("g", "s", "rs", {"game", "query", "voice"}, &fresh);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, (std::map<int, std::string>{{2000, "game"}, {2001, "query"}, {2003, "voice"}}))
        << "voice takes a fresh port; rcon's 2002 and the duplicate 2005 are given back after";
    // Reused ports are left out, so the list names just what this call added.
    EXPECT_EQ(fresh, std::vector<int>{2003});
    EXPECT_EQ(count("server_id = 's'"), 3);
    EXPECT_EQ(count("server_id = 's' AND port = 2005"), 0);
    EXPECT_EQ(count("server_id = 's' AND port_type = 'rcon'"), 0);
}

TEST_F(PortManagerTest, ReleaseByGuildOrServerOnly) {
    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs", 2000, 2010));
    // Both guilds use the same server ID, so only the guild tells their rows apart.
    for (auto g : {"g1", "g2"}) ASSERT_TRUE(pm->AllocatePort(g, "s", "rs", "game"));
    ASSERT_TRUE(pm->ReleasePortsByServer("g1", "s"));
    EXPECT_EQ(count("server_id = 's'"), 1);
    EXPECT_EQ(capture.text().find("guild_id leer/unknown"), std::string::npos);

    // Restores the g1 row, so the "unknown" pass has rows of two guilds to delete. The
    // empty-string pass then finds none and must still succeed.
    ASSERT_TRUE(pm->AllocatePort("g1", "s", "rs", "game"));
    for (std::string g : {"unknown", ""}) {
        ASSERT_TRUE(pm->ReleasePortsByServer(g, "s"));
        EXPECT_EQ(count("server_id = 's'"), 0);
    }
    EXPECT_NE(capture.text().find("⚠️  [PortManager] guild_id leer/unknown – lösche Ports nur per server_id: s"),
              std::string::npos);
}

TEST_F(PortManagerTest, DatabaseFailuresCarryTheFixedFront) {
    auto pm = make();
    ASSERT_TRUE(pm->RegisterPortPool("rs", 2000, 2010));
    // The pool registration survives the drop, so AllocatePort gets past the pool lookup and fails
    // on reading the assignments.
    exec("DROP TABLE port_assignments");
    auto rel = pm->ReleasePortsByServer("g", "s");
    ASSERT_FALSE(rel);
    // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
    // rest open.
    EXPECT_EQ(rel.error().text().rfind("port release failed: ", 0), 0u) << rel.error().text();
    EXPECT_TRUE(is_port_error(rel.error(), port_errors::ReleaseFailed));
    auto alloc = pm->AllocatePort("g", "s", "rs", "game");
    ASSERT_FALSE(alloc);
    EXPECT_EQ(alloc.error().text().rfind("failed to query allocated ports: ", 0), 0u) << alloc.error().text();
}

// Start is checked first, then end, then their order: 65536-70000 breaks both limits but reports
// the start. Equal ends are refused, so the narrowest valid range, such as 1024-1025, has two
// ports.
TEST(PortRange, ValidationOrder) {
    struct Case {
        int start, end;
        const char* want;  // nullptr: valid
    } cases[] = {
        {1023, 2000, "invalid port range: start port must be 1024-65535"},
        {65536, 70000, "invalid port range: start port must be 1024-65535"},
        {1024, 65536, "invalid port range: end port must be 1024-65535"},
        {5000, 5000, "invalid port range: start port must be less than end port"},
        {6000, 5000, "invalid port range: start port must be less than end port"},
        {1024, 1025, nullptr},
    };
    for (const auto& c : cases) {
        auto st = PortManager::ValidatePortRange(c.start, c.end);
        if (!c.want) {
            EXPECT_TRUE(st) << c.start << "-" << c.end;
            continue;
        }
        ASSERT_FALSE(st) << c.start << "-" << c.end;
        EXPECT_EQ(st.error().text(), c.want);
        EXPECT_TRUE(is_port_error(st.error(), port_errors::InvalidRange));
    }
}

}  // namespace
}  // namespace korvane::manager
