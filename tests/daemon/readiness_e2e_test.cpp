// Readiness through the binary, judged from the dashboard's frames and the
// engine: a game that loads for some seconds, reading no console input while
// it does (what it is sent then is lost), and prints its ready line after.
// Its package names the line (ready_when.log_line) and the game data names no
// done text. A start and a restart are told "starting" and then "running"
// only once the game printed the line; a condition that never comes is
// ended by its own time-out; a stop sent while the game loads reaches the
// game once it reads its console (it ends by its stop command, exit code 0,
// long before the stop's time-out); and a server told "stopping" whose
// container went while no daemon ran is told "stopped" at the next start.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/docker_fixture.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

// Loads for $LOAD_SECONDS, throwing away what its console gets meanwhile,
// then prints its ready line and takes commands: "stop" ends it with 0.
const char* kLoadingGame = R"SH(#!/bin/sh
[ -r /run/kx/job.json ] || { echo "loader: no job"; exit 3; }
echo "loader: loading the world"
end=$(( $(date +%s) + ${LOAD_SECONDS:-0} ))
while [ "$(date +%s)" -lt "$end" ]; do
  if read -t 1 -r junk; then echo "loader: lost input while loading: $junk"; fi
done
echo "World loaded, Server is Ready"
while read -r line; do
  case "$line" in
    stop) echo "loader: saved, bye"; exit 0 ;;
    *) echo "loader: got $line" ;;
  esac
done
)SH";

struct LoadingImage {
    static std::string make(std::string* why) {
        if (!ktest::canMakeImages(why)) return {};
        const std::string tag = ktest::pidName("korvane-test/kxloader:p");
        if (!ktest::scriptImage(tag, kLoadingGame, why)) return {};
        return tag;
    }
};

class Readiness : public ktest::DaemonTest<LoadingImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        for (const char* p : {"71", "72", "73", "74"}) {
            ids.push_back(ktest::pidName(p));
            removeServerContainerAtEnd(ids.back());
        }
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-readiness", "11111111-2222-3333-4444-555555555591",
                                                         fake.url(), dir.path()));
        daemon = ktest::launchConnected(dir.path(), fake);
    }
    // The start of sid: its package waits for the ready line (timeout_sec
    // its bound), the game loads for load seconds and stops by "stop".
    json payload(const std::string& sid, int load, const std::string& line = "Server is Ready",
                 int readyTimeout = 120) const {
        json pkg = json::parse(R"({"format":"KXPKG_v1","identity":{"slug":"kxloader","version":"1"},
            "start":{"program":"/bin/sh","stop":{"sequence":[{"step":"command:stop","terminates":true},{"step":"sigkill","terminates":true}]}}})");
        pkg["start"]["ready_when"] = {{"log_line", line}, {"timeout_sec", readyTimeout}};
        return {{"server_id", sid},
                {"guild_id", "g1"},
                {"package", pkg},
                {"env_variables", {{"LOAD_SECONDS", std::to_string(load)}}},
                {"game_data",
                 {{"docker_image", testImage()},
                  {"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"stop_timeout_sec", 40}}}}}};
    }
    // The statuses told of sid from frame `from` on, in order.
    std::vector<std::string> told(const std::string& sid, std::size_t from) const {
        std::vector<std::string> out;
        const auto frames = fake.frames();
        for (std::size_t i = from; i < frames.size(); ++i)
            if (auto st = ktest::statusOf(frames[i].json, sid); !st.empty()) out.push_back(st);
        return out;
    }
    // Waits for sid's status st (from frame from on); how long it took since since.
    std::optional<Clock::duration> until(const std::string& sid, const std::string& st, std::size_t from,
                                         Clock::time_point since, std::chrono::milliseconds within = 120s) {
        if (!fake.wait_for(
                [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
                    for (std::size_t i = from; i < frames.size(); ++i)
                        if (ktest::statusOf(frames[i].json, sid) == st) return true;
                    return false;
                },
                within))
            return std::nullopt;
        return Clock::now() - since;
    }
    std::optional<dk::ContainerInfo> container(const std::string& sid) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }

    std::vector<std::string> ids;
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(Readiness, AStartAndARestartAreToldRunningOnlyOnceTheGamePrintedItsReadyLine) {
    const std::string& sid = ids[0];
    constexpr int kLoad = 8;
    std::size_t from = fake.frames().size();
    auto t0 = Clock::now();
    ASSERT_TRUE(fake.send_command("start", "gameserver.start", payload(sid, kLoad)));
    auto took = until(sid, "running", from, t0);
    ASSERT_TRUE(took) << daemon->output();
    // Not the three-second timer: the line comes after the load.
    EXPECT_GE(*took, std::chrono::seconds(kLoad - 1)) << daemon->output();
    EXPECT_EQ(told(sid, from), (std::vector<std::string>{"starting", "running"})) << daemon->output();
    EXPECT_EQ(daemon->output().find("Container läuft (State: running, Fallback)"), std::string::npos);

    // The restart: the old game ends by its command, the new run is told
    // "starting", then "running" once its line came.
    const std::string oldCid = container(sid)->ID;
    auto oldExit = ktest::exitCodeOf(oldCid);
    from = fake.frames().size();
    ASSERT_TRUE(fake.send_command("restart", "gameserver.restart", payload(sid, kLoad)));
    ASSERT_TRUE(until(sid, "starting", from, Clock::now())) << daemon->output();
    const auto started = Clock::now();
    const std::size_t atStarting = fake.frames().size();
    took = until(sid, "running", from, started);
    ASSERT_TRUE(took) << daemon->output();
    EXPECT_GE(*took, std::chrono::seconds(kLoad - 2)) << daemon->output();
    EXPECT_EQ(told(sid, from), (std::vector<std::string>{"stopping", "starting", "running"})) << daemon->output();
    EXPECT_TRUE(told(sid, atStarting).size() <= 1) << "running told once";
    EXPECT_EQ(oldExit.get(), 0) << daemon->output();
    auto now = container(sid);
    ASSERT_TRUE(now && now->Running);
    EXPECT_NE(now->ID, oldCid);
}

TEST_F(Readiness, AConditionThatNeverComesIsEndedByItsOwnTimeOut) {
    const std::string& sid = ids[1];
    const std::size_t from = fake.frames().size();
    const auto t0 = Clock::now();
    ASSERT_TRUE(fake.send_command("start", "gameserver.start", payload(sid, 0, "a line the game never prints", 6)));
    auto took = until(sid, "running", from, t0);
    ASSERT_TRUE(took) << daemon->output();
    EXPECT_GE(*took, 5s) << daemon->output();
    EXPECT_EQ(told(sid, from), (std::vector<std::string>{"starting", "running"}));
    const std::string out = daemon->output();
    EXPECT_NE(out.find("Container läuft (State: running, Fallback)"), std::string::npos) << out;
    EXPECT_NE(out.find("a line the game never prints"), std::string::npos) << "the reason is logged\n" << out;
}

TEST_F(Readiness, AStopWhileTheGameLoadsReachesItOnceItReadsItsConsole) {
    const std::string& sid = ids[2];
    constexpr int kLoad = 8;
    const std::size_t from = fake.frames().size();
    ASSERT_TRUE(fake.send_command("start", "gameserver.start", payload(sid, kLoad)));
    ASSERT_TRUE(until(sid, "starting", from, Clock::now())) << daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return container(sid) && container(sid)->Running; }, 60s, 100ms));
    auto exit = ktest::exitCodeOf(container(sid)->ID);
    const auto t0 = Clock::now();
    ASSERT_TRUE(fake.send_command("stop", "gameserver.stop", {{"server_id", sid}, {"guild_id", "g1"}}));
    auto took = until(sid, "stopped", from, t0, 120s);
    ASSERT_TRUE(took) << daemon->output();
    // Its command, heard after the load: exit code 0, far within the 40 s.
    EXPECT_EQ(exit.get(), 0) << daemon->output();
    EXPECT_LT(*took, 30s) << daemon->output();
    const std::string out = daemon->output();
    EXPECT_EQ(out.find("Timeout nach Console-Stop"), std::string::npos) << out;
}

TEST_F(Readiness, AServerToldStoppingWhoseContainerWentIsToldStoppedAtTheNextStart) {
    const std::string& sid = ids[3];
    std::size_t from = fake.frames().size();
    // A game that does not hear this stop command: its stop waits.
    json p = payload(sid, 0);
    p["game_data"]["runtime"]["stop_command"] = "ignored";
    ASSERT_TRUE(fake.send_command("start", "gameserver.start", p));
    ASSERT_TRUE(until(sid, "running", from, Clock::now())) << daemon->output();
    ASSERT_TRUE(fake.send_command("stop", "gameserver.stop", {{"server_id", sid}, {"guild_id", "g1"}}));
    ASSERT_TRUE(until(sid, "stopping", from, Clock::now())) << daemon->output();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    ASSERT_TRUE(ktest::dockerCli({"rm", "-f", "kx-" + sid}));
    ASSERT_FALSE(container(sid));

    from = fake.frames().size();
    daemon = ktest::launchConnected(dir.path(), fake);
    ASSERT_TRUE(until(sid, "stopped", from, Clock::now(), 90s)) << daemon->output();
    for (const auto& st : told(sid, from)) EXPECT_NE(st, "stopping");
}

}  // namespace
