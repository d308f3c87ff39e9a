// Container stop and exit watch over a scriptable engine.
#include <gtest/gtest.h>

#include "gameserver/server_spec.hpp"
#include "gameserver/stop.hpp"
#include "support/runtime_setup.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/fake_gameserver.hpp"
#include "server_access.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;
using namespace korvane;

namespace {

// Drives a server's stop and its container exit watch against a fake engine whose exits, attaches
// and errors each test sets beforehand. A Fixture joins that engine, a recording store and
// recorded events in one runtime and makes server s1 on it. Stop tests apply the stop settings and
// a state, call Stop, then read which calls reached the engine and how the server ended up. Exit
// watch tests call the watch directly on a chosen container id and check the state, the stored
// status and the event sent. Exits and inspect answers must be scripted under that same id before
// the call, or the code under test sees a container that does not end.
struct Fixture {
    ktest::TempDir tmp;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<ktest::RecordingStore> store = std::make_shared<ktest::RecordingStore>();
    ktest::RecordingEvents events;
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    // Members are initialised in declaration order, so rt has to stand above the manager that is
    // built from it.
    gs::Manager mgr{rt};
    std::shared_ptr<gs::Server> srv;

    // An empty id gives a server without a container. The default id is the key under which the
    // tests script exits and inspect answers.
    explicit Fixture(const std::string& cid = "c1234567890abcdef") {
        ktest::connectTestDocker(*rt, engine, (tmp / "vol").string(), "korvane");
        // One recording store fills three slots, so a status written through either of them lands
        // in the same list. The fourth slot stays null.
        rt->store = {store, store, store, nullptr};
        rt->events->Bind(events.func());
        srv = mgr.NewServer("s1", "S", "t");
        srv->SetContainerID(cid);
    }
};

// An engine that attaches no console (its attach fails every time).
static ktest::FakeEngine::StreamResult noAttach() { return korvane::fail("fake: no attach"); }

// The mode is normalised first, then picks the time-out: sigkill gives 0 even with 90 set, while
// the other modes keep a positive value and turn 0 or -1 into 30. The match is case-sensitive, so
// "SIGKILL" is not sigkill and keeps its 90.
TEST(StopRule, ModeAndTimeout) {
    struct Case {
        std::string mode;
        int t, want;
    } cases[] = {{"", 0, 30}, {"sigkill", 90, 0}, {"SIGKILL", 90, 90}, {"sigterm", 12, 12}, {"other", -1, 30}};
    for (auto& c : cases) EXPECT_EQ(gs::effectiveStopTimeout(gs::effectiveStopMode(c.mode), c.t), c.want) << c.mode;
}

// Runs the same rule through a whole Stop: the number worked out from mode and setting has to be
// the one the engine is given, and afterwards the container is removed and its id cleared.
TEST(Stop, ModesGiveTheEngineTimeout) {
    struct Case {
        std::string mode;
        int t, want;
    } cases[] = {{"", 0, 30}, {"sigkill", 90, 0}, {"SIGKILL", 90, 90}, {"console_command", 1, 1}};
    for (auto& c : cases) {
        // console_command without a console (none can be attached while the
        // container runs) stops like sigterm once its time-out passed
        Fixture f;
        // Inspect has to report a running container: one that had already ended would need no
        // signal, and the engine would record no stop at all.
        f.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef"));
        f.engine->attach = noAttach;
        f.srv->Apply({.runtime = gs::GameDataRuntime{c.mode, "", c.t, "", ""}});
        f.srv->SetState(gs::StateRunning);
        ASSERT_TRUE(f.srv->Stop(Context::background()));
        // An assertion that ends the test, because the next line reads stops[0], which does not
        // exist if no stop was sent.
        ASSERT_EQ(f.engine->stops.size(), 1u) << c.mode;
        EXPECT_EQ(f.engine->stops[0].second, c.want) << c.mode;
        EXPECT_EQ(f.engine->removes, std::vector<std::string>{"c1234567890abcdef"});
        EXPECT_EQ(f.srv->State(), "offline");
        EXPECT_EQ(f.srv->ContainerID(), "");
    }
}

// With an empty container id Stop still succeeds and turns crashed into offline, without a stop or
// a removal reaching the engine.
TEST(Stop, WithoutContainerOnlyGoesOffline) {
    Fixture f("");
    f.srv->SetState(gs::StateCrashed);
    ktest::LogCapture cap;
    ASSERT_TRUE(f.srv->Stop(Context::background()));
    EXPECT_EQ(f.srv->State(), "offline");
    EXPECT_TRUE(f.engine->stops.empty());
    EXPECT_TRUE(f.engine->removes.empty());
    EXPECT_TRUE(cap.has("⚠️  [Server s1] Kein Container aktiv - direkt Offline setzen"));
}

// The command is written to the attached console in both rounds. With an exit scripted the wait
// ends by itself and no engine stop follows; without one the 1 second runs out and the engine is
// told to stop the container.
TEST(Stop, ConsoleCommandWaitsThenForcesOrNot) {
    for (bool ends : {true, false}) {
        Fixture f;
        auto con = std::make_shared<ktest::ScriptStream>(std::vector<std::string>{});
        // The third argument is what the console stream calls to close itself. It closes con,
        // which is how the check on con->closed further down can see that the console was let go.
        f.srv->SetConsole(std::make_shared<dk::ConsoleStream>(con, con, [con] { con->Close(); }));
        f.srv->Apply({.runtime = gs::GameDataRuntime{"console_command", "", 1, "", ""}});
        f.srv->SetState(gs::StateRunning);
        if (ends) f.engine->exit("c1234567890abcdef", 0);
        ktest::LogCapture cap;
        ASSERT_TRUE(f.srv->Stop(Context::background()));
        // The settings hold an empty stop command, so "stop" is sent in its place, with a newline
        // added to end the line.
        EXPECT_EQ(con->written, std::vector<std::string>{"stop\n"});
        EXPECT_EQ(cap.has("Timeout nach Console-Stop – Force-Stop"), !ends);
        if (ends) {
            EXPECT_TRUE(f.engine->stops.empty());
        } else {
            ASSERT_EQ(f.engine->stops.size(), 1u);
            // The forced stop brings its own 5 seconds; the configured 1 was already spent waiting
            // for the command to work.
            EXPECT_EQ(f.engine->stops[0].second, 5);
        }
        EXPECT_TRUE(con->closed);  // the console was removed
        EXPECT_EQ(f.srv->Console(), nullptr);
        EXPECT_EQ(f.srv->State(), "offline");
    }
}

TEST(Stop, UnwritableConsoleFallsBackToSigterm) {
    Fixture f;
    auto con = std::make_shared<ktest::ScriptStream>(std::vector<std::string>{});
    con->writeFails = true;
    f.srv->SetConsole(std::make_shared<dk::ConsoleStream>(con, con, nullptr));
    // No console can be had while the container runs: SIGTERM once the
    // stop's time-out has passed.
    f.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef"));
    f.engine->attach = noAttach;
    f.srv->Apply({.runtime = gs::GameDataRuntime{"console_command", "quit", 2, "", ""}});
    f.srv->SetState(gs::StateRunning);
    ASSERT_TRUE(f.srv->Stop(Context::background()));
    ASSERT_EQ(f.engine->stops.size(), 1u);
    // The engine gets the configured 2, not the 5 of a forced stop: the command was never
    // delivered, so this is the sigterm path with the server's own time-out.
    EXPECT_EQ(f.engine->stops[0].second, 2);
}

// What the consoles a test engine attaches were given, whichever of them.
struct Written {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
};
// Each attach makes a new stream, but they share one Written, which stays alive for the test after
// the server has dropped the stream.
class WrittenStream final : public dk::Stream {
public:
    explicit WrittenStream(std::shared_ptr<Written> w) : w_(std::move(w)) {}
    // Zero bytes at once: this console never gives any output.
    Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    Status Write(std::string_view d) override {
        // Streams may be written from a thread other than the test's, so both sides take the lock
        // before touching lines.
        std::lock_guard lk(w_->mu);
        w_->lines.emplace_back(d);
        return ok();
    }
    void Close() override {}

private:
    std::shared_ptr<Written> w_;
};

// A console whose write fails (its engine connection broke) or that is
// missing: the stop command goes to a console attached anew before any
// signal; a container that ended meanwhile gets neither.
TEST(Stop, BrokenConsoleGetsTheCommandOnAFreshAttach) {
    struct Case {
        const char* name;
        bool console;  // a console is attached (its writes fail)
        bool ended;    // the container ended before the stop
    } cases[] = {{"broken console", true, false}, {"no console", false, false}, {"ended meanwhile", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto broken = std::make_shared<ktest::ScriptStream>(std::vector<std::string>{});
        broken->writeFails = true;
        if (c.console) f.srv->SetConsole(std::make_shared<dk::ConsoleStream>(broken, broken, nullptr));
        auto written = std::make_shared<Written>();
        if (!c.ended) {
            // The attach is a function, so every call hands out a fresh stream that writes into
            // the same record.
            f.engine->attach = [written] {
                return Result<std::unique_ptr<dk::Stream>>(std::make_unique<WrittenStream>(written));
            };
            f.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef"));
        } else {
            // The false marks the container as no longer running. No attach is scripted in this
            // case, as none is expected.
            f.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef", false));
        }
        // Scripted before Stop, so the wait after the command returns at once instead of lasting
        // the 30 seconds set below.
        f.engine->exit("c1234567890abcdef", 0);  // the game ends once told
        f.srv->Apply({.runtime = gs::GameDataRuntime{"console_command", "quit", 30, "", ""}});
        f.srv->SetState(gs::StateRunning);
        ktest::LogCapture cap;
        ASSERT_TRUE(f.srv->Stop(Context::background()));
        EXPECT_TRUE(f.engine->stops.empty()) << "a signal before the command";
        EXPECT_FALSE(cap.has("fallback SIGTERM"));
        if (!c.ended) {
            std::lock_guard lk(written->mu);
            // Comparing the whole list also shows that the command went out exactly once, not
            // again on a second attach.
            EXPECT_EQ(written->lines, std::vector<std::string>{"quit\n"});
        }
        EXPECT_EQ(f.srv->State(), "offline");
        f.srv->Destroy();
    }
}

TEST(Stop, FailedEngineStopIsNotReportedAsStopped) {
    // The container still runs: an error, the server keeps its state and container.
    Fixture f;
    // When the engine's stop call fails, the inspect answer decides: still running gives the
    // engine's error back and changes nothing, while ended counts as a successful stop.
    f.engine->stopError = Error("Error response from daemon: cannot stop");
    f.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef"));
    f.srv->SetState(gs::StateRunning);
    auto st = f.srv->Stop(Context::background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("cannot stop"), std::string::npos);
    EXPECT_EQ(f.srv->State(), "running");
    EXPECT_EQ(f.srv->ContainerID(), "c1234567890abcdef");
    EXPECT_TRUE(f.engine->removes.empty());

    // The stop call failed but the container has ended anyway: stopped.
    Fixture g;
    g.engine->stopError = Error("Error response from daemon: timeout");
    g.engine->inspect.emplace("c1234567890abcdef", ktest::FakeEngine::running("c1234567890abcdef", false));
    g.srv->SetState(gs::StateRunning);
    ASSERT_TRUE(g.srv->Stop(Context::background()));
    EXPECT_EQ(g.srv->State(), "offline");
}

// A non-zero code is a crash only from running or starting. During stopping the watch leaves the
// state alone and sends no event, since a stop is under way. A server already crashed goes
// offline, but its stored status stays crashed.
TEST(ExitWatch, OutcomeByStateAndExitCode) {
    struct Case {
        std::string before;
        std::int64_t code;
        std::string after, stored, event;
    } cases[] = {
        {"running", 1, "crashed", "crashed", "crashed"},
        {"starting", 137, "crashed", "crashed", "crashed"},
        {"running", 0, "offline", "stopped", "status_changed"},
        {"stopping", 137, "stopping", "stopped", ""},
        {"offline", 1, "offline", "stopped", ""},
        {"crashed", 2, "offline", "crashed", "status_changed"},
        {"weird", 0, "offline", "stopped", "status_changed"},
    };
    for (auto& c : cases) {
        Fixture f;
        // The state has to come before the id. Set the other way round, the offline row would lose
        // its id and the watch would ignore the exit as that of an old container.
        f.srv->SetState(c.before);
        f.srv->SetContainerID("c1234567890abcdef");  // a down state clears it
        f.engine->exit("c1234567890abcdef", c.code);
        gs::ServerTestAccess::watchContainerExit(*f.srv, "c1234567890abcdef");
        EXPECT_EQ(f.srv->State(), c.after) << c.before << " " << c.code;
        EXPECT_EQ(f.srv->ContainerID(), "");
        ASSERT_EQ(f.store->statuses.size(), 1u);
        EXPECT_EQ(f.store->statuses[0].second, c.stored) << c.before << " " << c.code;
        if (c.event.empty()) {
            EXPECT_TRUE(f.events.sent.empty());
        } else {
            ASSERT_EQ(f.events.sent.size(), 1u);
            EXPECT_EQ(f.events.sent[0].first, c.event);
            auto& p = f.events.sent[0].second;
            EXPECT_EQ(p["server_id"], "s1");
            EXPECT_TRUE(p["timestamp"].is_number_integer());
            if (c.event == "crashed") {
                EXPECT_EQ(p["error"], fmt::format("Process exited with code {}", c.code));
                EXPECT_EQ(p["exit_code"], c.code);
            } else {
                // The event says stopped even in the row that starts as crashed, where the store
                // keeps crashed.
                EXPECT_EQ(p["status"], "stopped");
            }
        }
    }
}

TEST(ExitWatch, SecondCrashWithinAMinuteLogsTheCrashLoop) {
    Fixture f;
    // 20 seconds lies within the minute that counts as a loop, and the log line below names that
    // same age in whole seconds.
    f.srv->SetLastCrashAt(std::chrono::system_clock::now() - 20s);
    f.srv->SetState(gs::StateRunning);
    f.engine->exit("c1234567890abcdef", 1);
    ktest::LogCapture cap;
    gs::ServerTestAccess::watchContainerExit(*f.srv, "c1234567890abcdef");
    EXPECT_TRUE(cap.has("⚠️  [Server s1] Crash-Loop erkannt (letzter Crash vor 20s) — kein Auto-Restart"))
        << cap.text();
    EXPECT_TRUE(cap.has("💥 [Server s1] CRASH erkannt (ExitCode: 1)"));
}

TEST(ExitWatch, OldContainerOrEndedContextChangesNothing) {
    Fixture f("new-container");
    f.srv->SetState(gs::StateRunning);
    // The exit belongs to a container the server no longer holds, so the watch must drop it:
    // taking it would mark the new, running container as crashed. The log line shortens the old id
    // to 12 characters, "old-containe".
    f.engine->exit("old-container", 1);
    ktest::LogCapture cap;
    gs::ServerTestAccess::watchContainerExit(*f.srv, "old-container");
    EXPECT_TRUE(cap.has("Container-Watcher ignoriert (Container old-containe nicht mehr aktiv, aktiv: \"new-container\")"))
        << cap.text();
    EXPECT_EQ(f.srv->State(), "running");
    EXPECT_TRUE(f.store->statuses.empty());

    // The server goes away while the watch waits.
    std::jthread destroyer([&] {
        // No exit is scripted for new-container, so the watch blocks until Destroy ends it. The
        // pause gives the watch time to be waiting already when that happens.
        std::this_thread::sleep_for(50ms);
        f.srv->Destroy();
    });
    gs::ServerTestAccess::watchContainerExit(*f.srv, "new-container");
    EXPECT_EQ(f.srv->State(), "running");
    EXPECT_EQ(f.srv->ContainerID(), "new-container");
    EXPECT_TRUE(f.store->statuses.empty());
}

// Three ways out of the wait: a scripted end succeeds, a time-out of 0 with no end gives the
// timeout error, and a cancelled context gives the cancelled error, not a timeout, although 5
// seconds were allowed.
TEST(WaitTimeout, EndTimeOrContext) {
    auto e = std::make_shared<ktest::FakeEngine>();
    e->exit("done", 0);
    EXPECT_TRUE(gs::waitTimeout(Context::background(), *e, "done", 5));
    auto t = gs::waitTimeout(Context::background(), *e, "hangs", 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "timeout after 0s");
    Context c = Context::background().with_cancel();
    c.cancel();
    auto x = gs::waitTimeout(c, *e, "hangs", 5);
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().is(Errc::cancelled));
}

}  // namespace
