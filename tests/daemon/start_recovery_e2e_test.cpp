// Starts and installs through the daemon binary that a crash or a quick
// restart cuts off: after kill -9 during a readiness wait the next daemon
// follows the container again, tells the dashboard its state and waits for
// readiness anew; after kill -9 during an install it removes the step
// container, reports the install failed and hands the files back; a restart
// right after a start ends running, without a crash and without a container
// left only created.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/text.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/install_image.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

class StartRecovery : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        removeServerContainerAtEnd(id);
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-starts", "11111111-2222-3333-4444-555555555561",
                                                         fake.url(), dir.path()));
        launch();
    }
    void launch() {
        daemon = ktest::launchDaemon(dir.path(), fake);
        ASSERT_TRUE(daemon->wait_for_output(ktest::kConnected, 90s)) << daemon->output();
    }
    json payload(const json& runtime) const {
        return ktest::testStartPayload(id, testImage(), runtime);
    }
    bool isStatus(const json& f, const std::string& status) const {
        return f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == id &&
               f["payload"].value("status", "") == status;
    }
    std::optional<dk::ContainerInfo> container() {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + id);
        if (!info) return std::nullopt;
        return *info;
    }

    const std::string id = ktest::pidName("81");
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// kill -9 while the game has not yet printed its done text: the next daemon
// re-adopts the running container as a start under way, tells "starting",
// turns it "running" when the done text comes (through the console it
// attached again) and stops it on the dashboard's word.
TEST_F(StartRecovery, KillDuringTheReadinessWaitReadoptsTheStart) {
    const json runtime = {{"done_string", "kx-test: got ready-now"}, {"stop_mode", "sigkill"}};
    // The package's ready line too, so that the boot line is none.
    json p = payload(runtime);
    p["package"]["start"]["ready_when"]["log_line"] = "kx-test: got ready-now";
    ASSERT_TRUE(fake.send_command("start-1", "gameserver.start", p));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "starting"); }, 90s)) << daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return container() && container()->Running; }, 120s)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_output("Console-Stream gestartet", 60s)) << daemon->output();

    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    const auto cid = container()->ID;
    std::size_t from = fake.frames().size();
    launch();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "starting"); }, 90s, from))
        << daemon->output();
    EXPECT_TRUE(daemon->wait_for_output("übernommen, Start läuft", 10s)) << daemon->output();
    EXPECT_FALSE(fake.wait_frame([&](const json& f) { return isStatus(f, "running"); }, 0ms, from));
    // The same container, followed: its console takes input, its done text
    // ends the new readiness wait (the input is sent again until it does:
    // the console may take a moment to be attached).
    bool ready = false;
    for (int i = 0; i < 60 && !ready; ++i) {
        ASSERT_TRUE(fake.send_command("send-" + std::to_string(i), "console:send",
                                      {{"server_id", id}, {"command", "ready-now"}}));
        ready = fake.wait_frame([&](const json& f) { return isStatus(f, "running"); }, 3s, from).has_value();
    }
    ASSERT_TRUE(ready) << daemon->output();
    ASSERT_TRUE(container());
    EXPECT_EQ(container()->ID, cid);

    from = fake.frames().size();
    ASSERT_TRUE(fake.send_command("stop-1", "gameserver.stop", {{"server_id", id}, {"guild_id", "g1"}}));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "stopped"); }, 120s, from))
        << daemon->output();
    EXPECT_TRUE(ktest::eventually([&] { return !container(); }, 60s)) << daemon->output();
}

// A restart 10 ms after a start: whichever step of the start the restart's
// stop meets, the server ends running, no crash is told, and the engine
// keeps no container that was only created.
TEST_F(StartRecovery, ARestartRightAfterAStartEndsRunning) {
    const json runtime = {{"stop_mode", "sigkill"}};
    ASSERT_TRUE(fake.send_command("start-2", "gameserver.start", payload(runtime)));
    std::this_thread::sleep_for(10ms);
    const std::size_t restartFrom = fake.frames().size();
    ASSERT_TRUE(fake.send_command("restart-2", "gameserver.restart", payload(runtime)));
    auto reply = fake.wait_response("restart-2", 60s);
    ASSERT_TRUE(reply) << daemon->output();
    // The restart task tells "stopping", then "running" once its start went through.
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "stopping"); }, 120s, restartFrom))
        << daemon->output();
    ASSERT_TRUE(fake.wait_for(
        [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
            bool stopping = false;
            for (const auto& f : frames) {
                if (isStatus(f.json, "stopping")) stopping = true;
                else if (stopping && isStatus(f.json, "running")) return true;
            }
            return false;
        },
        180s))
        << daemon->output();
    EXPECT_TRUE(ktest::eventually([&] { return container() && container()->Running; }, 60s)) << daemon->output();
    // Settled: nothing more is told of a crash, and the one container runs.
    std::this_thread::sleep_for(5s);
    for (const auto& f : fake.frames_of_type("event")) {
        EXPECT_FALSE(f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == id) << f.dump();
        EXPECT_FALSE(isStatus(f, "crashed")) << f.dump();
    }
    auto c = container();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Status, "running");
    const auto out = daemon->output();
    EXPECT_EQ(out.find("is already in use"), std::string::npos) << out;
}

// kill -9 before the game printed its done text, which it then prints while
// no daemon runs: the next daemon re-adopts the start, finds the line in the
// container's log and tells "running"; the game is followed (its stop
// command ends it, exit code 0).
TEST_F(StartRecovery, AReadyLinePrintedWhileNoDaemonRanCounts) {
    const json runtime = {{"done_string", "kx-test: got ready-now"}, {"stop_mode", "console_command"}};
    ASSERT_TRUE(fake.send_command("start-3", "gameserver.start", payload(runtime)));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "starting"); }, 90s)) << daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return container() && container()->Running; }, 120s)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_output("Console-Stream gestartet", 60s)) << daemon->output();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));

    // The game gets its cue while no daemon follows it.
    {
        const Context c = Context::background().with_cancel();
        auto console = dk::AttachConsole(c, *engine_, "kx-" + id);
        ASSERT_TRUE(console) << console.error().text();
        ASSERT_TRUE(console->SendCommand("ready-now"));
        EXPECT_TRUE(ktest::eventually(
            [&] {
                auto logs = ktest::dockerCli({"logs", "kx-" + id});
                return logs && logs->output.find("kx-test: got ready-now") != std::string::npos;
            },
            60s));
        console->Close();
        c.cancel();
    }
    const std::size_t from = fake.frames().size();
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "running"); }, 90s, from))
        << daemon->output();

    const std::time_t stopAt = std::time(nullptr);
    ASSERT_TRUE(fake.send_command("stop-3", "gameserver.stop", {{"server_id", id}, {"guild_id", "g1"}}));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, "stopped"); }, 120s, from))
        << daemon->output();
    EXPECT_EQ(ktest::dieExitCodes(id, stopAt), "0") << daemon->output();
}

// A server whose game crashed, or whose container was removed, while no
// daemon ran is not held by the next one; a restart that names only the
// server is built from its stored start settings and starts it again.
TEST_F(StartRecovery, ARestartOfAServerNotHeldIsBuiltFromItsStartSettings) {
    struct Case {
        const char* name;
        std::vector<std::string> act;  // what happens to the container while no daemon runs
        std::string sid;
    };
    std::vector<Case> cases = {{"crashed", {"kill"}, ktest::pidName("85")},
                               {"removed", {"rm", "-f"}, ktest::pidName("86")}};
    for (auto& c : cases) {
        removeServerContainerAtEnd(c.sid);
        ASSERT_TRUE(ktest::startServer(fake, "start-" + c.sid,
                                       ktest::testStartPayload(c.sid, testImage(), {{"stop_mode", "sigkill"}}), 120s))
            << daemon->output();
    }
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    for (auto& c : cases) {
        auto args = c.act;
        args.push_back("kx-" + c.sid);
        auto r = ktest::dockerCli(args);
        ASSERT_TRUE(r && r->success()) << c.name;
    }
    const std::size_t launched = fake.frames().size();
    launch();
    if (HasFatalFailure()) return;
    auto crashed = [&](const json& f, const std::string& sid) {
        return f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == sid;
    };
    // How each ended while no daemon ran is told first.
    for (auto& c : cases)
        ASSERT_TRUE(fake.wait_frame([&](const json& f) { return crashed(f, c.sid); }, 90s, launched))
            << c.name << "\n" << daemon->output();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = fake.frames().size();
        ASSERT_TRUE(fake.send_command("restart-" + c.sid, "gameserver.restart", {{"server_id", c.sid}, {"guild_id", "g1"}}));
        auto outcome = fake.wait_frame(
            [&](const json& f) {
                if (crashed(f, c.sid)) return true;
                const std::string st = ktest::statusOf(f, c.sid);
                return st == "running" || st == "error";
            },
            180s, from);
        ASSERT_TRUE(outcome) << daemon->output();
        EXPECT_EQ(ktest::statusOf(*outcome, c.sid), "running") << outcome->dump() << "\n" << daemon->output();
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + c.sid);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->Running);
        EXPECT_EQ(info->Image, testImage());
    }
}

// kill -9 while a recipe step runs: the next daemon removes the step
// container, tells the dashboard that the install failed and gives the
// server's files (root's during the install) back to the container user.
using InstallRecovery = ktest::DaemonTest<>;

TEST_F(InstallRecovery, KillDuringAnInstallReportsItFailed) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-instkill\n  daemon_id: 11111111-2222-3333-4444-555555555562\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    auto launch = [&] {
        auto d = std::make_unique<ktest::DaemonProcess>(
            dir.path(), std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        EXPECT_TRUE(d->wait_for_output("✅ Verbindung erfolgreich hergestellt", 90s)) << d->output();
        return d;
    };
    auto daemon = launch();
    if (HasFailure()) return;
    const std::string id = ktest::pidName("82");
    auto steps = [&] {
        auto ps = ktest::dockerCli({"ps", "-a", "-q", "--filter", "name=kx-schritt-" + id});
        return ps && ps->success() ? ps->output : std::string("?");
    };
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install", {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}},
                                                  {"script", "echo started; sleep 600"}}})}}}};
    ASSERT_TRUE(fake.send_command("i1", "gameserver.install",
                                  {{"server_id", id}, {"rootserver_id", 9}, {"guild_id", "g1"}, {"addon_slug", "kxgame"}, {"package", pkg}}));
    ASSERT_TRUE(fake.wait_frame(
        [&](const json& f) {
            return f.value("namespace", "") == "install" && f.value("action", "") == "output" &&
                   f["payload"].value("server_id", "") == id &&
                   f["payload"].value("line", "").find("started") != std::string::npos;
        },
        180s))
        << daemon->output();
    ASSERT_NE(steps(), "");

    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    const std::size_t from = fake.frames().size();
    daemon = launch();
    if (HasFailure()) return;
    auto failed = fake.wait_frame(
        [&](const json& f) {
            return f.value("namespace", "") == "install" && f.value("action", "") == "failed" &&
                   f["payload"].value("server_id", "") == id;
        },
        90s, from);
    ASSERT_TRUE(failed) << daemon->output();
    EXPECT_EQ((*failed)["payload"]["error"], "Installation durch Neustart des Daemons unterbrochen");
    EXPECT_EQ(steps(), "") << daemon->output();
    const auto files = dir / "volumes" / id / "serverfiles";
    EXPECT_TRUE(ktest::eventually(
        [&] {
            struct stat st{};
            return ::stat(files.c_str(), &st) == 0 && st.st_uid != 0;
        },
        60s))
        << daemon->output();
}

}  // namespace
