// Servers that a daemon ended by kill -9 left running, followed by the next
// daemon through the binary, the engine and the demo image, with and without
// a server registry in the dashboard's answer: a stop writes the game's own
// stop command (the game ends with exit code 0), a restart runs it again
// without a crash told, a start after the stop works, and SIGTERM stops every
// server through its stop command. Containers killed, removed or ended while
// no daemon ran are told once each, as Docker shows them.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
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

// The parameter: whether "registered" carries the server registry.
class Reattach : public ktest::DaemonTest<ktest::KxInitImage>, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        for (const char* p : {"91", "92", "93"}) ids.push_back(ktest::pidName(p, GetParam() ? "1" : "0"));
        for (const auto& id : ids) removeServerContainerAtEnd(id);
        fake.on_register([this](const json&, int) {
            json answer{{"type", "registered"}};
            if (GetParam()) {
                json reg = json::array();
                for (const auto& id : ids) reg.push_back({{"server_id", std::stoll(id)}, {"ram_limit_gb", 1}});
                answer["serverRegistry"] = reg;
            }
            return std::optional<json>(answer);
        });
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-reattach", "11111111-2222-3333-4444-555555555571",
                                                         fake.url(), dir.path()));
        launch();
    }
    void launch() {
        daemon = std::make_unique<ktest::DaemonProcess>(
            dir.path(), std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 90s)) << daemon->output();
    }
    json payload(const std::string& id) const { return ktest::stopByConsolePayload(id, testImage()); }
    static bool isStatus(const json& f, const std::string& id, const std::string& status) {
        return f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == id &&
               f["payload"].value("status", "") == status;
    }
    static bool isCrash(const json& f, const std::string& id) {
        return (f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == id) ||
               isStatus(f, id, "crashed") || isStatus(f, id, "error");
    }
    std::vector<json> eventsOf(const std::string& id, std::size_t from) const {
        std::vector<json> out;
        auto frames = fake.frames();
        for (std::size_t i = from; i < frames.size(); ++i)
            if (frames[i].json.value("type", "") == "event" && frames[i].json["payload"].value("server_id", "") == id)
                out.push_back(frames[i].json);
        return out;
    }
    std::optional<dk::ContainerInfo> container(const std::string& id) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + id);
        if (!info) return std::nullopt;
        return *info;
    }
    // The exit code of the container that runs now, once it ends (docker
    // wait reports it also when the container is removed right after).
    std::future<int> exitOf(const std::string& id) {
        auto c = container(id);
        EXPECT_TRUE(c && c->Running) << id;
        return ktest::exitCodeOf(c ? c->ID : "kx-" + id);
    }
    void startAll() {
        for (const auto& id : ids) ASSERT_TRUE(fake.send_command("start-" + id, "gameserver.start", payload(id)));
        for (const auto& id : ids)
            ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, id, "running"); }, 120s))
                << daemon->output();
    }
    void killNine() {
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->wait(60s));
        for (const auto& id : ids) ASSERT_TRUE(container(id) && container(id)->Running) << id;
    }

    std::vector<std::string> ids;
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// After kill -9: a stop ends the game through its stop command, a start
// after it runs it again, a restart runs it again without a crash, and the
// shutdown stops every server through its stop command.
TEST_P(Reattach, AStopRestartStartAndShutdownAfterKillNineUseTheStartsSettings) {
    startAll();
    if (HasFatalFailure()) return;
    killNine();
    if (HasFatalFailure()) return;
    const std::size_t from = fake.frames().size();
    launch();
    if (HasFatalFailure()) return;
    const std::string &a = ids[0], &b = ids[1], &c = ids[2];

    // A console viewer gets the history of the game's start from Docker's log.
    int attempt = 0;
    ASSERT_TRUE(ktest::eventually(
        [&] {
            const std::string cmd = "attach-" + std::to_string(++attempt);
            if (!fake.send_command(cmd, "console:attach", {{"server_id", c}, {"client_id", "c1"}})) return false;
            auto r = fake.wait_response(cmd, 20s);
            if (!r) return false;
            const json* data = r->contains("data") ? &(*r)["data"] : nullptr;
            if (!data && r->contains("payload")) data = &(*r)["payload"]["data"];
            if (!data || !data->contains("history")) return false;
            for (const auto& line : (*data)["history"])
                if (line.is_string() && line.get<std::string>().find("Server is Ready") != std::string::npos)
                    return true;
            return false;
        },
        60s, 1s))
        << daemon->output();

    // Stop: the game's stop command, exit 0, told "stopped" once the container is gone.
    auto aExit = exitOf(a);
    ASSERT_TRUE(fake.send_command("stop-a", "gameserver.stop", {{"server_id", a}, {"guild_id", "g1"}}));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, a, "stopped"); }, 180s, from))
        << daemon->output();
    EXPECT_EQ(aExit.get(), 0) << daemon->output();
    EXPECT_FALSE(container(a)) << daemon->output();

    // Start after it: running again.
    std::size_t mark = fake.frames().size();
    ASSERT_TRUE(fake.send_command("start-again", "gameserver.start", payload(a)));
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, a, "running"); }, 120s, mark))
        << daemon->output();
    EXPECT_TRUE(container(a) && container(a)->Running);

    // Restart: the old game ends with its stop command, a new one runs.
    const std::string oldB = container(b)->ID;
    auto bExit = exitOf(b);
    mark = fake.frames().size();
    ASSERT_TRUE(fake.send_command("restart-b", "gameserver.restart", payload(b)));
    ASSERT_TRUE(fake.wait_for(
        [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
            bool stopping = false;
            for (std::size_t i = mark; i < frames.size(); ++i) {
                if (isStatus(frames[i].json, b, "stopping")) stopping = true;
                else if (stopping && isStatus(frames[i].json, b, "running")) return true;
            }
            return false;
        },
        180s))
        << daemon->output();
    EXPECT_EQ(bExit.get(), 0) << daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return container(b) && container(b)->Running; }, 60s)) << daemon->output();
    EXPECT_NE(container(b)->ID, oldB);

    // Nothing of a crash for any of them since the new daemon came.
    for (const auto& id : ids)
        for (const auto& e : eventsOf(id, from)) EXPECT_FALSE(isCrash(e, id)) << e.dump();
    const auto out = daemon->output();
    EXPECT_EQ(out.find("docker image not set"), std::string::npos) << out;
    EXPECT_EQ(out.find("kein KXPKG_v1-Paket"), std::string::npos) << out;

    // SIGTERM: every running server (the one the last daemon started
    // included) ends through its stop command.
    std::vector<std::future<int>> exits;
    for (const auto& id : ids) exits.push_back(exitOf(id));
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(300s)) << daemon->output();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(exits[i].get(), 0) << ids[i] << "\n" << daemon->output();
    for (const auto& id : ids) EXPECT_FALSE(container(id) && container(id)->Running) << id;
}

// Containers that end while no daemon runs: each is told once after the
// restart, as Docker shows it: killed (137) and removed as crashed, ended
// by the game itself with exit code 0 as stopped.
TEST_P(Reattach, ContainersThatEndWhileTheDaemonIsDownAreToldOnce) {
    startAll();
    if (HasFatalFailure()) return;
    killNine();
    if (HasFatalFailure()) return;
    const std::string &killed = ids[0], &removed = ids[1], &ended = ids[2];
    auto cli = [](std::vector<std::string> args) {
        auto r = ktest::dockerCli(std::move(args));
        return r && r->success();
    };
    ASSERT_TRUE(cli({"kill", "kx-" + killed}));
    ASSERT_TRUE(cli({"rm", "-f", "kx-" + removed}));
    // The game reads its console command as if the dashboard had sent it.
    auto endedExit = exitOf(ended);
    {
        // The stream lives as long as the context it was attached under.
        const Context attachCtx = Context::background().with_timeout(120s);
        auto console = dk::AttachConsole(attachCtx, *engine_, container(ended)->ID);
        ASSERT_TRUE(console) << console.error().text();
        ASSERT_TRUE(console->SendCommand("stop"));
        ASSERT_EQ(endedExit.get(), 0);
    }
    ASSERT_EQ(container(killed)->ExitCode, 137);

    const std::size_t from = fake.frames().size();
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake.wait_frame(
        [&](const json& f) { return f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == killed; },
        60s, from))
        << daemon->output();
    ASSERT_TRUE(fake.wait_frame(
        [&](const json& f) { return f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == removed; },
        60s, from))
        << daemon->output();
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, ended, "stopped"); }, 60s, from))
        << daemon->output();
    // Settled (a later registration included): one event each, none claims running.
    const int conns = fake.connections();
    fake.drop();
    ASSERT_TRUE(fake.wait_connections(conns + 1, 120s)) << daemon->output();
    std::this_thread::sleep_for(3s);
    struct Want {
        std::string id;
        std::optional<std::int64_t> exitCode;  // of the crash event; none: told stopped
        bool crash;
    } wants[] = {{killed, 137, true}, {removed, std::nullopt, true}, {ended, std::nullopt, false}};
    for (const auto& w : wants) {
        const auto evs = eventsOf(w.id, from);
        ASSERT_EQ(evs.size(), 1u) << w.id << ": " << json(evs).dump() << "\n" << daemon->output();
        if (w.crash) {
            EXPECT_EQ(evs[0].value("action", ""), "crashed") << evs[0].dump();
            if (w.exitCode) EXPECT_EQ(evs[0]["payload"].value("exit_code", -1), *w.exitCode) << evs[0].dump();
            else EXPECT_FALSE(evs[0]["payload"].contains("exit_code")) << evs[0].dump();
        } else {
            EXPECT_TRUE(isStatus(evs[0], w.id, "stopped")) << evs[0].dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, Reattach, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithRegistry" : "WithoutRegistry"; });

}  // namespace
