// Start-up state recovery: each stored status against each container answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "events/sender.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/server_spec.hpp"
#include "support/runtime_setup.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;
using namespace korvane;

namespace {

// Hands out what a test put into its vectors and only notes what recovery writes: an update or a
// delete never alters the rows, so a test can compare the request itself with the row it started
// from.
class FakeStore : public gs::RecoveryStore {
public:
    std::vector<gs::StoredServerState> rows;
    std::optional<Error> listError;
    // Keeps the last status written per id. A test that expects no write checks that the whole map
    // is empty, so it must not be read with [] before that check.
    std::map<std::string, std::string> updated;
    std::vector<std::string> deleted;
    std::vector<gs::StoredAcceptedStart> accepted;
    Result<std::vector<gs::StoredAcceptedStart>> GetAcceptedStarts() override { return accepted; }
    Result<std::vector<gs::StoredServerState>> GetAllServerStates() override {
        if (listError) return fail(*listError);
        return rows;
    }
    Status UpdateServerStatus(const std::string& id, const std::string& st) override {
        updated[id] = st;
        return ok();
    }
    Status DeleteServerState(const std::string& id) override {
        deleted.push_back(id);
        return ok();
    }
    std::vector<gs::StoredSetup> setups;
    // Kept apart from updated, because a server known from its start settings has its state
    // written back there and not to a row.
    std::map<std::string, std::string> setupStatus;
    Result<std::vector<gs::StoredSetup>> GetServerSetups() override { return setups; }
    Status SetSetupStatus(const std::string& id, std::string_view st) override {
        setupStatus[id] = std::string(st);
        return ok();
    }
};

// What the fake engine says of a server's container. The failure messages print the value as a
// number, so "running 2" means a running row whose container is missing; a new value belongs at
// the end to keep those numbers.
enum class Answer { runs, stopped, missing, down, created, killed };

// One complete daemon side for a single recovery run. The order of the members matters: mgr is
// built from rt, which has to exist by then. The destructor's body runs before any member goes, so
// the servers are destroyed while engine, runtime and store are still there.
struct Fixture {
    ktest::TempDir tmp;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager mgr{rt};
    FakeStore store;
    Fixture() { ktest::connectTestDocker(*rt, engine, (tmp / "vol").string(), "korvane"); }
    ~Fixture() { mgr.DestroyAll(); }
    // Scripts the inspect answer under the container name, "kx-" and the server id. The Id inside
    // the answer is "full-" and the id, so a test can tell whether recovery kept the engine's id
    // or just the name it asked for. It has to be called before recoverServerStates.
    void answer(const std::string& id, Answer a) {
        std::string name = "kx-" + id;
        switch (a) {
            case Answer::runs: engine->inspect.emplace(name, ktest::FakeEngine::running("full-" + id)); break;
            case Answer::stopped: engine->inspect.emplace(name, ktest::FakeEngine::running("full-" + id, false)); break;
            // No entry is the answer here: inspect then finds no such container, which is a
            // definite result, unlike the failed call of the next case.
            case Answer::missing: break;
            // A failed call leaves open whether the container exists, so the tables expect
            // recovery to change nothing and report nothing for it.
            case Answer::down: engine->inspect.emplace(name, Result<json>(fail("Cannot connect to the Docker daemon"))); break;
            case Answer::created:
                // Running is false here as for an ended container; only the Status "created" shows
                // that it has never run and that its start can still go on.
                engine->inspect.emplace(name, json{{"Id", "full-" + id},
                                                   {"Name", "/" + name},
                                                   {"State", {{"Status", "created"}, {"Running", false}}}});
                break;
            case Answer::killed:
                // The exit code is what separates this from a plain stop: a running server that
                // ended with 137 counts as crashed, one that ended without such a code as stopped.
                engine->inspect.emplace(name, json{{"Id", "full-" + id},
                                                   {"Name", "/" + name},
                                                   {"State", {{"Status", "exited"}, {"Running", false}, {"ExitCode", 137}}}});
                break;
        }
    }
};

TEST(Recovery, OutcomeTable) {
    using K = gs::Recovered::Kind;
    // One stored status against one container answer. Statuses are matched exactly: "Running" with
    // a capital and "installing" are left as they are and register no server, even though the
    // container of the first one runs. An ended container never registers a server; at most its
    // row is rewritten or deleted and its end told.
    struct Case {
        std::string status;
        Answer answer;
        std::string stored;  // "" unchanged, "deleted"
        std::string state;   // of the registered server; "" none registered
        // What the dashboard, which saw the server up, is told of an end
        // that no daemon saw: as Docker shows it (exit code 0: stopped).
        std::optional<K> told = std::nullopt;
    } cases[] = {
        {"running", Answer::runs, "", "running"},
        {"running", Answer::stopped, "stopped", "", K::stopped},
        {"running", Answer::killed, "crashed", "", K::crashed},
        {"running", Answer::missing, "crashed", "", K::crashed},
        {"running", Answer::down, "", ""},  // the engine did not answer: left as it is
        // Every container of a known server is followed again; one whose
        // start was under way (readiness never seen, or only created) as a
        // start that goes on.
        {"running", Answer::created, "starting", "starting"},
        {"starting", Answer::runs, "", "starting"},
        {"starting", Answer::created, "", "starting"},
        {"starting", Answer::stopped, "stopped", "", K::stopped},
        {"starting", Answer::missing, "stopped", "", K::crashed},
        {"stopping", Answer::runs, "running", "running"},
        {"stopping", Answer::created, "starting", "starting"},
        {"stopping", Answer::missing, "stopped", "", K::stopped},
        {"crashed", Answer::missing, "deleted", ""},
        {"stopped", Answer::missing, "deleted", ""},
        {"stopped", Answer::stopped, "", ""},
        {"crashed", Answer::runs, "running", "running"},
        {"stopped", Answer::down, "", ""},
        {"Running", Answer::runs, "", ""},
        {"installing", Answer::missing, "", ""},
    };
    for (auto& c : cases) {
        // A fresh fixture for each case, since the store's notes and the manager's servers would
        // otherwise carry over into the next one.
        Fixture f;
        // Recovery starts a container that was only created, so the engine has to accept a start;
        // the check on creates below shows that none is made anew.
        f.engine->start = [](const Context&, const std::string&) { return ok(); };
        // With a done text: a start carried on stays "starting" until it comes.
        f.store.rows.push_back({"s1", c.status, std::nullopt, "/i", "/d", "gs-user",
                                R"({"game_data":{"runtime":{"done_string":"never printed"}}})"});
        f.answer("s1", c.answer);
        ktest::LogCapture cap;
        auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
        std::string what = c.status + " " + std::to_string(int(c.answer));
        // Reads the three meanings of stored. "deleted" wants the row gone and no status written
        // as well, "" wants neither, and anything else is the new status, with the row kept.
        if (c.stored == "deleted") {
            EXPECT_EQ(f.store.deleted, std::vector<std::string>{"s1"}) << what;
            EXPECT_TRUE(f.store.updated.empty()) << what;
        } else {
            EXPECT_TRUE(f.store.deleted.empty()) << what;
            if (c.stored.empty())
                EXPECT_TRUE(f.store.updated.empty()) << what;
            else
                EXPECT_EQ(f.store.updated["s1"], c.stored) << what;
        }
        auto s = f.mgr.Get("s1");
        // Holds in both directions: a server must be registered when a state is expected, and must
        // not be when none is.
        EXPECT_EQ(s != nullptr, !c.state.empty()) << what;
        if (s) {
            EXPECT_EQ(s->State(), c.state) << what;
            // The id comes from the inspect answer, "full-s1", and not from the container name
            // "kx-s1".
            EXPECT_EQ(s->ContainerID(), "full-s1") << what;
            ASSERT_EQ(found.items.size(), 1u) << what;
            EXPECT_EQ(found.items[0].server, s) << what;
        } else if (c.told) {
            ASSERT_EQ(found.items.size(), 1u) << what;
            EXPECT_EQ(found.items[0].kind, *c.told) << what;
            // Only the killed container brings an exit code along. For a stopped or a missing one
            // the field stays empty, so the absence of a code is not passed off as a 0.
            EXPECT_EQ(found.items[0].exitCode,
                      c.answer == Answer::killed ? std::optional<std::int64_t>(137) : std::nullopt)
                << what;
        } else {
            EXPECT_TRUE(found.items.empty()) << what;  // a row without accepted start reports no failure
        }
        // A container only created is started, never made anew.
        EXPECT_EQ(f.engine->creates.load(), 0) << what;
        // Expected in every case, also where the engine gave no answer: one server that cannot be
        // judged does not end the whole run.
        EXPECT_TRUE(cap.has("✅ State Recovery abgeschlossen")) << what;
    }
}

// A start the dashboard was told was accepted and whose outcome the end of
// the last run cut off: carried on where its container is, reported failed
// where there is none; the engine not answering keeps it for the next time.
TEST(Recovery, AcceptedStartsAreCarriedOnOrReportedFailed) {
    // The image and the done text stand only in this payload. The rows added below have an empty
    // configuration, so a rebuilt server that shows "img:3" and "Ready!" must have taken them from
    // the accepted start.
    const json payload = {{"server_id", "a1"},
                          {"game_data", {{"docker_image", "img:3"}, {"runtime", {{"done_string", "Ready!"}}}}}};
    // Without a row the accepted start alone makes the server known. With one, the accepted start
    // outweighs it: a "running" row whose container runs goes back to "starting", as the outcome
    // of that start was never told. A "crashed" row without a container is deleted, and the start
    // is still reported as failed.
    struct Case {
        std::optional<std::string> row;  // its status
        Answer answer;
        gs::Recovered::Kind kind;
        std::string state;  // registered; "" none
        std::string stored;
    } cases[] = {
        {std::nullopt, Answer::runs, gs::Recovered::Kind::starting, "starting", ""},
        {std::nullopt, Answer::created, gs::Recovered::Kind::starting, "starting", ""},
        {"running", Answer::runs, gs::Recovered::Kind::starting, "starting", "starting"},
        {std::nullopt, Answer::missing, gs::Recovered::Kind::failed, "", ""},
        {std::nullopt, Answer::stopped, gs::Recovered::Kind::failed, "", ""},
        {"crashed", Answer::missing, gs::Recovered::Kind::failed, "", "deleted"},
    };
    for (auto& c : cases) {
        Fixture f;
        f.engine->start = [](const Context&, const std::string&) { return ok(); };
        if (c.row) f.store.rows.push_back({"a1", *c.row, std::nullopt, "/i", "/d", "u", ""});
        // The token "cmd-7" names the accepted start. It has to come back on the item whether the
        // start goes on or failed, since the start is later ended by server id and token together.
        f.store.accepted.push_back({"a1", "cmd-7", payload.dump()});
        f.answer("a1", c.answer);
        ktest::LogCapture cap;
        auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
        const std::string what = c.row.value_or("-") + " " + std::to_string(int(c.answer));
        // Exactly one item, also when the server has both a row and an accepted start; two would
        // tell the dashboard twice.
        ASSERT_EQ(found.items.size(), 1u) << what;
        const auto& item = found.items[0];
        EXPECT_EQ(item.kind, c.kind) << what;
        EXPECT_EQ(item.token, "cmd-7") << what;
        if (c.kind == gs::Recovered::Kind::failed) {
            EXPECT_EQ(item.error, gs::kStartInterrupted) << what;
        }
        auto s = f.mgr.Get("a1");
        EXPECT_EQ(s != nullptr, !c.state.empty()) << what;
        if (s) {
            EXPECT_EQ(s->State(), c.state) << what;
            // The start goes on with the console text that marks its readiness.
            EXPECT_EQ(s->Setup()->runtime.value_or(gs::GameDataRuntime{}).DoneString, "Ready!") << what;
            EXPECT_EQ(s->Setup()->image.value_or(""), "img:3") << what;
        }
        if (c.stored == "deleted") {
            EXPECT_EQ(f.store.deleted, std::vector<std::string>{"a1"}) << what;
        } else if (!c.stored.empty()) {
            EXPECT_EQ(f.store.updated["a1"], c.stored) << what;
        }
    }

    // The same accepted start while the engine gives no answer. Reporting it failed could be
    // wrong, as its container may well be running, so neither an item nor a server comes of it.
    Fixture f;
    f.store.accepted.push_back({"a1", "cmd-7", payload.dump()});
    f.answer("a1", Answer::down);
    ktest::LogCapture cap;
    auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
    EXPECT_TRUE(found.items.empty());
    EXPECT_FALSE(f.mgr.Get("a1"));
}

// What recovery found reaches the dashboard once its sender is bound: the
// state each re-adopted server is in, the failed starts, the interrupted
// installs (whose leftover containers are gone); a start under way is told
// "running" when its new readiness wait ends, and its accepted start ends.
TEST(Recovery, TellsWhatItFound) {
    Fixture f;
    f.engine->start = [](const Context&, const std::string&) { return ok(); };
    // Three servers, one for each way of being told: r1 runs and has a row, w1 has an accepted
    // start whose container runs, and "gone" has an accepted start but no container.
    f.store.rows.push_back({"r1", "running", std::nullopt, "", "", "", ""});
    f.answer("r1", Answer::runs);
    f.store.accepted.push_back({"w1", "cmd-1", json{{"game_data", {{"runtime", {{"done_string", "up"}}}}}}.dump()});
    f.answer("w1", Answer::runs);
    f.store.accepted.push_back({"gone", "cmd-2", "{}"});
    const std::string base = (f.tmp / "vol").string();
    // Stands in for the engine's container list. i1 has two step containers and i2 one; the labels
    // name the server, and the mounted folder decides whether the container belongs to this
    // daemon.
    f.engine->list = [base] {
        auto step = [](const std::string& id, const std::string& sid, const std::string& folder) {
            return json{{"Id", id},
                        {"State", "running"},
                        {"Labels", {{"korvane.type", "install"}, {"korvane.server_id", sid}}},
                        {"Mounts", json::array({{{"Type", "bind"}, {"Source", folder}}})}};
        };
        // The last one belongs to another daemon's folders: it stays.
        return Result<json>(json::array({step("st-1", "i1", base + "/i1/serverfiles"),
                                         step("st-2", "i1", base + "/i1/serverfiles/game"),
                                         step("st-3", "i2", base + "/i2/serverfiles"),
                                         step("st-4", "o1", base + "-other/o1/serverfiles")}));
    };
    ktest::LogCapture cap;
    auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
    {
        // The engine's list of removals is read under its own mutex.
        std::lock_guard lk(f.engine->mu);
        for (auto id : {"st-1", "st-2", "st-3"})
            EXPECT_NE(std::find(f.engine->removes.begin(), f.engine->removes.end(), id), f.engine->removes.end()) << id;
        EXPECT_EQ(std::find(f.engine->removes.begin(), f.engine->removes.end(), "st-4"), f.engine->removes.end());
    }
    // Both containers of i1 were removed, yet the server is named once, so its failed install is
    // told once.
    EXPECT_EQ(found.interruptedInstalls, (std::vector<std::string>{"i1", "i2"}));

    std::mutex mu;
    std::vector<json> sent;
    events::SenderSlot slot;
    // Bound before Tell, so that the messages have somewhere to go. The sender locks because w1's
    // later message comes from the readiness wait and not from the test's own thread.
    slot.Bind([&](const Context&, const std::string& ns, const std::string& action, const json& p) {
        std::lock_guard lk(mu);
        sent.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
        return ok();
    });
    std::map<std::string, std::string> statuses;
    std::vector<std::string> ended;
    // Replaces the hooks through which the findings write back, so the test can see the final
    // status and the ended starts. They can run outside the test's thread too, hence the same
    // mutex.
    found.store.setStatus = [&](const std::string& id, const std::string& st) {
        std::lock_guard lk(mu);
        statuses[id] = st;
    };
    found.store.endAccepted = [&](const std::string& id, const std::string& token) {
        std::lock_guard lk(mu);
        ended.push_back(id + "/" + token);
    };
    // Declared after the vectors, the map and the mutex that its outcomes write to, so that it is
    // destroyed before them if an ASSERT ends the test early.
    gs::ReadinessWatch watch;
    // Ten minutes is far more than the 60 seconds the test waits below, so w1's wait ends by
    // becoming ready and not by running out.
    found.Tell(slot, watch, 10min, f.mgr);
    // Compares the payload as a whole, so a message with a further field, such as an error beside
    // "running", does not count as a match.
    auto has = [&](const std::string& ns, const std::string& action, const json& payload) {
        std::lock_guard lk(mu);
        return std::any_of(sent.begin(), sent.end(), [&](const json& e) {
            return e["ns"] == ns && e["action"] == action && e["payload"] == payload;
        });
    };
    EXPECT_TRUE(has("gameserver", "status_changed", {{"server_id", "r1"}, {"status", "running"}}));
    EXPECT_TRUE(has("gameserver", "status_changed", {{"server_id", "w1"}, {"status", "starting"}}));
    EXPECT_TRUE(has("gameserver", "status_changed",
                    {{"server_id", "gone"}, {"status", "error"}, {"error", std::string(gs::kStartInterrupted)}}));
    for (auto id : {"i1", "i2"})
        EXPECT_TRUE(has("install", "failed", {{"server_id", id}, {"error", std::string(gs::kInstallInterrupted)}}));
    // Checked before the server is marked ready: a start that was taken up again must not be told
    // as running on the strength of its running container alone.
    EXPECT_FALSE(has("gameserver", "status_changed", {{"server_id", "w1"}, {"status", "running"}}));

    // The re-adopted start becomes ready (here as its done text would make it).
    auto w1 = f.mgr.Get("w1");
    ASSERT_TRUE(w1);
    ASSERT_TRUE(w1->MarkRunningIfStarting());
    EXPECT_TRUE(ktest::eventually(
        [&] { return has("gameserver", "status_changed", {{"server_id", "w1"}, {"status", "running"}}); }, 60s));
    // Has to come before the maps are read. The message seen above may go out before the status is
    // stored and the accepted start ended; Stop returns once the outstanding outcomes have been
    // told.
    watch.Stop();
    std::lock_guard lk(mu);
    EXPECT_EQ(statuses["w1"], "running");
    // Sorted because "gone" ends during Tell and w1 only after its wait, and the test does not
    // depend on which comes first.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"gone/cmd-2", "w1/cmd-1"}));
}

// Three rows of falling quality, all with a running container: a complete configuration, one that
// is not JSON, and one with values of the wrong type. A poor configuration costs the server its
// settings, never its place in the manager.
TEST(Recovery, RebuildsServerFromTheRow) {
    Fixture f;
    json cfg = {{"game_type", "minecraft"},
                {"startup_command", "java -jar s.jar"},
                {"ports", {{"game", {{"internal", 25565}}}}},
                {"env_variables", {{"EULA", "true"}}},
                {"game_data",
                 {{"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"stop_timeout_sec", 45.9},
                               {"query_type", "mc"}, {"done_string", "Done"}}},
                  {"docker_image", "img:1"}}},
                {"guild_id", "g7"}};
    // The number 42 becomes the name "Server-42". Row b has none and is named after its id
    // instead.
    f.store.rows.push_back({"a", "running", 42, "/i", "/d", "u", cfg.dump()});
    f.store.rows.push_back({"b", "running", std::nullopt, "", "", "", "{not json"});
    // A time-out given as the text "60" is not converted: it reads as 0, the same as one that was
    // not given.
    f.store.rows.push_back({"c", "running", std::nullopt, "", "", "",
                            json{{"game_data", {{"runtime", {{"stop_timeout_sec", "60"}}}, {"docker_image", ""}}}}.dump()});
    for (auto id : {"a", "b", "c"}) f.answer(id, Answer::runs);
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);

    auto a = f.mgr.Get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Name(), "Server-42");
    EXPECT_EQ(a->GameType(), "minecraft");
    EXPECT_EQ(a->Setup()->startupCommand.value_or(""), "java -jar s.jar");
    EXPECT_EQ(a->Setup()->installPath.value_or(""), "/i");
    // The ports are kept as JSON with the nesting of the configuration, so they are read by name
    // and then by "internal".
    EXPECT_EQ((*a->Setup()->ports)["game"]["internal"], 25565);
    EXPECT_EQ((*a->Setup()->envVariables)["EULA"], "true");
    auto rt = a->Setup()->runtime.value_or(gs::GameDataRuntime{});
    EXPECT_EQ(rt.StopMode, "console_command");
    // The fraction is cut off, not rounded: 45.9 gives 45 and not 46.
    EXPECT_EQ(rt.StopTimeoutSec, 45);
    EXPECT_EQ(rt.QueryType, "mc");
    // The configuration says "Done", but this server is already running and has no readiness left
    // to wait for, so the text is dropped.
    EXPECT_EQ(rt.DoneString, "");
    EXPECT_EQ(a->Setup()->image.value_or(""), "img:1");
    EXPECT_EQ(a->Setup()->guildID.value_or(""), "g7");
    // Compares addresses: a server taken up again must share the manager's own services, not hold
    // a set of its own.
    EXPECT_EQ(&a->services(), &f.mgr.services());

    auto b = f.mgr.Get("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Name(), "b");
    EXPECT_EQ(b->GameType(), "unknown");
    // Ports that were never read stay absent, which is different from an empty set of ports.
    EXPECT_EQ(b->Setup()->ports, std::nullopt);
    EXPECT_TRUE(cap.has("      ⚠️  ConfigJSON parse error: "));

    auto c = f.mgr.Get("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Setup()->runtime.value_or(gs::GameDataRuntime{}).StopTimeoutSec, 0);
    EXPECT_EQ(c->Setup()->image.value_or(""), "");
}

// The stored payload is read as a start payload is, but the row's paths and
// owner win, and what only a start applies (package, settings, limits, bind
// address) is not brought back.
// A server that only its start settings name (a start command writes no
// row): rebuilt from them whole, package and stop sequence included, when
// its container runs; told how it ended, once, when the dashboard saw it up.
TEST(Recovery, ServersOfTheStartSettingsAreRebuiltOrToldHowTheyEnded) {
    const json payload = {{"game_type", "kxtest"},
                          {"startup_command", "run"},
                          {"package", json::parse(R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
                             "start":{"program":"/bin/sh","ready_when":{"log_line":"Ready"},
                                      "stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})")},
                          {"resource_limits", {{"ram_mb", 512}}},
                          {"game_data",
                           {{"docker_image", "img:9"},
                            {"runtime", {{"stop_mode", "console_command"},
                                         {"stop_command", "save-and-quit"},
                                         {"stop_timeout_sec", 77},
                                         {"done_string", "Ready"}}}}}};
    using K = gs::Recovered::Kind;
    // An end counts as a crash only if nobody had asked for it: killed after "running" gives
    // "crashed" with the exit code in the error, killed after "stopping" gives "offline" without
    // one. With "offline" or "crashed" the end was already known, so nothing is told again, and an
    // engine that does not answer leaves all as it was.
    struct Case {
        std::string told;  // the last state the daemon had
        Answer answer;
        std::optional<K> item;
        std::string state;      // registered; "" none
        std::string setStatus;  // written back; "" nothing
        std::string error;
    } cases[] = {
        {"running", Answer::runs, K::running, "running", "", ""},
        {"starting", Answer::runs, K::starting, "starting", "", ""},
        {"running", Answer::missing, K::crashed, "", "crashed", std::string(gs::kContainerGone)},
        {"running", Answer::killed, K::crashed, "", "crashed", "Process exited with code 137"},
        {"running", Answer::stopped, K::stopped, "", "offline", ""},
        {"stopping", Answer::killed, K::stopped, "", "offline", ""},
        {"offline", Answer::missing, std::nullopt, "", "", ""},
        {"crashed", Answer::killed, std::nullopt, "", "", ""},
        {"running", Answer::down, std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.engine->start = [](const Context&, const std::string&) { return ok(); };
        // Neither a row nor an accepted start is added, so whatever recovery knows of c1 comes
        // from these settings.
        f.store.setups.push_back({"c1", payload.dump(), c.told});
        f.answer("c1", c.answer);
        ktest::LogCapture cap;
        auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
        const std::string what = c.told + " " + std::to_string(int(c.answer));
        ASSERT_EQ(found.items.size(), c.item ? 1u : 0u) << what;
        if (c.item) {
            EXPECT_EQ(found.items[0].kind, *c.item) << what;
            EXPECT_EQ(found.items[0].error, c.error) << what;
        }
        // Asks contains first, since reading with [] would insert an empty entry and hide the
        // difference between nothing written and an empty status.
        EXPECT_EQ(f.store.setupStatus.contains("c1") ? f.store.setupStatus["c1"] : "", c.setStatus) << what;
        auto s = f.mgr.Get("c1");
        ASSERT_EQ(s != nullptr, !c.state.empty()) << what;
        if (!s) continue;
        EXPECT_EQ(s->State(), c.state) << what;
        const auto setup = s->Setup();
        EXPECT_EQ(s->GameType(), "kxtest") << what;
        EXPECT_EQ(setup->image.value_or(""), "img:9") << what;
        EXPECT_TRUE(setup->paket) << what;  // a restart writes a new job from it
        EXPECT_EQ(setup->startupCommand.value_or(""), "run") << what;
        ASSERT_TRUE(setup->limits) << what;
        // The payload counts in MB and the limit in bytes: 512 * 1048576 = 536870912.
        EXPECT_EQ(setup->limits->memoryBytes, 512 * 1048576LL) << what;
        const auto rt = setup->runtime.value_or(gs::GameDataRuntime{});
        EXPECT_EQ(rt.StopMode, "console_command") << what;
        EXPECT_EQ(rt.StopCommand, "save-and-quit") << what;
        EXPECT_EQ(rt.StopTimeoutSec, 77) << what;
        // The done text survives only while the start is still under way; for the server that is
        // already running it is emptied, as in the test above.
        EXPECT_EQ(rt.DoneString, c.state == "starting" ? "Ready" : "") << what;
    }
}

TEST(Recovery, TheRowsPathsWinOverTheStoredPayload) {
    Fixture f;
    // Path and user here differ from those of the row, so each check below shows which of the two
    // sources was used. The package is a plain text and not an object, so it cannot be decoded.
    json cfg = {{"install_path", "/payload"},
                {"system_user", "payload-user"},
                {"bind_ip", "10.0.0.9"},
                {"settings", {{"a", 1}}},
                {"package", "kein Paket"},
                {"game_data", {{"docker_image", "img:2"}, {"platform", "windows"}}}};
    // The three texts after the empty number are the install path, the data path and the system
    // user, and they end up in installPath, vserverPath and systemUser in that order.
    f.store.rows.push_back({"p", "running", std::nullopt, "/row", "/row-data", "row-user", cfg.dump()});
    f.answer("p", Answer::runs);
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);
    auto p = f.mgr.Get("p");
    ASSERT_TRUE(p);
    const auto setup = p->Setup();
    EXPECT_EQ(p->Setup()->installPath.value_or(""), "/row");
    EXPECT_EQ(setup->vserverPath.value_or(""), "/row-data");
    EXPECT_EQ(setup->systemUser.value_or(""), "row-user");
    EXPECT_EQ(setup->image.value_or(""), "img:2");
    // The rest of the start's settings is kept whole, so that a restart
    // starts the server as its first start did; a package that does not
    // decode is left out.
    EXPECT_EQ(setup->bindIP.value_or(""), "10.0.0.9");
    EXPECT_TRUE(setup->settings);
    EXPECT_EQ(setup->platform.value_or(""), "windows");
    EXPECT_FALSE(setup->paket);
}

TEST(Recovery, ListFailureChangesNothing) {
    Fixture f;
    // Makes GetAllServerStates fail, which is not the same as an empty list: an empty one would
    // let the run go on to its closing message.
    f.store.listError = Error("database locked");
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);
    EXPECT_TRUE(cap.has("⚠️  Warnung: Server-States konnten nicht geladen werden: database locked"));
    // The missing closing message shows that the run was given up after the warning.
    EXPECT_FALSE(cap.has("State Recovery abgeschlossen"));
}

// The leftover install containers are found below the base folder however
// it is written in the configuration (with a "/" at its end, a "//" inside);
// a folder beside it whose name only begins like it is another's.
TEST(Recovery, LeftoverInstallsAreFoundHoweverTheBaseIsWritten) {
    for (const std::string written : {"vol", "vol/", "vol//", "./vol"}) {
        SCOPED_TRACE(written);
        Fixture f;
        // The mounts below use this plain form throughout, while the configured folder is written
        // in four ways, so the two have to be brought to one form before they are compared.
        const std::string base = (f.tmp / "vol").string();
        // Takes the place of the volume manager set up by the fixture and must do so before
        // recovery runs, which reads the base folder from it.
        f.rt->volumes = std::make_shared<gs::docker::VolumeManager>(f.tmp.path().string() + "/" + written);
        f.engine->list = [base] {
            auto step = [](const std::string& id, const std::string& sid, const std::string& folder) {
                return json{{"Id", id},
                            {"State", "running"},
                            {"Labels", {{"korvane.type", "install"}, {"korvane.server_id", sid}}},
                            {"Mounts", json::array({{{"Type", "bind"}, {"Source", folder}}})}};
            };
            // The second folder begins with the same letters as the base, "vol-other" after "vol".
            // A bare prefix comparison would take it for our own and remove another daemon's
            // container.
            return Result<json>(json::array({step("st-1", "i1", base + "/i1/serverfiles"),
                                             step("st-2", "o1", base + "-other/o1/serverfiles")}));
        };
        ktest::LogCapture cap;
        auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
        EXPECT_EQ(found.interruptedInstalls, (std::vector<std::string>{"i1"}));
        std::lock_guard lk(f.engine->mu);
        EXPECT_EQ(f.engine->removes, (std::vector<std::string>{"st-1"}));
    }
}

TEST(Recovery, AnInstallCutBeforeItsFirstStepContainerIsFound) {
    // The note of an install under way outlives a daemon ended by kill -9
    // (here: held while the start-up looks, as its end never came); it finds
    // it beside the swept step containers, each server once, and takes it.
    Fixture f;
    f.engine->list = [base = (f.tmp / "vol").string()] {
        return Result<json>(json::array({json{{"Id", "st-1"},
                                              {"State", "running"},
                                              {"Labels", {{"korvane.type", "install"}, {"korvane.server_id", "i1"}}},
                                              {"Mounts", json::array({{{"Source", base + "/i1/serverfiles"}}})}}}));
    };
    {
        // The note lasts as long as this object. It is gone at the closing brace, so i0 must not
        // appear among the interrupted installs.
        gs::InstallUnderway done(*f.rt, "i0");  // an install that ended
    }
    // Both notes are held beyond the recovery run. i1 is then found twice, by its note and by its
    // container, and i2 by its note alone, yet each is listed once. Declared after the fixture,
    // they also go before the runtime they refer to.
    auto cut1 = std::make_unique<gs::InstallUnderway>(*f.rt, "i1");
    auto cut2 = std::make_unique<gs::InstallUnderway>(*f.rt, "i2");
    ktest::LogCapture cap;
    auto found = gs::recoverServerStates(f.store, *f.engine, f.mgr);
    EXPECT_EQ(found.interruptedInstalls, (std::vector<std::string>{"i1", "i2"}));
    // Recovery has already taken the notes, so a second look finds none, although cut1 and cut2
    // are still alive.
    EXPECT_TRUE(gs::takeInstallsUnderway(*f.rt).empty()) << "taken once";
}

}  // namespace
