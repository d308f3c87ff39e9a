// Events buffered while the dashboard was away, through the daemon binary: on
// the next registration a command sent right after it is answered while the
// backlog is still going out, and the backlog arrives whole, oldest first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

using EventBacklogE2E = ktest::DaemonTest<>;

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
    dir.write("daemon.yaml", "daemon:\n  name: e2e-backlog\n  daemon_id: 11111111-2222-3333-4444-555555555558\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s))
        << daemon.output();
    ASSERT_TRUE(fake.send_command("first", "task:list", json::object()));
    const auto sent = std::chrono::steady_clock::now();
    auto reply = fake.wait_response("first", 120s);
    const auto took = std::chrono::steady_clock::now() - sent;
    const int deliveredThen = events.load();
    ASSERT_TRUE(reply) << daemon.output();
    RecordProperty("reply_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("events_before_reply", deliveredThen);
    EXPECT_LT(deliveredThen, kBuffered) << "the reply waited for the whole backlog";

    ASSERT_TRUE(ktest::eventually([&] { return events.load() >= kBuffered; }, 120s)) << events.load();
    std::vector<int> seqs;
    for (const auto& e : fake.frames_of_type("event"))
        if (e.contains("payload") && e["payload"].contains("seq")) seqs.push_back(e["payload"]["seq"].get<int>());
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kBuffered));
    for (int i = 0; i < kBuffered; ++i) ASSERT_EQ(seqs[i], i) << "out of order at " << i;
}

}  // namespace
