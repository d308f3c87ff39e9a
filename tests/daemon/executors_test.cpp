/*
 * Runs the start, stop and restart task executors against an in-memory server and manager whose
 * results each test scripts, and checks what they leave behind. A test presets a server, calls the
 * fixture's start, stop or restart, and then compares three things: the returned Status, the
 * gameserver_processes row and the ordered list of events sent through the bound sender. The
 * readiness wait runs on the calling thread, so a run's outcome is known when the helper returns.
 * Recorded events, rows and servers last for a whole test, so loops over cases clear or replace
 * them before each run. The last two restart tests use the real gameserver::Manager instead,
 * because they depend on its own checks and on rebuilding a server from a stored record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "../database/store_fixture.hpp"
#include "daemon/executors_impl.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "pkgspec/paket.hpp"

using namespace korvane;
using namespace korvane::daemon;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The runtime's shape as the executors use it.
struct FakeManager;
// The executors are templates over the manager, so this type needs just the members they call.
// Tests script it through the result fields and read the counters afterwards; nothing here locks,
// which suffices because the fixture keeps the wait on the calling thread.
struct FakeServer {
    static std::shared_ptr<FakeServer> NewServer(std::string id, std::string name, std::string type) {
        auto s = std::make_shared<FakeServer>();
        s->id = std::move(id);
        s->name = std::move(name);
        s->type = std::move(type);
        return s;
    }
    std::string State() const { return state; }
    void SetState(std::string_view s) { state = s; }
    std::string ContainerID() const { return containerID; }
    // Keeps the last spec whole, so a test can check every decoded field, and counts the calls to
    // show that a payload is applied once. The second argument is ignored.
    void Configure(const gameserver::ServerSpec& s, std::string_view) {
        vorgabe = s;
        ++configured;
    }
    // The state moves only when the start succeeds and startMakesState is set. A failed start
    // leaves the state as it was, so an "offline" server with a failing startResult is still
    // "offline" afterwards.
    Status Start(const Context&) {
        ++starts;
        if (startResult && startMakesState) state = *startMakesState;
        return startResult;
    }
    // Returns the scripted result without touching the state: after a good stop State() still says
    // what it said before, and a test that needs a server that is down has to set that itself.
    Status Stop(const Context&) {
        ++stops;
        return stopResult;
    }
    // With readyResult set the wait ends at once with that status. With it reset the call blocks
    // on the context, so the caller must pass one with a deadline; with a limit of 20ms the hour's
    // sleep is cut short and the context's error comes back.
    Status WaitForReady(const Context& ctx) {
        if (readyResult) return *readyResult;
        ctx.sleep_for(1h);  // never ready: the time limit ends the wait
        return fail(ctx.err());
    }

    std::string id, name, type, state = "offline", containerID;
    gameserver::ServerSpec vorgabe;
    int configured = 0, starts = 0, stops = 0;
    FakeManager* manager = nullptr;
    Status startResult, stopResult;
    std::optional<std::string> startMakesState = "starting";  // the state a good start leaves
    // Holds a success by default, so a server is ready at once. An empty optional means "never
    // ready", which differs from a Status that holds a failure.
    std::optional<Status> readyResult = Status{};
};
struct FakeManager {
    std::map<std::string, std::shared_ptr<FakeServer>> servers;
    std::shared_ptr<FakeServer> Get(const std::string& id) const {
        auto it = servers.find(id);
        return it == servers.end() ? nullptr : it->second;
    }
    struct Got {
        std::shared_ptr<FakeServer> server;
        bool created;
    };
    // An existing server comes back unchanged with created=false, and the notice is logged only on
    // creation. A new one gets type "docker" and a pointer to its manager, while servers from the
    // fixture's server() have type "steamcmd" and no manager, so a test can tell which path made
    // the server.
    Got GetOrCreate(const std::string& id, std::string_view notice) {
        if (auto s = Get(id)) return {s, false};
        if (!notice.empty()) log::line(std::string(notice));
        auto s = FakeServer::NewServer(id, "gameserver-" + id, "docker");
        s->manager = this;
        servers[id] = s;
        return {s, true};
    }
    // A server with the same id is replaced, which gives each case of a loop fresh counters and
    // results. Reading s->id in the same statement works because std::move is just a cast; the
    // pointer is emptied inside the assignment.
    void Add(std::shared_ptr<FakeServer> s) { servers[s->id] = std::move(s); }
};

const char* kPayload = R"({"daemon_id":"d1","install_path":"/data/gameservers/abc","startup_command":"./run.sh",
    "system_user":"7","ports":{"game":27015},"env_variables":{"A":"1"},"bind_ip":"10.0.0.5","rootserver_id":12.9,
    "guild_id":"g1","game_data":{"runtime":{"stop_mode":"sigterm","stop_timeout_sec":30.7,"done_string":"Ready"},
    "docker_image":"img:1"}})";

class Executors : public kdbtest::StoreTest {
protected:
    // The base set-up goes first, then the recording sender is bound. Each event becomes one
    // string "namespace action payload", so order and content can be compared with a plain vector
    // of strings.
    void SetUp() override {
        kdbtest::StoreTest::SetUp();
        cell->Bind([this](const Context&, const std::string& ns, const std::string& action, const json& p) {
            std::lock_guard l(mu);
            events.push_back(ns + " " + action + " " + p.dump());
            return Status{};
        });
    }
    // Attempts and Error are left at their defaults, which makes this a first run; tests of a
    // repeated run set both on the returned task.
    database::Task task(const std::string& type, const std::string& payload = kPayload, const std::string& server = "s1") {
        return {.ID = "t1", .TaskType = type, .ServerID = server, .GuildID = "g1", .PayloadJSON = payload};
    }
    // The start with its readiness wait on the calling thread; the run's
    // outcome, whether the executor handed it on or not.
    // A start or restart with its readiness wait on the calling thread; the
    // run's outcome, whether the executor handed it on or not.
    template <class M, class Run>
    static Status deferred(const std::shared_ptr<M>&, Run&& call) {
        // Stays empty until the run reports through its callback, so a deferred run that ends
        // without an outcome can be told from one that succeeded.
        std::optional<Status> handedOn;
        worker::TaskRun run([&](Status st) { handedOn = std::move(st); });
        // Takes the place of the daemon's background wait and calls done before it returns. The
        // flag passed to done says that the limit itself ran out: the server is not ready, the
        // derived context w is done with a timeout and the outer context c is not. A server that
        // fails at once with "server crashed during start" gives false, and so does a cancelled
        // task.
        auto wait = [](const Context& c, auto s, std::chrono::nanoseconds limit, auto done) {
            const Context w = c.with_timeout(limit);
            const Status ready = s->WaitForReady(w);
            done(ready, !ready && w.done() && !c.done() && w.err().is(Errc::timeout));
        };
        Status st = call(wait, run);
        // A run that was not deferred has its outcome in st. For a deferred one st is not the
        // outcome, so the status passed to the callback is returned, and a missing one is both a
        // test failure and an error status.
        if (!run.deferred()) return st;
        EXPECT_TRUE(handedOn) << "a handed-on run ended without its outcome";
        return handedOn.value_or(fail("no outcome"));
    }
    // The fixed base directory is where the expected vserverPath and data_path "/srv/korvane/s1"
    // come from.
    Status start(const database::Task& t, ExecutorOptions opts = {}) {
        return deferred(manager, [&](auto& wait, auto& run) {
            return detail::run_start("/srv/korvane", manager, *store, *cell, opts, Context::background(), t, wait, run);
        });
    }
    Status stop(const database::Task& t) { return detail::run_stop(manager, *store, *cell, Context::background(), t); }
    template <class M = FakeManager>
    Status restart(const database::Task& t, std::shared_ptr<M> mgr = nullptr, ExecutorOptions opts = {}) {
        // Only the FakeManager instantiation can fall back to the fixture's manager, since the
        // pointer types differ otherwise; hence the compile-time test. A call with a real manager
        // must pass it.
        if constexpr (std::is_same_v<M, FakeManager>)
            if (!mgr) mgr = manager;
        return deferred(mgr, [&](auto& wait, auto& run) {
            return detail::run_restart(mgr, *store, *cell, opts, Context::background(), t, wait, run);
        });
    }
    // Registers a fresh server under the id and drops one held there before. It writes no row, so
    // a test that expects a row to exist beforehand has to save it separately.
    std::shared_ptr<FakeServer> server(const std::string& id = "s1", const std::string& state = "running") {
        auto s = FakeServer::NewServer(id, "gameserver-" + id, "steamcmd");
        s->state = state;
        manager->Add(s);
        return s;
    }
    // Reads one column of the server's row as text; a SQL NULL reads as "<NULL>", which is how a
    // test checks that the pid is unset.
    std::string col(const std::string& column, const std::string& id = "s1") {
        return scalar(fmt::format("SELECT {} FROM gameserver_processes WHERE server_id = '{}'", column, id));
    }
    // Returns a copy made under the lock, so the caller can go on comparing without holding it.
    std::vector<std::string> sent() {
        std::lock_guard l(mu);
        return events;
    }
    // Builds the exact text the recording sender stores. nlohmann::json sorts object keys when it
    // dumps, so the order in which the fields are listed does not matter to the comparison.
    static std::string status_event(const std::string& st, const std::string& id = "s1") {
        return "gameserver status_changed " + json{{"server_id", id}, {"status", st}}.dump();
    }

    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<events::SenderSlot> cell = std::make_shared<events::SenderSlot>();
    // Guards events in the recording sender and in sent().
    std::mutex mu;
    std::vector<std::string> events;
};

}  // namespace

// The field may be a number or text. Fractions are cut off, and text is read like a leading
// integer: blanks are skipped and reading stops at the first other character, so "  -5x" gives -5
// while "x12" has no leading digits and gives 0. A missing field, a boolean and values beyond
// int64_t, such as the 20-digit text or 1e300, give 0 as well.
TEST(ExecutorPayload, RootServerNumber) {
    struct RootCase { json payload; int64_t want; } roots[] = {
        {{{"rootserver_id", 12.9}}, 12}, {{{"rootserver_id", "12"}}, 12}, {{{"rootserver_id", "  -5x"}}, -5},
        {{{"rootserver_id", "x12"}}, 0}, {json::object(), 0}, {{{"rootserver_id", true}}, 0},
        {{{"rootserver_id", "99999999999999999999"}}, 0}, {{{"rootserver_id", 1e300}}, 0},
    };
    for (const auto& c : roots)
        EXPECT_EQ(gameserver::DecodeServerSpec(c.payload, "s1", "server_start", "/b").rootserverNumber, c.want)
            << c.payload.dump();
}

TEST_F(Executors, StartAppliesThePayloadAndRecordsRunning) {
    // An earlier row with crashes: the rewrite keeps them.
    ASSERT_TRUE(store->SaveServerState({.ServerID = "s1", .SystemUser = "7", .Status = "crashed", .CrashCount = 2}));

    ASSERT_TRUE(start(task("server_start")));
    // The manager was empty before the start, so name, type and manager pointer show that the
    // executor created the server through GetOrCreate.
    auto srv = manager->Get("s1");
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->name, "gameserver-s1");
    EXPECT_EQ(srv->type, "docker");
    EXPECT_EQ(srv->manager, manager.get());
    // The payload is read by the start command's rules and applied once.
    EXPECT_EQ(srv->configured, 1);
    const auto& cur = srv->vorgabe;
    EXPECT_EQ(cur.installPath, "/data/gameservers/abc");
    EXPECT_EQ(cur.vserverPath, "/srv/korvane/s1");
    EXPECT_EQ(cur.startupCommand, "./run.sh");
    EXPECT_EQ(cur.systemUser, "7");
    EXPECT_EQ(cur.ports, (json{{"game", 27015}}));
    EXPECT_EQ(cur.envVariables, (json{{"A", "1"}}));
    EXPECT_EQ(cur.bindIP, "10.0.0.5");
    ASSERT_TRUE(cur.runtime);
    EXPECT_EQ(cur.runtime->StopMode, "sigterm");
    EXPECT_EQ(cur.runtime->StopTimeoutSec, 30);
    EXPECT_EQ(cur.runtime->DoneString, "Ready");
    EXPECT_EQ(cur.image, "img:1");
    EXPECT_EQ(cur.guildID, "g1");

    EXPECT_EQ(col("status"), "running");
    EXPECT_EQ(col("crash_count"), "2");
    // Both sides are parsed before comparing, so whitespace and key order do not count, just the
    // content.
    EXPECT_EQ(json::parse(store->GetAllServerStates().value().at(0).ConfigJSON), json::parse(kPayload));
    EXPECT_EQ(col("data_path"), "/srv/korvane/s1");
    // Root server 12 was not cached: it is now, and the row points at it.
    auto roots = store->GetAllRootServers().value();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].MySQLID, 12);
    EXPECT_EQ(roots[0].SystemUser, "7");
    EXPECT_EQ(roots[0].Status, "online");
    // The row refers to the cached root server by its local ID, not by the number 12 from the
    // payload, which is kept as MySQLID.
    EXPECT_EQ(col("rootserver_id"), std::to_string(roots[0].ID));
    EXPECT_EQ(sent(), (std::vector<std::string>{status_event("starting"), status_event("running")}));
}

// The error code of a failed start decides its outcome. Errc::already counts as success and ends
// in "running"; Errc::busy and Errc::cancelled fail the task but leave "stopped" with no crash
// counted; a failure with neither code is a crash. "server is already running" appears twice, with
// and without the code, and ends once as a success and once as a crash.
TEST_F(Executors, StartRefusalsAndFailures) {
    struct Case {
        const char* name;
        Status result;
        bool succeeds;
        std::string status, crashes;
        std::vector<std::string> events;
    } cases[] = {
        {"already running", fail("server is already running", Errc::already), true, "running", "0",
         {status_event("starting"), status_event("running")}},
        {"power lock", fail_wrap("start abgelehnt", Error("Stop laeuft bereits seit 2s", Errc::busy)), false,
         "stopped", "0", {status_event("starting"), status_event("stopped")}},
        {"cancelled", fail("context cancelled", Errc::cancelled), false, "stopped", "0",
         {status_event("starting"), status_event("stopped")}},
        // The kind is the code's, never the text's.
        {"text alone", fail("server is already running"), false, "crashed", "1",
         {status_event("starting"),
          "gameserver crashed " + json{{"server_id", "s1"}, {"error", "server is already running"}}.dump()}},
        {"broken", fail("kein Paket"), false, "crashed", "1",
         {status_event("starting"),
          "gameserver crashed " + json{{"server_id", "s1"}, {"error", "kein Paket"}}.dump()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the old row the crash count starts from nothing in each case, so "1" means this
        // run's crash and not a sum over the cases.
        exec("DELETE FROM gameserver_processes");
        events.clear();
        auto srv = server("s1", "offline");
        srv->startResult = c.result;
        Status st = start(task("server_start"));
        EXPECT_EQ(st.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(st.error().text(), "server start failed: " + c.result.error().text());
        }
        EXPECT_EQ(col("status"), c.status);
        EXPECT_EQ(col("crash_count"), c.crashes);
        EXPECT_EQ(sent(), c.events);
    }
}

TEST_F(Executors, StartReadinessWait) {
    // Never ready: after the time limit the server is reported running.
    auto srv = server("s1", "offline");
    // The start leaves the state at "starting" and the wait never succeeds, so the 20ms limit ends
    // it. A server that is still up by then counts as running although it did not report ready.
    srv->readyResult.reset();
    ASSERT_TRUE(start(task("server_start"), {.readyTimeout = 20ms}));
    EXPECT_EQ(col("status"), "running");

    // Crashed during the wait: success, and the row is left to the runtime.
    events.clear();
    // The wait now fails at once instead of timing out. The executor adds no status and no crash
    // event of its own after "starting", so a crash is not told or counted twice.
    srv->readyResult = fail("server crashed during start");
    ASSERT_TRUE(start(task("server_start")));
    EXPECT_EQ(col("status"), "starting");
    EXPECT_EQ(sent(), std::vector<std::string>{status_event("starting")});

    // The time limit ran out but the server is down by then: never "running".
    for (const char* down : {"crashed", "offline"}) {
        SCOPED_TRACE(down);
        events.clear();
        srv->state = "offline";
        // The start itself succeeds but leaves the server down, so by the end of the 20ms the
        // executor finds "crashed" or "offline" and must not write "running" over it.
        srv->startMakesState = down;
        srv->readyResult.reset();
        ASSERT_TRUE(start(task("server_start"), {.readyTimeout = 20ms}));
        EXPECT_EQ(col("status"), "starting");
        EXPECT_EQ(sent(), std::vector<std::string>{status_event("starting")});
    }
}

// Each refusal must come before a server is created. "[1,2]" is valid JSON but not an object and
// fails as a parse error; "../../etc" comes with a good payload and is refused for the server id
// alone. Texts are compared by prefix because the details after it may vary.
TEST_F(Executors, StartRefusesBadPayloads) {
    struct Case { std::string payload, server, want; } cases[] = {
        {"{not json", "s1", "failed to parse payload: "},
        {"[1,2]", "s1", "failed to parse payload: "},
        {R"({"install_path":"a","startup_command":"x"})", "s1",
         "missing required fields (daemon_id, install_path, startup_command)"},
        {R"({"daemon_id":"d","install_path":"a","startup_command":"x"})", "../../etc", "invalid payload: "},
        {R"({"daemon_id":"d","install_path":"a","startup_command":"x","resource_limits":{"ram_mb":-1}})", "s1",
         "invalid payload: resource_limits.ram_mb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Status st = start(task("server_start", c.payload, c.server));
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    }
    EXPECT_FALSE(manager->Get("../../etc"));
}

TEST_F(Executors, StopAndRestart) {
    // Unknown to the manager: stop succeeds, restart does not.
    ASSERT_TRUE(stop(task("server_stop")));
    EXPECT_EQ(sent(), std::vector<std::string>{status_event("stopped")});
    EXPECT_EQ(restart(task("server_restart")).error().text(), "server not found in manager");

    ASSERT_TRUE(store->SaveServerState({.ServerID = "s1", .SystemUser = "gs-1", .Status = "running"}));
    auto srv = server();
    events.clear();
    ASSERT_TRUE(stop(task("server_stop")));
    EXPECT_EQ(col("status"), "stopped");
    EXPECT_EQ(sent(), (std::vector<std::string>{status_event("stopping"), status_event("stopped")}));

    events.clear();
    ASSERT_TRUE(restart(task("server_restart")));
    EXPECT_EQ(col("status"), "running");
    EXPECT_EQ(col("pid"), "<NULL>");
    // The new run is told "starting", then "running" from its readiness.
    EXPECT_EQ(sent(), (std::vector<std::string>{status_event("stopping"), status_event("starting"),
                                                status_event("running")}));
    // One stop comes from the stop task and one from the restart. The server was still "running"
    // for the restart because the scripted Stop does not change the state.
    EXPECT_EQ(srv->stops, 2);
    EXPECT_EQ(srv->starts, 1);
}

TEST_F(Executors, FailedStopsReportTheRealStateAndAreNoCrash) {
    // A stop or restart whose engine stop failed: the server runs on. The row
    // and the dashboard get "running" back, never "stopping" or "crashed".
    struct Case {
        const char* name;
        bool restart;
        std::string stopError, want;
    } cases[] = {
        {"stop", false, "docker weg", "server stop failed: docker weg"},
        {"stop refused", false, "stop abgelehnt: Start laeuft bereits seit 1s",
         "server stop failed: stop abgelehnt: Start laeuft bereits seit 1s"},
        {"restart", true, "docker weg", "server restart failed: docker weg"},
        {"restart refused", true, "stop abgelehnt: Start laeuft bereits seit 1s",
         "server restart failed: stop abgelehnt: Start laeuft bereits seit 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM gameserver_processes");
        ASSERT_TRUE(store->SaveServerState({.ServerID = "s1", .SystemUser = "gs-1", .Status = "running"}));
        events.clear();
        // A new server per case, so the later check that starts is 0 covers this run alone: a
        // restart whose stop failed must not go on to start.
        auto srv = server("s1", "running");
        srv->stopResult = fail(c.stopError);
        Status st = c.restart ? restart(task("server_restart")) : stop(task("server_stop"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.want);
        EXPECT_EQ(col("status"), "running");
        EXPECT_EQ(col("crash_count"), "0");
        EXPECT_EQ(srv->starts, 0);
        EXPECT_EQ(sent(), (std::vector<std::string>{status_event("stopping"), status_event("running")}));
    }

    // A good stop followed by a failed start is a crash of the restart.
    events.clear();
    // The row is the one the last case left, "running" with a crash count of 0, so the failed
    // start brings the count to exactly 1.
    auto srv = server("s1", "running");
    srv->startResult = fail("container weg");
    EXPECT_EQ(restart(task("server_restart")).error().text(), "server restart failed: container weg");
    EXPECT_EQ(col("status"), "crashed");
    EXPECT_EQ(col("crash_count"), "1");
    EXPECT_EQ(sent().back(), "gameserver crashed " + json({{"server_id", "s1"}, {"error", "container weg"}}).dump());
}

TEST_F(Executors, WithoutClientNoEventsAndTheCellIsSetOnce) {
    // Replaces the slot bound in SetUp with an unbound one. The stop must succeed without a
    // sender, and the first Bind afterwards still takes, while the second is turned down.
    cell = std::make_shared<events::SenderSlot>();
    ASSERT_TRUE(stop(task("server_stop")));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(cell->Bind([](auto&&...) { return Status{}; }));
    EXPECT_FALSE(cell->Bind([](auto&&...) { return Status{}; }));
}

TEST_F(Executors, ARestartRunAgainTellsOnlyWhatChanged) {
    // The run after a restart whose start failed: the server is down, so
    // nothing is stopped and no "stopping" told; a start that fails the same
    // way again tells no second crash, one that fails otherwise does.
    struct Case {
        const char* name;
        std::string lastError;  // of the run before
        bool crashTold;
    } cases[] = {
        {"the same failure", "server restart failed: container weg", false},
        {"another failure", "server restart failed: image weg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto srv = server("s1", "offline");
        srv->startResult = fail("container weg");
        auto t = task("server_restart");
        // Attempts above 0 marks a repeated run, and Error holds the text the run before ended
        // with. This run fails with "server restart failed: container weg": the same text means
        // the crash was already told, while "image weg" differs and the crash is told once more.
        t.Attempts = 1;
        t.Error = c.lastError;
        EXPECT_EQ(restart(t).error().text(), "server restart failed: container weg");
        const auto told = sent();
        EXPECT_EQ(std::count(told.begin(), told.end(), status_event("stopping")), 0);
        const std::string crash = "gameserver crashed " + json({{"server_id", "s1"}, {"error", "container weg"}}).dump();
        EXPECT_EQ(std::count(told.begin(), told.end(), crash), c.crashTold ? 1 : 0);
    }
    // The first run tells both, as before.
    events.clear();
    auto srv = server("s1", "offline");
    srv->startResult = fail("container weg");
    ASSERT_FALSE(restart(task("server_restart")));
    EXPECT_EQ(sent().front(), status_event("stopping"));
    EXPECT_EQ(sent().back(), "gameserver crashed " + json({{"server_id", "s1"}, {"error", "container weg"}}).dump());
}

TEST_F(Executors, ARestartThatCouldNotStartIsRefusedBeforeItsStopAndTold) {
    // Without an image or a package the start would fail after the stop:
    // the restart is refused first and the game runs on as it was. The
    // dashboard hears the failure as a restart's ("crashed" with the reason,
    // once however often the task runs again) and the state the server is in.
    struct Case {
        const char* name;
        bool image, package;
        int attempts;  // runs before this one, which failed the same way
        std::string want;
    } cases[] = {
        {"no image", false, true, 0, "docker image not set"},
        {"no package", true, false, 0, "no KXPKG_v1 package"},
        {"no image, run again", false, true, 1, "docker image not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        exec("DELETE FROM gameserver_processes");
        // The row starts as "stopping" while the server itself is running, so the "running"
        // expected later shows that the refusal wrote the server's real state back.
        ASSERT_TRUE(store->SaveServerState({.ServerID = "s1", .SystemUser = "gs-1", .Status = "stopping"}));
        auto mgr = std::make_shared<gameserver::Manager>(std::make_shared<gameserver::Runtime>());
        auto s = mgr->NewServer("s1", "S", "t");
        gameserver::ServerSpec vorgabe;
        if (c.image) vorgabe.image = "img:1";
        if (c.package) vorgabe.paket = std::make_shared<const pkgspec::Paket>();
        s->SetSetup(vorgabe);
        s->SetContainerID("c1");
        s->SetState(gameserver::StateRunning);
        ASSERT_TRUE(mgr->Add(s));
        auto t = task("server_restart");
        if (c.attempts > 0) {
            t.Attempts = c.attempts;
            // Has the wording this run's refusal is expected to have, so the executor recognises
            // the same failure and tells no second crash.
            t.Error = fmt::format("server restart refused: {} (the server was not stopped)", c.want);
        }
        auto st = restart(t, mgr);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
        EXPECT_NE(st.error().text().find("not stopped"), std::string::npos) << st.error().text();
        EXPECT_EQ(s->State(), "running");
        EXPECT_EQ(s->ContainerID(), "c1");
        EXPECT_EQ(col("status"), "running");
        std::vector<std::string> want;
        // On the first run the crash comes before the status, so the last thing the dashboard
        // hears is that the server is running. A repeated run sends the status alone.
        if (c.attempts == 0)
            want.push_back("gameserver crashed " + json({{"server_id", "s1"}, {"error", st.error().text()}}).dump());
        want.push_back(status_event("running"));
        EXPECT_EQ(sent(), want);
        mgr->DestroyAll();
    }
}

namespace {
// Start records as the store keeps them.
struct RecordedSetups final : gameserver::SetupStore {
    std::map<std::string, std::string> rows;
    Status SaveSetup(const std::string& id, const std::string& p) override {
        rows[id] = p;
        return {};
    }
    Status SetSetupStatus(const std::string&, std::string_view) override { return {}; }
    Result<std::optional<gameserver::StoredSetup>> GetSetup(const std::string& id) override {
        auto it = rows.find(id);
        // A missing record is a successful result with an empty optional, not an error, so the
        // caller can tell "nothing stored" from a store that failed.
        if (it == rows.end()) return std::optional<gameserver::StoredSetup>();
        return std::optional<gameserver::StoredSetup>(gameserver::StoredSetup{id, it->second, "stopped"});
    }
    Result<std::vector<gameserver::StoredSetup>> AllSetups() override { return std::vector<gameserver::StoredSetup>{}; }
    Status DeleteSetup(const std::string& id) override {
        rows.erase(id);
        return {};
    }
};
}  // namespace

// The three cases get one step further each: without a record there is nothing to restart, with a
// record but no image the restart is refused before its stop, and with both it gets as far as the
// start. A crash is told in the last two, where a server could be rebuilt.
TEST_F(Executors, ARestartOfAServerNotHeldIsRebuiltFromItsStartRecord) {
    // What a successor meets after a hand-over: the restart's server is not
    // registered and has no container. Its start record rebuilds it; without
    // one the restart says why.
    const json pkg = json::parse(R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
        "start":{"program":"/bin/sh","ready_when":{"log_line":"Ready"}}})");
    struct Case {
        const char* name;
        std::optional<json> record;
        std::string want;  // the error's text
        bool crashTold;
    } cases[] = {
        {"no record", std::nullopt, "server not found in manager (keine Start-Einstellungen gespeichert)", false},
        {"record without image", json{{"server_id", "s1"}, {"package", pkg}},
         "server restart refused: docker image not set (the server was not stopped)", true},
        // Rebuilt with its image and package: stopped (no container), then
        // started, which this runtime without an engine cannot.
        {"record with image and package", json{{"server_id", "s1"}, {"package", pkg},
                                               {"game_data", {{"docker_image", "img:1"}}}},
         "server restart failed: docker runtime client not initialized", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto rt = std::make_shared<gameserver::Runtime>();
        auto setups = std::make_shared<RecordedSetups>();
        if (c.record) setups->rows["s1"] = c.record->dump();
        rt->store.setups = setups;
        auto mgr = std::make_shared<gameserver::Manager>(rt);
        auto st = restart(task("server_restart"), mgr);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.want);
        // A rebuilt server stays registered even though its restart failed; without a record
        // nothing is registered.
        EXPECT_EQ(mgr->Get("s1") != nullptr, c.record.has_value());
        const auto told = sent();
        // Only the kind of event is counted here, by prefix, because the reason inside it differs
        // from case to case.
        EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                [](const std::string& e) { return e.starts_with("gameserver crashed "); }),
                  c.crashTold ? 1 : 0);
        mgr->DestroyAll();
    }
}
