// Events buffered while the dashboard was away, through the daemon binary: on
// the next registration a command sent right after it is answered while the
// backlog is still going out, and the backlog arrives whole, in the order it
// was buffered; a flood of streamed output past the buffer's bound costs only
// streamed output, never a state or an outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "database/database.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

using EventBacklogE2E = ktest::DaemonTest<>;

void writeConfig(ktest::TempDir& dir, ktest::FakeDashboard& fake) {
    dir.write("daemon.yaml", "daemon:\n  name: e2e-backlog\n  daemon_id: 11111111-2222-3333-4444-555555555558\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
}

TEST_F(EventBacklogE2E, CommandAfterRegistrationIsAnsweredWhileTheBacklogDrains) {
    constexpr int kBuffered = 3000;
    ktest::TempDir dir;
    {
        // What a daemon buffered while the dashboard was away.
        auto db = korvane::database::Database::New(dir / "korvane.db");
        ASSERT_TRUE(db) << db.error().text();
        const std::string pad(1000, 'x');
        for (int i = 0; i < kBuffered; ++i)
            ASSERT_TRUE((*db)->LogEvent("status_changed", "gameserver", "s1",
                                        json{{"seq", i}, {"server_id", "s1"}, {"pad", pad}}.dump()));
        ASSERT_TRUE((*db)->Close());
    }

    ktest::FakeDashboard fake;
    // A dashboard that takes its events slowly: the backlog needs several
    // seconds, so a reply that waited for it would come late.
    std::atomic<int> events{0};
    fake.on_frame([&](const json& f, int) {
        if (f.value("type", "") != "event") return;
        ++events;
        std::this_thread::sleep_for(2ms);
    });
    writeConfig(dir, fake);
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s))
        << daemon.output();
    ASSERT_TRUE(fake.send_command("first", "task:list", json::object()));
    auto reply = fake.wait_response("first", 120s);
    const int deliveredThen = events.load();
    ASSERT_TRUE(reply) << daemon.output();
    RecordProperty("events_before_reply", deliveredThen);
    EXPECT_LT(deliveredThen, kBuffered) << "the reply waited for the whole backlog";

    ASSERT_TRUE(ktest::eventually([&] { return events.load() >= kBuffered; }, 300s)) << events.load();
    std::vector<int> seqs;
    for (const auto& e : fake.frames_of_type("event"))
        if (e.contains("payload") && e["payload"].contains("seq")) seqs.push_back(e["payload"]["seq"].get<int>());
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kBuffered));
    for (int i = 0; i < kBuffered; ++i) ASSERT_EQ(seqs[i], i) << "out of order at " << i;
}

// An outage in which twenty inits flood the buffer with progress past its
// bound (10000 rows): a crash, a status change and the outcome of an install
// buffered before the flood still arrive after the reconnect, and so does the
// stage each init ended on; only older progress was dropped, counted in one
// line. A row buffered after the clock was set back comes last all the same.
TEST_F(EventBacklogE2E, StatesAndOutcomesOutliveAFloodOfInitProgressPastTheBound) {
    constexpr int kInits = 20, kPerInit = 600;  // 12000 progress rows
    ktest::TempDir dir;
    int seq = 0;
    {
        // Buffered under no bound here: the daemon brings it within its bound when it opens the store.
        auto db = korvane::database::Database::New(dir / "korvane.db", {.eventBuffer = {1 << 30, 1ll << 40}});
        ASSERT_TRUE(db) << db.error().text();
        auto put = [&](const char* ns, const char* action, const std::string& server, json payload) {
            payload["server_id"] = server;
            payload["seq"] = seq++;
            ASSERT_TRUE((*db)->LogEvent(action, ns, server, payload.dump()));
        };
        put("gameserver", "crashed", "victim", json{{"error", "exit code 137"}});
        put("gameserver", "status_changed", "victim", json{{"status", "crashed"}});
        put("install", "completed", "fresh", json::object());
        const std::string pad(1000, 'x');
        for (int i = 0; i < kPerInit; ++i)
            for (int k = 0; k < kInits; ++k) put("gameserver", "readiness", fmt::format("init-{}", k), json{{"hinweis", pad}});
        put("install", "failed", "broken", json{{"error", "kein Platz"}});
        auto c = (*db)->GetDB().acquire();
        ASSERT_TRUE(c);
        c->db().exec("UPDATE event_log SET created_at = '2000-01-01 00:00:00' WHERE event_type = 'failed'");
    }
    const int buffered = seq, kept = 9000;  // nine tenths of the bound are left after the trim

    ktest::FakeDashboard fake;
    std::atomic<int> events{0};
    fake.on_frame([&](const json& f, int) {
        if (f.value("type", "") == "event") ++events;
    });
    writeConfig(dir, fake);
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    // Only bounds a hang: on a busy host the 9000 rows take minutes.
    ASSERT_TRUE(ktest::eventually([&] { return events.load() >= kept; }, 420s)) << events.load() << "\n"
                                                                                   << daemon.output();
    EXPECT_TRUE(daemon.wait_for_output(fmt::format("{} gepufferte Events verworfen (Puffergrenze 10000 Events / 32 "
                                                   "MiB, die ältesten zuerst)",
                                                   buffered - kept),
                                       10s))
        << daemon.output();

    std::vector<int> seqs;
    std::map<std::string, int> lastStage;
    std::set<std::string> outcomes;
    for (const auto& e : fake.frames_of_type("event")) {
        const json& p = e.value("payload", json::object());
        if (!p.contains("seq")) continue;
        seqs.push_back(p["seq"].get<int>());
        const std::string what = e.value("namespace", "") + "." + e.value("action", "") + " " +
                                 p.value("server_id", "");
        if (e.value("action", "") == "readiness") lastStage[p.value("server_id", "")] = p["seq"].get<int>();
        else outcomes.insert(what);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"gameserver.crashed victim", "gameserver.status_changed victim",
                                               "install.completed fresh", "install.failed broken"}));
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kept));
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "not in the order of buffering";
    EXPECT_EQ(seqs.back(), buffered - 1) << "the row buffered last (with the oldest time) comes last";
    ASSERT_EQ(lastStage.size(), static_cast<std::size_t>(kInits));
    for (int k = 0; k < kInits; ++k)  // each init's newest progress row
        EXPECT_EQ(lastStage[fmt::format("init-{}", k)], 3 + (kPerInit - 1) * kInits + k) << k;
}

}  // namespace
