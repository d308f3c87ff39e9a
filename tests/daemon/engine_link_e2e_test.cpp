// The daemon binary talks to the engine through a forwarder of its socket;
// the test cuts that link for a few seconds while game servers run, as a
// restart of an engine with live-restore does, and restores it. Afterwards
// every server is followed as before: a kill is told crashed with Docker's
// exit code (also one that happened during the cut), console input reaches
// the game, and a stop ends the game through its stop command (exit 0).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "gameserver/docker/runtime.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/socket_proxy.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

std::size_t count(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

class EngineLink : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        const std::string target = ktest::engineSocket();
        if (target.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: DOCKER_HOST is no Unix socket; nothing to forward";
        proxy.emplace(dir.path() / "engine.sock", target);
        ASSERT_TRUE(proxy->listening()) << "the forwarder could not listen on " << (dir.path() / "engine.sock");
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-engine-link", "11111111-2222-3333-4444-555555555571",
                                                         fake.url(), dir.path()));
        daemon.emplace(dir.path(), std::vector<std::string>{},
                       std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()},
                                                          {"DOCKER_HOST", "unix://" + proxy->path().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 90s)) << daemon->output();
    }
    json payload(const std::string& sid) const {
        return ktest::testStartPayload(sid, testImage(),
                                       {{"stop_mode", "console_command"}, {"done_string", "Server is Ready"}});
    }
    std::optional<json> event(const std::string& sid, const std::string& action, const std::string& status,
                              std::chrono::milliseconds wait) {
        return fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("action", "") == action &&
                       f["payload"].value("server_id", "") == sid &&
                       (status.empty() || f["payload"].value("status", "") == status);
            },
            wait);
    }
    std::optional<dk::ContainerInfo> container(const std::string& sid) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }
    std::string gameLog(const std::string& sid) {
        auto r = ktest::dockerCli({"logs", "kx-" + sid});
        return r ? r->output : std::string();
    }

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::optional<ktest::SocketProxy> proxy;       // outlives the daemon
    std::optional<ktest::DaemonProcess> daemon;  // last: stops first
};

TEST_F(EngineLink, ServersAreFollowedAgainOnceTheEngineAnswers) {
    enum class Act { kill, send, stop };
    struct Case {
        const char* name;
        bool duringCut;  // the act happens while the link is cut (else after it came back)
        Act act;
        std::string sid;
    };
    std::vector<Case> cases = {
        {"killed after the cut", false, Act::kill, ktest::pidName("91")},
        {"killed during the cut", true, Act::kill, ktest::pidName("92")},
        {"console input after the cut", false, Act::send, ktest::pidName("93")},
        {"stop after the cut", false, Act::stop, ktest::pidName("94")},
    };
    if (!engine_) {
        std::string why;
        engine_ = ktest::reachableEngine(&why);
        ASSERT_TRUE(engine_) << why;
    }
    for (auto& c : cases) {
        removeServerContainerAtEnd(c.sid);
        ASSERT_TRUE(fake.send_command("start-" + c.sid, "gameserver.start", payload(c.sid)));
        ASSERT_TRUE(event(c.sid, "status_changed", "running", 120s)) << c.name << "\n" << daemon->output();
    }
    // Every follower has its stream or wait open before the cut.
    for (auto& c : cases)
        ASSERT_TRUE(ktest::eventually(
            [&] { return daemon->output().find("[Server " + c.sid + "] Stats-Stream gestartet") != std::string::npos; },
            60s))
            << daemon->output();

    const std::time_t cutAt = std::time(nullptr);
    proxy->Cut();
    for (auto& c : cases)
        if (c.duringCut) {
            auto k = ktest::dockerCli({"kill", "kx-" + c.sid});
            ASSERT_TRUE(k && k->success()) << c.name;
        }
    std::this_thread::sleep_for(5s);  // the outage, as long as an engine restart takes
    proxy->Restore();

    // Once the engine answers, each running server is followed again:
    // console and exit watch of the same container, attached anew.
    for (auto& c : cases) {
        if (c.duringCut) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(daemon->wait_for_output("[Server " + c.sid + "] Container-Watcher wieder verbunden", 120s))
            << daemon->output();
        ASSERT_TRUE(daemon->wait_for_output("✅ [Server " + c.sid + "] Console reattached", 120s)) << daemon->output();
    }

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.act) {
            case Act::kill: {
                if (!c.duringCut) {
                    auto k = ktest::dockerCli({"kill", "kx-" + c.sid});
                    ASSERT_TRUE(k && k->success());
                }
                auto crashed = event(c.sid, "crashed", "", 120s);
                ASSERT_TRUE(crashed) << daemon->output();
                auto info = container(c.sid);
                ASSERT_TRUE(info);
                EXPECT_FALSE(info->Running);
                EXPECT_EQ((*crashed)["payload"].value("exit_code", -1), info->ExitCode);
                EXPECT_EQ(info->ExitCode, 137);
                break;
            }
            case Act::send: {
                ASSERT_TRUE(fake.send_command("send-" + c.sid, "console:send",
                                              {{"server_id", c.sid}, {"command", "hello-after-cut"}}));
                auto r = fake.wait_response("send-" + c.sid, 30s);
                ASSERT_TRUE(r);
                EXPECT_TRUE((*r)["payload"].value("success", false)) << r->dump();
                // The game's own reader got the line.
                EXPECT_TRUE(ktest::eventually(
                    [&] { return gameLog(c.sid).find("kx-test: got hello-after-cut") != std::string::npos; }, 60s))
                    << gameLog(c.sid);
                auto info = container(c.sid);
                ASSERT_TRUE(info);
                EXPECT_TRUE(info->Running);
                break;
            }
            case Act::stop: {
                ASSERT_TRUE(fake.send_command("stop-" + c.sid, "gameserver.stop", {{"server_id", c.sid}}));
                ASSERT_TRUE(event(c.sid, "status_changed", "stopped", 120s)) << daemon->output();
                // Docker's side: the game ended by its stop command, exit 0.
                auto ev = ktest::dockerCli({"events", "--since", std::to_string(cutAt), "--until",
                                            std::to_string(std::time(nullptr) + 1), "--filter",
                                            "container=kx-" + c.sid, "--filter", "event=die", "--format",
                                            "{{.Actor.Attributes.exitCode}}"});
                ASSERT_TRUE(ev && ev->success());
                EXPECT_EQ(korvane::trim(ev->output), "0") << daemon->output();
                EXPECT_EQ(daemon->output().find("[Server " + c.sid + "] Console-Command fehlgeschlagen"),
                          std::string::npos);
                break;
            }
        }
        // One exit watch per container, however often its link broke.
        EXPECT_EQ(count(daemon->output(), "[Server " + c.sid + "] Container-Exit-Watcher gestartet"), 1u);
        EXPECT_EQ(count(daemon->output(), "[Server " + c.sid + "] Container-Exit-Watcher läuft bereits"), 0u);
    }
    // Nothing was told crashed that Docker shows running.
    for (auto& c : cases) {
        if (c.act != Act::kill) {
            EXPECT_FALSE(event(c.sid, "crashed", "", 10ms)) << c.name;
        }
    }
}

}  // namespace

namespace {

// A stop sent while the engine's link is cut, or right after it came back
// (before the console reader attached again): its console write fails on
// the broken stream; the command reaches the game through the console
// attached again, before any signal, so the game ends with exit code 0.
TEST_F(EngineLink, AStopAroundACutEndsTheGameByItsStopCommand) {
    struct Case {
        const char* name;
        bool duringCut;  // sent during the cut (else right after it)
        std::string sid;
    };
    std::vector<Case> cases = {{"stop during the cut", true, ktest::pidName("95")},
                               {"stop right after the cut", false, ktest::pidName("96")}};
    if (!engine_) {
        std::string why;
        engine_ = ktest::reachableEngine(&why);
        ASSERT_TRUE(engine_) << why;
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeServerContainerAtEnd(c.sid);
        ASSERT_TRUE(fake.send_command("start-" + c.sid, "gameserver.start", payload(c.sid)));
        ASSERT_TRUE(event(c.sid, "status_changed", "running", 120s)) << daemon->output();
        ASSERT_TRUE(daemon->wait_for_output("[Server " + c.sid + "] Stats-Stream gestartet", 60s)) << daemon->output();
        const std::time_t from = std::time(nullptr);
        const std::size_t framesFrom = fake.frames().size();

        proxy->Cut();
        if (c.duringCut) {
            ASSERT_TRUE(fake.send_command("stop-" + c.sid, "gameserver.stop", {{"server_id", c.sid}}));
        }
        std::this_thread::sleep_for(5s);  // the outage
        proxy->Restore();
        if (!c.duringCut) {
            ASSERT_TRUE(fake.send_command("stop-" + c.sid, "gameserver.stop", {{"server_id", c.sid}}));
        }

        ASSERT_TRUE(fake.wait_frame([&](const json& f) { return ktest::statusOf(f, c.sid) == "stopped"; }, 120s,
                                    framesFrom))
            << daemon->output();
        EXPECT_EQ(ktest::dieExitCodes(c.sid, from), "0") << daemon->output();
        EXPECT_EQ(daemon->output().find("[Server " + c.sid + "] Console-Command fehlgeschlagen, fallback SIGTERM"),
                  std::string::npos)
            << daemon->output();
        EXPECT_FALSE(event(c.sid, "crashed", "", 10ms));
    }
}

// The engine took a create or start request of a start, but its answer was
// lost (the link cut right after the request went out): once the engine
// answers, the daemon looks at the container and goes on with what it shows
// (a container made: started; a game that runs: followed). The dashboard is
// told what Docker shows (running, never "error"), the ready line printed
// while the console was cut off counts, and the game is followed: console
// and exit watch (a stop ends it by its stop command).
TEST_F(EngineLink, AStartWhoseAnswerWasLostFollowsTheGame) {
    struct Case {
        const char* name;
        std::string sid;
        std::string request;  // the request whose answer is lost
        std::string logged;   // how the daemon tells it
    };
    const std::string created = ktest::pidName("98"), started = ktest::pidName("97");
    std::vector<Case> cases = {
        {"create", created, "/containers/create?name=kx-" + created, "Antwort auf Container-Create verloren"},
        {"start", started, "/start HTTP/1.1", "Antwort auf Container-Start verloren"},
    };
    if (!engine_) {
        std::string why;
        engine_ = ktest::reachableEngine(&why);
        ASSERT_TRUE(engine_) << why;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& sid = c.sid;
        removeServerContainerAtEnd(sid);
        const std::size_t framesFrom = fake.frames().size();
        proxy->CutAfterRequest(c.request);
        ASSERT_TRUE(fake.send_command("start-" + sid, "gameserver.start", payload(sid)));
        ASSERT_TRUE(ktest::eventually([&] { return proxy->Tripped(); }, 120s)) << daemon->output();
        std::this_thread::sleep_for(3s);  // the outage
        proxy->Restore();

        auto outcome = fake.wait_frame(
            [&](const json& f) {
                const std::string st = ktest::statusOf(f, sid);
                return st == "running" || st == "error";
            },
            120s, framesFrom);
        ASSERT_TRUE(outcome) << daemon->output();
        EXPECT_EQ(ktest::statusOf(*outcome, sid), "running") << outcome->dump() << "\n" << daemon->output();
        auto info = container(sid);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->Running);
        EXPECT_TRUE(daemon->wait_for_output("[Server " + sid + "] Container-Exit-Watcher gestartet", 60s));
        // The case at hand: the answer was lost, not refused.
        EXPECT_TRUE(daemon->wait_for_output("[Server " + sid + "] " + c.logged, 10s)) << daemon->output();

        const std::time_t from = std::time(nullptr);
        ASSERT_TRUE(fake.send_command("stop-" + sid, "gameserver.stop", {{"server_id", sid}}));
        ASSERT_TRUE(event(sid, "status_changed", "stopped", 120s)) << daemon->output();
        EXPECT_EQ(ktest::dieExitCodes(sid, from), "0") << daemon->output();
        EXPECT_FALSE(
            fake.wait_frame([&](const json& f) { return ktest::statusOf(f, sid) == "error"; }, 10ms, framesFrom));
    }
}

}  // namespace
