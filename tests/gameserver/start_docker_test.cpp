// Container start against the real engine, with a test image whose init
// script stands in for the in-container init. The agent socket, which busybox
// cannot serve, is served from the host side of the shared run folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "support/runtime_setup.hpp"
#include "common/log.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "parser/config_files.hpp"
#include "pkgspec/paket.hpp"
#include "kxinit_image.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The fixture gives each test its own folder, runtime, manager and event list, so nothing carries
// over from one test to the next. A test makes its server with makeServer, applies the runtime
// settings it needs, starts it, and then reads the state, the console history or the recorded
// events.
class StartDocker : public ktest::DockerTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        // Connecting and binding are left out unless the base set-up reports ready.
        if (!Ready()) return;
        ktest::connectTestDocker(*rt, engine_, (dir / "volumes").string(), "korvane");
        // The handler may run on a thread other than the test's, so it takes the lock before it
        // appends. It captures this, which means no event may arrive once the fixture is gone.
        rt->events->Bind([this](const Context&, const std::string& ns, const std::string& action, const json& p) {
            std::lock_guard lk(eventsMu);
            events.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
            return ok();
        });
    }
    // A failed ASSERT leaves a test early with its server still up, so the servers are stopped
    // here before they are destroyed. The stop results are dropped because a server may be down
    // already.
    void TearDown() override {
        if (!engine_) return;
        for (const auto& s : mgr.All()) (void)s->Stop(Context::background());
        mgr.DestroyAll();
    }

    // Gives back a server with image and package but no runtime settings, which the test applies
    // itself. Each Apply sets just the fields given, so the calls build on one another. The
    // container name is registered for removal before anything could create the container.
    std::shared_ptr<Server> makeServer(const std::string& suffix, ServerOptions opts = {}) {
        std::string id = ktest::pidName("ct", suffix);
        removeContainerAtEnd("kx-" + id);
        auto s = mgr.NewServer(id, "gameserver-" + id, "docker", opts);
        s->Apply({.image = testImage()});
        auto p = pkgspec::Deute(ktest::kKxTestPackage);
        // EXPECT is used because ASSERT cannot leave a function that returns a value. If decoding
        // fails, the test is marked failed and the server comes back without a package.
        EXPECT_TRUE(p) << (p ? "" : p.error().text());
        if (p) s->Apply({.paket = std::make_shared<const pkgspec::Paket>(std::move(*p))});
        (void)mgr.Add(s);
        return s;
    }
    // Matches a part of a line, so "kx-test: job " is found whatever follows it.
    bool historyHas(Server& s, const std::string& text) {
        for (const auto& l : s.ConsoleBuffer().GetAll())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Returns a copy of the first event with this action, so the caller can read it without the
    // lock. It gives nullopt while none has arrived, which lets tests poll it.
    std::optional<json> event(const std::string& action) {
        std::lock_guard lk(eventsMu);
        for (const auto& e : events)
            if (e["action"] == action) return e;
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so the folder outlasts the runtime and the manager
    // that work in it. The manager is built from rt and must stay below it.
    ktest::TempDir dir;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    // Guards events, which the bound handler fills while a test reads.
    std::mutex eventsMu;
    std::vector<json> events;
};

}  // namespace

TEST_F(StartDocker, DoneTextMakesRunningAndConsoleStopEndsIt) {
    auto s = makeServer("a");
    // Stop works by sending "stop" to the console, and the last field is the text that makes the
    // server running once it is printed.
    s->Apply({.runtime = GameDataRuntime{"console_command", "stop", 10, "", "Server is Ready"}});
    auto r = s->Start(Context::background());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(s->WaitForReady(Context::background().with_timeout(60s)));
    EXPECT_EQ(s->State(), "running");
    EXPECT_FALSE(s->ContainerID().empty());
    // The init read its job from the run folder and runs as no root.
    EXPECT_TRUE(ktest::eventually([&] { return historyHas(*s, "kx-test: job "); }, 10s));
    // Checked after the job line has arrived, since an empty history would pass as well.
    EXPECT_FALSE(historyHas(*s, "as 0:"));

    // A second start of a running server is refused and changes nothing.
    auto again = s->Start(Context::background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "server is already running");

    // Stop returns when the server is down, so the checks below need no polling. The "bye" line
    // shows that the init ended in its own way, and the last check that no container is left
    // behind.
    ASSERT_TRUE(s->Stop(Context::background()));
    EXPECT_EQ(s->State(), "offline");
    EXPECT_TRUE(historyHas(*s, "kx-test: bye"));
    EXPECT_EQ(s->Console(), nullptr);
    EXPECT_EQ(mgr.FindAnyContainerByServerID(Context::background(), s->ID()), std::nullopt);
}

namespace {

// Leaves every file as it was and says so.
struct RefusingPatcher final : parser::ConfigFilePatcher {
    // Returns one entry per key of files, all with the same reason; an empty object gives an empty
    // list. The test below compares the reason word for word.
    std::vector<parser::NotPatched> ParseConfigFiles(const Context&, const json& files, const std::string&,
                                                     const std::map<std::string, std::string>&) override {
        std::vector<parser::NotPatched> out;
        for (auto it = files.begin(); it != files.end(); ++it) out.push_back({it.key(), "yaml parsen fehlgeschlagen: x"});
        return out;
    }
};

}  // namespace

// The console lines for files not patched stay in the history when the new
// container's console is attached (which clears the last run's lines).
TEST_F(StartDocker, FilesNotPatchedStayInTheHistoryOfTheNewConsole) {
    rt->patcher = std::make_shared<RefusingPatcher>();
    auto s = makeServer("p");
    s->Apply({.runtime = GameDataRuntime{"console_command", "stop", 10, "", "Server is Ready"},
              .configFiles = json{{"config.yml", {{"parser", "yaml"}, {"find", {{"a", "1"}}}}}}});
    // Takes the place of output from an earlier run, which attaching the new console has to clear.
    s->ConsoleBuffer().Push("a line of the last run");
    ASSERT_TRUE(s->Start(Context::background()));
    ASSERT_TRUE(s->WaitForReady(Context::background().with_timeout(60s)));
    // Output of the new container proves that its console is attached, so the clearing is over
    // before the history is read.
    EXPECT_TRUE(ktest::eventually([&] { return historyHas(*s, "kx-test: job "); }, 10s));
    const auto history = s->ConsoleBuffer().GetAll();
    ASSERT_FALSE(history.empty());
    // The line must come first, ahead of the container's own output. It joins the file's key
    // "config.yml" with the reason the patcher gave.
    EXPECT_EQ(history.front(), "[KorvDaemon] Config-Datei \"config.yml\" nicht gepatcht: yaml parsen fehlgeschlagen: x");
    EXPECT_FALSE(historyHas(*s, "a line of the last run"));
    ASSERT_TRUE(s->Stop(Context::background()));
}

TEST_F(StartDocker, CrashIsReportedByTheExitWatch) {
    auto s = makeServer("b");
    s->Apply({.runtime = GameDataRuntime{"sigkill", "", 0, "", "Server is Ready"}});
    ASSERT_TRUE(s->Start(Context::background()));
    ASSERT_TRUE(s->WaitForReady(Context::background().with_timeout(60s)));
    auto console = s->Console();
    ASSERT_NE(console, nullptr);
    // The test's init answers "crash" by exiting with code 7, which the event must carry. No Stop
    // was asked for, so the exit counts as a crash.
    ASSERT_TRUE(console->SendCommand("crash"));
    // The exit is noticed in the background, so the event is polled for. Once it is there, the
    // state must already be "crashed".
    ASSERT_TRUE(ktest::eventually([&] { return event("crashed").has_value(); }, 30s));
    EXPECT_EQ(s->State(), "crashed");
    auto e = *event("crashed");
    EXPECT_EQ(e["payload"]["exit_code"], 7);
    EXPECT_EQ(e["payload"]["server_id"], s->ID());
}

TEST_F(StartDocker, WithoutDoneTextTheFallbackMakesRunning) {
    ServerOptions o;
    // With an empty done text and no agent, this short delay is what makes the server running.
    o.readyFallback = 300ms;
    auto s = makeServer("c", o);
    s->Apply({.runtime = GameDataRuntime{"sigkill", "", 0, "", ""}});
    ASSERT_TRUE(s->Start(Context::background()));
    // Start does not wait for readiness, so the state stays "starting" until the fallback fires.
    EXPECT_EQ(s->State(), "starting");
    ASSERT_TRUE(s->WaitForReady(Context::background().with_timeout(30s)));
}

namespace {

// The listening end of the agent socket, as the init inside would hold it.
struct HostAgent {
    UniqueFd listener;
    // The folder must exist and the path must still be free, or bind fails.
    explicit HostAgent(const std::filesystem::path& path) {
        listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct supplies the end
        // mark. A longer path would be cut short, so the test folder's path has to stay short.
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
        EXPECT_EQ(::listen(listener.get(), 1), 0);
    }
    // Accepts the daemon's connection and sends one line.
    bool sendTo(const std::string& line, std::chrono::milliseconds wait) {
        // The poll puts a limit on the wait, as accept alone would block for good if the daemon
        // never connected.
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        conn = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return false;
        std::string data = line + "\n";
        return ::write(conn.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    // Kept as a member so that the connection stays open after sendTo returns, until the agent
    // goes out of scope.
    UniqueFd conn;
};

}  // namespace

TEST_F(StartDocker, AgentReadyMakesRunning) {
    ServerOptions o;
    o.readyFallback = 1h;  // only the agent can make it ready
    auto s = makeServer("d", o);
    s->Apply({.runtime = GameDataRuntime{"sigkill", "", 0, "", ""}});
    ASSERT_TRUE(s->Start(Context::background()));
    auto runDir = dir / "volumes" / ".run" / s->ID();
    ASSERT_TRUE(std::filesystem::exists(runDir / "job.json"));
    // The start creates the run folder, so the socket can be bound only after it. The daemon
    // therefore connects some time later, and sendTo waits up to 20 seconds for that.
    HostAgent agent(runDir / "agent.sock");
    ASSERT_TRUE(agent.sendTo(R"({"type":"ready","payload":{"stage":"port"}})", 20s));
    ASSERT_TRUE(s->WaitForReady(Context::background().with_timeout(30s)));
    // Polled on its own, because the event need not be there at the moment the wait ends.
    ASSERT_TRUE(ktest::eventually([&] { return event("readiness").has_value(); }, 10s));
}
