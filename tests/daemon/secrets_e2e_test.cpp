// Marked secrets sent through the daemon binary (the Steam login and a
// branch password for the update, the game's RCON and server passwords),
// looked for from the other side: the game container as the engine shows it,
// its job file, the processes of the host, the raw bytes of korvane.db, its
// -wal and -shm after a start, a kill -9, an update and a removal, the log at
// debug level and everything the daemon sent to the dashboard. A server the
// next daemon rebuilds from its sealed start record still stops by its stop
// command and starts again; with the seal key lost, the record is refused
// with a clear error and the server is followed without it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/install_image.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/secret_scan.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

class Secrets : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        sid = ktest::pidName("95");
        removeServerContainerAtEnd(sid);
        removeContainerAtEnd("kx-install-" + sid);
        const std::string m = std::to_string(::getpid());
        steam = {"hoster-user-" + m, "steam-pass-" + m, "GUARD" + m};
        game = {"rcon-pass-" + m, "server-pass-" + m};
        branchPassword = "branch-pass-" + m;
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-secrets", "11111111-2222-3333-4444-555555555595",
                                                         fake.url(), dir.path(), "debug"));
        launch();
    }
    void launch() {
        daemon = ktest::launchDaemon(dir.path(), fake);
        ASSERT_TRUE(daemon->wait_for_output(ktest::kConnected, 90s)) << daemon->output();
    }
    json env() const {
        return {{"STEAM_USER", steam[0]},    {"STEAM_PASS", steam[1]},      {"STEAM_AUTH", steam[2]},
                {"RCON_PASSWORD", game[0]}, {"SERVER_PASSWORD", game[1]}};
    }
    // The game ends on its console command "stop" with exit code 0; any
    // other stop ends it with 137.
    json payload() const {
        json p = ktest::testStartPayload(sid, testImage(),
                                         {{"done_string", "Server is Ready"},
                                          {"stop_mode", "console_command"},
                                          {"stop_command", "stop"},
                                          {"stop_timeout_sec", 120}});
        p["env_variables"] = env();
        return p;
    }
    std::vector<std::string> all() const {
        std::vector<std::string> a = steam;
        a.insert(a.end(), game.begin(), game.end());
        a.push_back(branchPassword);
        return a;
    }
    std::vector<std::string> steamAndBranch() const {
        std::vector<std::string> a = steam;
        a.push_back(branchPassword);
        return a;
    }
    std::vector<std::string> inStore() const {
        const fs::path db = dir.path() / "korvane.db";
        return ktest::secretsInFiles({db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}, all());
    }
    std::vector<std::string> inLogAndFrames() const {
        auto found = ktest::secretsInFiles({dir.path() / "logs/daemon.log"}, all());
        std::string sent;
        for (const auto& f : fake.frames()) sent += f.json.dump() + "\n";
        ktest::findSecrets(sent, "frames", all(), found);
        return found;
    }
    bool isStatus(const json& f, const std::string& status) const { return ktest::statusOf(f, sid) == status; }
    std::optional<dk::ContainerInfo> container() {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }
    // The exit code of the container that runs now, once it ends.
    std::future<int> exitOf() {
        auto c = container();
        EXPECT_TRUE(c && c->Running);
        return ktest::exitCodeOf(c ? c->ID : "kx-" + sid);
    }
    void start(const std::string& cmd) {
        const std::size_t mark = fake.frames().size();
        ASSERT_TRUE(fake.send_command(cmd, "gameserver.start", payload()));
        ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "running"); }, 120s, mark))
            << daemon->output();
    }
    void killNine() {
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->wait(60s));
        ASSERT_TRUE(container() && container()->Running);
    }
    // A stop by the game's stop command: exit code 0.
    void stopByItsCommand(const std::string& cmd) {
        auto exit = exitOf();
        const std::size_t mark = fake.frames().size();
        ASSERT_TRUE(fake.send_command(cmd, "gameserver.stop", {{"server_id", sid}, {"guild_id", "g1"}}));
        ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "stopped"); }, 180s, mark))
            << daemon->output();
        EXPECT_EQ(exit.get(), 0) << daemon->output();
    }

    std::string sid;
    std::vector<std::string> steam, game;
    std::string branchPassword;
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(Secrets, NoMarkedSecretOutsideWhereItsRuleAllows) {
    const std::string installImage = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;
    start("start-1");
    if (HasFatalFailure()) return;

    // The game gets its own passwords, never the hoster's Steam login.
    auto inspect = ktest::dockerCli({"inspect", "kx-" + sid});
    ASSERT_TRUE(inspect && inspect->success());
    const std::string job = ktest::rawBytes(dir.path() / "volumes/.run" / sid / "job.json");
    ASSERT_FALSE(job.empty());
    for (const auto& s : steam) {
        EXPECT_EQ(inspect->output.find(s), std::string::npos) << s;
        EXPECT_EQ(job.find(s), std::string::npos) << s;
    }
    for (const auto& s : game) {
        EXPECT_NE(inspect->output.find(s), std::string::npos) << s;
        EXPECT_NE(job.find(s), std::string::npos) << s;
    }
    auto procs = ktest::secretsInProcesses(steam);
    EXPECT_TRUE(procs.empty()) << ::testing::PrintToString(procs);
    EXPECT_EQ(inStore(), std::vector<std::string>{});

    // kill -9: what the dead daemon left in the store; the next one
    // rebuilds the server from its sealed record and stops it by its stop
    // command, and a start after it runs.
    killNine();
    if (HasFatalFailure()) return;
    EXPECT_EQ(inStore(), std::vector<std::string>{});
    launch();
    if (HasFatalFailure()) return;
    stopByItsCommand("stop-1");
    if (HasFatalFailure()) return;

    // An update with the Steam login and a branch password.
    std::size_t mark = fake.frames().size();
    ASSERT_TRUE(fake.send_command("update-1", "gameserver.update",
                                  {{"server_id", sid},
                                   {"steam_app_id", 740},
                                   {"branch", "beta"},
                                   {"branch_password", branchPassword},
                                   {"install_image", installImage},
                                   {"env_variables", env()}}));
    auto outcome = fake.wait_frame(
        [&](const json& f) {
            const auto a = f.value("action", "");
            return f.value("type", "") == "event" && (a == "completed" || a == "failed") &&
                   f["payload"].value("server_id", "") == sid && f["payload"].value("kind", "") == "update";
        },
        180s, mark);
    ASSERT_TRUE(outcome) << daemon->output();
    ASSERT_EQ(outcome->value("action", ""), "completed") << outcome->dump() << "\n" << daemon->output();
    // The stand-in found the app id in the command file, with the login and the password.
    EXPECT_TRUE(fs::exists(dir.path() / "volumes" / sid / "serverfiles/steam-app.txt"));
    EXPECT_NE(daemon->output().find("steamcmd-standin runscript: 2 lines"), std::string::npos) << daemon->output();
    EXPECT_EQ(inStore(), std::vector<std::string>{});

    start("start-2");
    if (HasFatalFailure()) return;
    // A restart: its stop by the stop command, then running again.
    auto exit = exitOf();
    mark = fake.frames().size();
    ASSERT_TRUE(fake.send_command("restart-1", "gameserver.restart", payload()));
    ASSERT_TRUE(fake.wait_for(
        [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
            bool stopping = false;
            for (std::size_t i = mark; i < frames.size(); ++i) {
                if (isStatus(frames[i].json, "stopping")) stopping = true;
                else if (stopping && isStatus(frames[i].json, "running")) return true;
            }
            return false;
        },
        180s))
        << daemon->output();
    EXPECT_EQ(exit.get(), 0) << daemon->output();
    EXPECT_EQ(inStore(), std::vector<std::string>{});
    stopByItsCommand("stop-2");
    if (HasFatalFailure()) return;

    // The removal.
    ASSERT_TRUE(fake.send_command("remove-1", "gameserver.uninstall",
                                  {{"server_id", sid}, {"rootserver_id", 1}, {"addon_slug", "game"}}));
    auto removed = fake.wait_response("remove-1", 120s);
    ASSERT_TRUE(removed) << daemon->output();
    ASSERT_EQ((*removed)["payload"]["success"], true) << removed->dump() << "\n" << daemon->output();
    EXPECT_EQ(inStore(), std::vector<std::string>{});
    EXPECT_EQ(inLogAndFrames(), std::vector<std::string>{});
}

// The seal key lost while no daemon ran: the record is refused with a clear
// error, and the server is followed as one without a record (it still stops).
TEST_F(Secrets, ARecordWithoutItsSealKeyIsRefusedAndTheServerFollowed) {
    start("start-1");
    if (HasFatalFailure()) return;
    killNine();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::remove(dir.path() / "seal.key"));
    launch();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(daemon->wait_for_output("Start-Einstellungen von Server " + sid + " nicht zu öffnen", 60s))
        << daemon->output();
    const std::size_t mark = fake.frames().size();
    ASSERT_TRUE(fake.send_command("stop-1", "gameserver.stop", {{"server_id", sid}, {"guild_id", "g1"}}));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "stopped"); }, 300s, mark))
        << daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return !container() || !container()->Running; }, 60s));
    EXPECT_EQ(inLogAndFrames(), std::vector<std::string>{});
}

}  // namespace
