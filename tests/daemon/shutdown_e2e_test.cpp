// The daemon's shutdown through its binary, judged from Docker's side: under
// a task limit it stops every server by its stop command; on a slow engine it
// waits until Docker shows each container ended, and names what it could not
// stop; stop time-outs of 2^30 and 2^31-1 s from the dashboard end within
// the daemon's ceiling.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/pids_cgroup.hpp"
#include "support/socket_proxy.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

class ShutdownE2E : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    // The daemon in dir, with extra lines of daemon.yaml and, when given,
    // the engine reached through proxy.
    void launch(const std::string& id, const std::string& extra = "", const ktest::SocketProxy* proxy = nullptr) {
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-shutdown", id, fake.url(), dir.path()) + extra);
        std::map<std::string, std::string> env{{"SSL_CERT_FILE", fake.ca_file().string()}};
        if (proxy) env["DOCKER_HOST"] = "unix://" + proxy->path().string();
        daemon = std::make_unique<ktest::DaemonProcess>(dir.path(), std::vector<std::string>{}, env);
        ASSERT_TRUE(daemon->wait_for_output(ktest::kConnected, 90s)) << daemon->output();
    }
    std::optional<dk::ContainerInfo> container(const std::string& sid) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }
    // Starts every server and waits until each is told "running".
    void startAll(const std::vector<std::pair<std::string, json>>& servers) {
        const std::size_t from = fake.frames().size();
        for (const auto& [sid, payload] : servers) {
            removeServerContainerAtEnd(sid);
            ASSERT_TRUE(fake.send_command("start-" + sid, "gameserver.start", payload));
        }
        for (const auto& [sid, payload] : servers)
            ASSERT_TRUE(fake.wait_frame([&](const json& f) { return ktest::statusOf(f, sid) == "running"; }, 180s,
                                        from))
                << sid << "\n" << daemon->output();
    }
    std::optional<int> shutdown(std::chrono::seconds within) {
        daemon->signal(SIGTERM);
        return daemon->wait(within);
    }

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// Ten running games that end only by their console command; the daemon is
// held to the tasks it has plus two (a unit's TasksMax met at shutdown): it
// exits 0 and every container ended with the game's own exit code 0.
TEST_F(ShutdownE2E, UnderATaskLimitEveryServerEndsByItsStopCommand) {
    ktest::PidsCgroup cgroup("ktest-shutdown-");
    if (!cgroup.ok()) GTEST_SKIP() << "SKIPPED LOUDLY: " << cgroup.why();
    launch("11111111-2222-3333-4444-555555555591");
    if (HasFatalFailure()) return;
    std::vector<std::pair<std::string, json>> servers;
    for (int i = 0; i < 10; ++i) {
        const std::string sid = ktest::pidName("91", std::to_string(i));
        servers.emplace_back(sid, ktest::stopByConsolePayload(sid, testImage()));
    }
    startAll(servers);
    if (HasFatalFailure()) return;
    std::map<std::string, std::future<int>> exits;
    for (const auto& [sid, _] : servers) {
        auto c = container(sid);
        ASSERT_TRUE(c && c->Running) << sid;
        exits.emplace(sid, ktest::exitCodeOf(c->ID));
    }

    ASSERT_TRUE(cgroup.holdWith(daemon->pid(), 2)) << "pids.max did not take";
    auto status = shutdown(300s);
    ASSERT_TRUE(status) << "no exit within 300 s\n" << daemon->output();
    EXPECT_EQ(*status, 0) << daemon->output();
    const std::string out = daemon->output();
    EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
    for (auto& [sid, code] : exits) {
        EXPECT_EQ(code.get(), 0) << sid << " did not end by its stop command\n" << out;
        EXPECT_FALSE(container(sid)) << sid << " left behind";
    }
}

// An engine that acts on a stop only after 45 s (longer than a stop time-out
// of 1 s plus the forced stop's margin): the shutdown waits until Docker
// shows the container ended and removes it. With a ceiling whose shutdown
// budget is shorter than the engine's delay, what is not stopped is named.
TEST_F(ShutdownE2E, ASlowEngineIsWaitedForAndWhatIsNotStoppedIsNamed) {
    const std::string target = ktest::engineSocket();
    if (target.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: DOCKER_HOST is no Unix socket; nothing to forward";
    struct Case {
        const char* name;
        std::string extra;  // daemon.yaml
        std::chrono::seconds delay;
        bool stopped;
    } cases[] = {
        {"waited for", "", 45s, true},
        // Ceiling 1 s: 2 * 1 + 40 = 42 s for all stops.
        {"named", "gameserver:\n  stop_timeout_max_sec: 1\n", 60s, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::TempDir here;
        ktest::SocketProxy proxy(here.path() / "engine.sock", target);
        ASSERT_TRUE(proxy.listening());
        launch("11111111-2222-3333-4444-55555555559" + std::to_string(2 + n), c.extra, &proxy);
        if (HasFatalFailure()) return;
        const std::string sid = ktest::pidName("92", std::to_string(n++));
        startAll({{sid, ktest::testStartPayload(sid, testImage(), {{"stop_mode", "sigterm"}, {"stop_timeout_sec", 1}})}});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(container(sid) && container(sid)->Running);

        proxy.DelayRequests("/stop", c.delay);
        auto status = shutdown(std::chrono::duration_cast<std::chrono::seconds>(c.delay) + 120s);
        ASSERT_TRUE(status) << daemon->output();
        EXPECT_EQ(*status, 0) << daemon->output();
        const std::string out = daemon->output();
        if (c.stopped) {
            EXPECT_FALSE(container(sid)) << "left behind\n" << out;
            EXPECT_EQ(out.find("nicht gestoppt"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("❌ [Manager] Server " + sid + " ("), std::string::npos) << out;
            EXPECT_NE(out.find("nicht gestoppt, Container"), std::string::npos) << out;
        }
        daemon.reset();
    }
}

// Games that ignore their stop command and SIGTERM, with stop time-outs of
// 2^30 and 2^31-1 s from the dashboard: each stop is forced within the
// daemon's ceiling (3 s).
TEST_F(ShutdownE2E, HugeStopTimeOutsEndWithinTheCeiling) {
    const std::string ceiling = "gameserver:\n  stop_timeout_max_sec: 3\n";
    launch("11111111-2222-3333-4444-555555555594", ceiling);
    if (HasFatalFailure()) return;
    const std::vector<std::int64_t> huge = {std::int64_t{1} << 30, std::numeric_limits<std::int32_t>::max()};
    std::vector<std::pair<std::string, json>> dashboard;
    for (std::size_t i = 0; i < huge.size(); ++i) {
        const std::string a = ktest::pidName("94d", std::to_string(i));
        dashboard.emplace_back(a, ktest::testStartPayload(a, testImage(),
                                                          {{"stop_mode", i == 0 ? "console_command" : "sigterm"},
                                                           {"stop_command", "ignored"},
                                                           {"stop_timeout_sec", huge[i]}}));
    }
    {
        SCOPED_TRACE("from the dashboard");
        startAll(dashboard);
        if (HasFatalFailure()) return;
        for (const auto& [sid, _] : dashboard) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::size_t from = fake.frames().size();
            ASSERT_TRUE(fake.send_command("stop-" + sid, "gameserver.stop", {{"server_id", sid}}));
            ASSERT_TRUE(fake.wait_frame([&](const json& f) { return ktest::statusOf(f, sid) == "stopped"; }, 90s, from))
                << sid << "\n" << daemon->output();
            // The task's poll (5 s), the ceiling twice and the forced stop.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 45s) << sid;
            EXPECT_FALSE(container(sid)) << sid;
        }
        EXPECT_NE(daemon->output().find("über der Obergrenze – gekürzt auf 3s"), std::string::npos) << daemon->output();
    }
}

}  // namespace
