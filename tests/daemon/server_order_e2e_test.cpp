// The order of one server's commands and the independence of servers,
// through the daemon binary: a start sent right after a stop takes effect
// after it, and a start task that waits for a game that never becomes ready
// holds back no other server's stop.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

class ServerOrder : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        for (const auto& id : {a, b}) removeServerContainerAtEnd(id);
        dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + (dir.path() / "volumes").string() +
                                     "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
        daemon = std::make_unique<ktest::DaemonProcess>(
            dir.path(), std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }
    // A game that stops at once; without a done text it counts as running
    // after the short fallback, with one that it never prints it never does.
    json startPayload(const std::string& id, bool becomesReady) const {
        json runtime = {{"stop_mode", "sigkill"}};
        json pkg = json::parse(ktest::kKxTestPackage);
        if (!becomesReady) {
            // Neither the done text nor the package's ready line ever comes.
            runtime["done_string"] = "never printed";
            pkg["start"]["ready_when"]["log_line"] = "never printed";
        }
        return {{"server_id", id},
                {"guild_id", "g1"},
                {"package", pkg},
                {"game_data", {{"docker_image", testImage()}, {"runtime", runtime}}}};
    }
    // The statuses the dashboard was told of a server, from frame `from` on.
    std::vector<std::string> statuses(const std::string& id, std::size_t from = 0) const {
        std::vector<std::string> out;
        auto frames = fake.frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            const json& f = frames[i].json;
            if (f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == id)
                out.push_back(f["payload"].value("status", ""));
        }
        return out;
    }
    bool told(const std::string& id, const std::string& status, std::chrono::milliseconds within,
              std::size_t from = 0) {
        return fake
            .wait_frame(
                [&](const json& f) {
                    return f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == id &&
                           f["payload"].value("status", "") == status;
                },
                within, from)
            .has_value();
    }
    void startAndWait(const std::string& id, bool becomesReady) {
        const std::size_t from = fake.frames().size();
        auto r = command("start-" + id + std::to_string(from), "gameserver.start", startPayload(id, becomesReady));
        ASSERT_EQ(r.value("success", false), true) << r.dump();
        ASSERT_TRUE(told(id, becomesReady ? "running" : "starting", 90s, from)) << daemon->output();
    }
    json command(const std::string& cmdID, const std::string& name, const json& payload) {
        EXPECT_TRUE(fake.send_command(cmdID, name, payload));
        auto r = fake.wait_response(cmdID, 60s);
        EXPECT_TRUE(r) << "no answer to " << name;
        return r ? (*r)["payload"] : json();
    }
    // The state of a task in the daemon's store, read beside the daemon.
    std::string taskStatus(const std::string& taskID) {
        SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READONLY, 10000);
        SQLite::Statement q(store, "SELECT status FROM task_queue WHERE id = ?");
        q.bind(1, taskID);
        return q.executeStep() ? q.getColumn(0).getString() : "none";
    }

    const std::string a = ktest::pidName("71"), b = ktest::pidName("72");
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(ServerOrder, AStartSentRightAfterAStopEndsRunning) {
    startAndWait(a, true);
    const std::size_t from = fake.frames().size();
    ASSERT_TRUE(fake.send_command("stop", "gameserver.stop", {{"server_id", a}}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fake.send_command("start", "gameserver.start", startPayload(a, true)));
    auto stopReply = fake.wait_response("stop", 60s), startReply = fake.wait_response("start", 60s);
    ASSERT_TRUE(stopReply && startReply) << daemon->output();
    EXPECT_EQ((*stopReply)["payload"].value("task_status", ""), "queued") << stopReply->dump();
    EXPECT_EQ((*startReply)["payload"].value("success", false), true) << startReply->dump();

    // The stop first, then the start: the server runs again.
    ASSERT_TRUE(told(a, "running", 120s, from)) << daemon->output();
    EXPECT_EQ(statuses(a, from), (std::vector<std::string>{"stopping", "stopped", "starting", "running"}))
        << daemon->output();
    auto logs = command("logs", "gameserver.logs", {{"server_id", a}});
    EXPECT_EQ(logs.value("success", false), true) << logs.dump();
}

TEST_F(ServerOrder, ANeverReadyStartTaskHoldsNoOtherServersStop) {
    // A's start task: A has its package from a first start, is stopped, and
    // then restarted by a task (as the health check queues one) whose game
    // never becomes ready.
    startAndWait(a, false);
    std::size_t from = fake.frames().size();
    ASSERT_EQ(command("stop-a", "gameserver.stop", {{"server_id", a}}).value("task_status", ""), "queued");
    ASSERT_TRUE(told(a, "stopped", 90s, from)) << daemon->output();

    from = fake.frames().size();
    const std::string startTask = "00000000-0000-4000-8000-000000000071";
    {
        json payload = startPayload(a, false);
        payload.erase("package");
        payload["daemon_id"] = "11111111-2222-3333-4444-555555555555";
        payload["install_path"] = "gameservers/" + a;
        payload["startup_command"] = "./start.sh";
        SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READWRITE, 10000);
        SQLite::Statement ins(store,
                              "INSERT INTO task_queue (id, task_type, server_id, guild_id, payload_json, status, "
                              "priority, max_attempts) VALUES (?, 'server_start', ?, 'g1', ?, 'pending', 5, 3)");
        ins.bind(1, startTask);
        ins.bind(2, a);
        ins.bind(3, payload.dump());
        ins.exec();
    }
    ASSERT_TRUE(told(a, "starting", 60s, from)) << daemon->output();

    // B starts and stops while A's task waits for its readiness.
    startAndWait(b, true);
    from = fake.frames().size();
    ASSERT_EQ(command("stop-b", "gameserver.stop", {{"server_id", b}}).value("task_status", ""), "queued");
    EXPECT_TRUE(told(b, "stopped", 90s, from)) << daemon->output();
    EXPECT_EQ(taskStatus(startTask), "running");
    EXPECT_EQ(statuses(a, from), std::vector<std::string>{});

    // A stop of A ends its start task's wait, and A then stops.
    from = fake.frames().size();
    ASSERT_EQ(command("stop-a2", "gameserver.stop", {{"server_id", a}}).value("task_status", ""), "queued");
    EXPECT_TRUE(told(a, "stopped", 90s, from)) << daemon->output();
    EXPECT_TRUE(ktest::eventually([&] { return taskStatus(startTask) == "cancelled"; }, 60s));
}

}  // namespace
