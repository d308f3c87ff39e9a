#include "gameserver/start.hpp"
#include "support/runtime_setup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_spec.hpp"
#include "parser/config_files.hpp"
#include "kxinit_image.hpp"
#include "pkgspec/paket.hpp"
#include "support/fake_engine.hpp"
#include "server_access.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The expected lists are compared in order, which works because nlohmann::json objects iterate by
// sorted key: "game" comes before "query port". A port name is upper-cased, its blank becomes an
// underscore and _PORT is appended, so "query port" gives QUERY_PORT_PORT even though the name
// already ends in "port".
TEST(StartEnv, EnvironmentAndPortEntries) {
    json env = {{"MAX_PLAYERS", 16}, {"NAME", "x"}};
    json ports = {{"game", {{"internal", 27015}}}, {"query port", {{"default", 27016}}}};
    EXPECT_EQ(buildDockerEnvSlice(&env, &ports),
              (std::vector<std::string>{"MAX_PLAYERS=16", "NAME=x", "GAME_PORT=27015", "SERVER_PORT=27015",
                                        "QUERY_PORT_PORT=27016"}));

    // A port's value is taken from "internal", or from "default" when "internal" is null or
    // absent; "external" alone yields no entry. With a "game" port SERVER_PORT follows directly
    // after GAME_PORT, without one it closes the list.
    struct Case {
        json ports;
        std::vector<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {{{"rcon", {{"internal", 25575}}}}, {"RCON_PORT=25575", "SERVER_PORT=25575"}},
             {{{"game", 27015}}, {}},  // a bare number has no usable value
             {{{"p", {{"internal", nullptr}, {"default", 7777}}}}, {"P_PORT=7777", "SERVER_PORT=7777"}},
             {{{"p", {{"external", 1}}}}, {}},
             // "Game" is not "game": the first usable port gives SERVER_PORT.
             {{{"Game", {{"internal", 1}}}, {"main", {{"internal", 2}}}},
              {"GAME_PORT=1", "MAIN_PORT=2", "SERVER_PORT=2"}},
         })
        EXPECT_EQ(buildDockerEnvSlice(nullptr, &c.ports), c.want) << c.ports.dump();

    // Values become text in a fixed format that a game may see literally: 1000000 turns into 1e+06
    // and 0.00001 into 1e-05, while 0.5 stays as it is, and a JSON null is written as <nil> and
    // not dropped.
    json values = {{"A", 1000000}, {"B", 0.5}, {"C", true}, {"D", nullptr}, {"E", 0.00001}};
    EXPECT_EQ(buildDockerEnvSlice(&values, nullptr),
              (std::vector<std::string>{"A=1e+06", "B=0.5", "C=true", "D=<nil>", "E=1e-05"}));
    EXPECT_TRUE(buildDockerEnvSlice(nullptr, nullptr).empty());
}

// The entry that survives keeps its own place and does not move to that of the first one: A=1,
// B=2, A=3 becomes B=2, A=3.
TEST(StartEnv, DeduplicateKeepsLastOccurrence) {
    EXPECT_EQ(deduplicateEnvVars({"A=1", "B=2", "A=3"}), (std::vector<std::string>{"B=2", "A=3"}));
    // An entry without an equals sign counts as a name of its own, so "X" and "X=1" are the same
    // variable, and so are "Y=" and "Y". In both pairs the later spelling is kept exactly as
    // written.
    EXPECT_EQ(deduplicateEnvVars({"X", "X=1", "Y=", "Y"}), (std::vector<std::string>{"X=1", "Y"}));

    // A Windows server's own WINEDEBUG gives way to the headless entry.
    json env = {{"WINEDEBUG", "+all"}};
    // The headless entries have to be appended after the server's own, since the last occurrence
    // wins. The server's only variable is WINEDEBUG, so once it has given way the result must
    // equal the headless list itself, which also shows that this list repeats no name.
    auto list = buildDockerEnvSlice(&env, nullptr);
    const auto& proton = protonHeadlessEnv();
    list.insert(list.end(), proton.begin(), proton.end());
    auto out = deduplicateEnvVars(list);
    EXPECT_EQ(out, proton);
}

// The hoster's Steam login is a server variable for the update only: the
// game's container and its configuration files never get it, the game's own
// passwords they do.
TEST(StartEnv, SteamLoginStaysOutOfTheGame) {
    // STEAM_APP is in the input to show that the filter goes by the exact names and not by the
    // STEAM_ prefix: it stays, while STEAM_USER, STEAM_PASS and STEAM_AUTH go. Both builders are
    // checked, as each has to leave the login out for itself.
    json env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw"}, {"STEAM_AUTH", "AB12C"},
                {"RCON_PASSWORD", "rc"}, {"SERVER_PASSWORD", "sp"}, {"STEAM_APP", "1"}};
    EXPECT_EQ(buildDockerEnvSlice(&env, nullptr),
              (std::vector<std::string>{"RCON_PASSWORD=rc", "SERVER_PASSWORD=sp", "STEAM_APP=1"}));
    EXPECT_EQ(buildEnvMap(&env, nullptr),
              (std::map<std::string, std::string>{{"RCON_PASSWORD", "rc"}, {"SERVER_PASSWORD", "sp"}, {"STEAM_APP", "1"}}));
}

// In the map form a name exists once, so a port entry replaces a variable of the same name: the
// server's GAME_PORT "mine" ends as 27015. The unrelated X is kept and its number becomes the text
// "1".
TEST(StartEnv, PatchEnvironmentPortNamesWin) {
    json env = {{"GAME_PORT", "mine"}, {"X", 1}};
    json ports = {{"game", {{"internal", 27015}}}};
    EXPECT_EQ(buildEnvMap(&env, &ports),
              (std::map<std::string, std::string>{{"GAME_PORT", "27015"}, {"SERVER_PORT", "27015"}, {"X", "1"}}));
}

namespace {

// The order of the members matters: the manager is built from the runtime and the server from the
// manager, so each must be declared after what it needs. No engine is connected until withDocker
// is called, which is what makes the "no engine" case possible.
struct StartFixture {
    ktest::TempDir dir;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    std::shared_ptr<Server> s = mgr.NewServer("5", "gameserver-5", "docker");
    std::shared_ptr<events::Queue> status = std::make_shared<events::Queue>(8);
    // Subscribing here means that every later status change lands in the queue, including those a
    // test makes itself while it sets up the server.
    StartFixture() { s->Emitter().Subscribe("status", status); }
    // The server as one of no manager.
    void withoutManager() {
        // This is a new server with an emitter of its own, so the queue has to be subscribed
        // again; otherwise published() would stay empty whatever the server did.
        s = Server::NewServer("5", "gameserver-5", "docker");
        s->Emitter().Subscribe("status", status);
    }
    void withDocker() { ktest::connectTestDocker(*rt, engine, (dir.path() / "volumes").string(), "korvane"); }
    // Takes the messages out of the queue without waiting for more, so a second call returns only
    // what came since the first. Tests also call it just to throw away the states of their setup.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        while (auto m = status->TryPop()) out.push_back(events::ExtractData(*m));
        return out;
    }
};

}  // namespace

// Every refusal here has to come before the server is touched: the state stays as it was, no
// status is published and no container is created. Otherwise a refused start of a running server
// could show it as starting or offline.
TEST(StartContainer, RefusedBeforeTheStateChanges) {
    struct Case {
        std::string name;
        std::function<void(StartFixture&)> setup;
        std::string want;  // error text (prefix)
    };
    // Each setup gives the server what it needs to reach the check in question and breaks that one
    // point. In "no manager" no engine is connected either, so the expected text also fixes that
    // the manager is asked for first.
    std::vector<Case> cases = {
        {"running", [](StartFixture& f) { f.s->Apply({.image = "img"}); f.withDocker(); f.s->SetState("running"); },
         "server is already running"},
        {"no image", [](StartFixture& f) { f.withDocker(); }, "docker image not set"},
        {"no manager", [](StartFixture& f) { f.withoutManager(); f.s->Apply({.image = "img"}); }, "manager not set"},
        {"no engine", [](StartFixture& f) { f.s->Apply({.image = "img"}); }, "docker runtime client not initialized"},
        {"image with blanks", [](StartFixture& f) { f.s->Apply({.image = "my image"}); f.withDocker(); },
         "docker image ungültig: "},
        {"port text", [](StartFixture& f) {
             f.s->Apply({.ports = nlohmann::json{{"game", {{"internal", "abc"}}}}, .image = "img"});
             f.withDocker();
         },
         "ports ungültig: "},
        {"port too large", [](StartFixture& f) {
             // 70000 is a proper number but lies above 65535, the highest port there is, so it
             // needs a range check of its own beside the one for text that is no number.
             f.s->Apply({.ports = nlohmann::json{{"game", {{"internal", 70000}}}}, .image = "img"});
             f.withDocker();
         },
         "ports ungültig: "},
    };
    for (const auto& c : cases) {
        StartFixture f;
        c.setup(f);
        auto before = f.s->State();
        // Drops the status that setup may have published, such as "running" in the first case;
        // without this the check for an empty queue below would fail on the test's own change.
        f.published();
        auto r = ServerTestAccess::startContainer(*f.s, Context::background());
        ASSERT_FALSE(r) << c.name;
        // Only the start of the text is compared, because some messages go on with details after
        // the colon.
        EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().text();
        // The start flow tells a server that already runs apart by this code.
        EXPECT_EQ(r.error().is(Errc::already), c.name == "running") << c.name;
        EXPECT_EQ(f.s->State(), before) << c.name;
        EXPECT_TRUE(f.published().empty()) << c.name;
        EXPECT_EQ(f.engine->creates, 0) << c.name;
    }
}

// The missing package is noticed only after the server has gone to "starting", unlike the refusals
// above. The start must therefore take the state back to "offline" itself, or the server would be
// stuck in "starting" with no container behind it.
TEST(StartContainer, WithoutPackageGoesStartingThenOffline) {
    StartFixture f;
    f.withDocker();
    f.s->Apply({.image = "korvane-test/busybox:latest"});
    f.s->SetState("crashed");  // a crashed server may be started
    // Empties the queue of the "crashed" set just above, so that the later check sees only what
    // the start published.
    f.published();
    auto r = ServerTestAccess::startContainer(*f.s, Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Server 5 hat kein KXPKG_v1-Paket — ohne Paket entsteht kein Startauftrag, und ohne Auftrag startet "
              "kx-init nicht");
    EXPECT_EQ(f.published(), (std::vector<std::string>{"starting", "offline"}));
    EXPECT_EQ(f.s->State(), "offline");
    EXPECT_EQ(f.engine->creates, 0);
}

namespace {

// Answers the start's engine requests as a host with network and image in
// place does, and records which it was asked.
class AskedEngine : public ktest::FakeEngine {
public:
    // Counts down with each attach. fetch_sub returns the value before the subtraction, so with 2
    // the first two attaches see 2 and 1 and fail, and the third sees 0 and succeeds. It goes on
    // below zero after that, which still means success.
    std::atomic<int> attachFailures{0};  // the first attaches that fail
    std::vector<std::string> asked() {
        std::lock_guard lk(mu);
        return asked_;
    }

    // Takes the lock itself because note() returns a Status and this call has to return a
    // container id.
    Result<std::string> ContainerCreate(const Context&, const std::string&, const nlohmann::json&) override {
        std::lock_guard lk(mu);
        asked_.push_back("create");
        return std::string("c0ffee0000000000000000000000000000000000000000000000000000000001");
    }
    Status ContainerRemove(const Context&, const std::string&, bool, bool) override { return note("remove"); }
    Status ContainerStart(const Context&, const std::string&) override { return note("start"); }
    // The request is noted before the failure is decided, so failed attempts appear in the list
    // too and a test can count the tries.
    Result<std::unique_ptr<docker::Stream>> ContainerAttach(const Context& ctx, const std::string&,
                                                        const docker::AttachOptions&) override {
        (void)note("attach");
        if (attachFailures.fetch_sub(1) > 0) return fail("connect: epoll: Too many open files", Errc::io);
        return std::unique_ptr<docker::Stream>(std::make_unique<ktest::QuietStream>(ctx));
    }
    Result<nlohmann::json> NetworkList(const Context& ctx, const docker::Filters& f) override {
        (void)note("network");
        return ktest::FakeEngine::NetworkList(ctx, f);
    }
    Result<nlohmann::json> ImageInspect(const Context& ctx, const std::string& ref) override {
        (void)note("image");
        return ktest::FakeEngine::ImageInspect(ctx, ref);
    }

private:
    // Returns ok so that calls which only need to succeed can pass its result straight on. The
    // lock keeps the list whole when requests are recorded on one thread while a test reads it on
    // another.
    Status note(std::string what) {
        std::lock_guard lk(mu);
        asked_.push_back(std::move(what));
        return ok();
    }
    std::mutex mu;
    std::vector<std::string> asked_;
};

}  // namespace

// The engine requests of a start, in their order: an earlier container of
// the name goes first, the network and the image are made sure of before the
// create, the console is attached before the start.
TEST(StartContainer, EngineRequestsInTheirOrder) {
    ktest::TempDir dir;
    auto engine = std::make_shared<AskedEngine>();
    auto rt = std::make_shared<Runtime>();
    ktest::connectTestDocker(*rt, engine, (dir.path() / "volumes").string(), "korvane");
    Manager mgr{rt};
    auto s = mgr.NewServer("7", "gameserver-7", "docker");
    s->Apply({.image = "korvane-test/busybox:latest"});
    auto p = pkgspec::Deute(ktest::kKxTestPackage);
    ASSERT_TRUE(p) << p.error().text();
    // A second Apply that carries only the package must leave the image of the first in place; if
    // it cleared it, the start would be refused for want of an image.
    s->Apply({.paket = std::make_shared<const pkgspec::Paket>(std::move(*p))});
    auto r = ServerTestAccess::startContainer(*s, Context::background());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(engine->asked(), (std::vector<std::string>{"network", "image", "remove", "create", "attach", "start"}));
    s->Destroy();
}

namespace {

// A patcher that patches nothing and reports every file as not patched.
struct RefusingPatcher final : parser::ConfigFilePatcher {
    std::vector<parser::NotPatched> ParseConfigFiles(const Context&, const nlohmann::json& files, const std::string&,
                                                     const std::map<std::string, std::string>&) override {
        std::vector<parser::NotPatched> out;
        // Goes through the files in sorted key order, so "plugins/x/config.yml" is reported before
        // "server.properties" and the expected console lines have a fixed order. The reason is the
        // same for each file, which is why the properties file is also told with a yaml text.
        for (auto it = files.begin(); it != files.end(); ++it)
            out.push_back({it.key(), "yaml: Schlüssel \"a\" nicht gesetzt: der Schlüssel \"a\" steht mehrfach"});
        return out;
    }
};

}  // namespace

// The files the configuration step could not patch are told on the server's
// console, each with its reason, and stay in its history for a console
// attached later; the start goes on.
TEST(StartContainer, FilesNotPatchedAreToldOnTheConsole) {
    ktest::TempDir dir;
    auto engine = std::make_shared<AskedEngine>();
    auto rt = std::make_shared<Runtime>();
    ktest::connectTestDocker(*rt, engine, (dir.path() / "volumes").string(), "korvane");
    rt->patcher = std::make_shared<RefusingPatcher>();
    Manager mgr{rt};
    auto s = mgr.NewServer("8", "gameserver-8", "docker");
    s->Apply({.image = "korvane-test/busybox:latest",
              .configFiles = json{{"plugins/x/config.yml", {{"parser", "yaml"}, {"find", {{"a", "1"}}}}},
                                  {"server.properties", {{"parser", "properties"}, {"find", {{"b", "2"}}}}}}});
    auto p = pkgspec::Deute(ktest::kKxTestPackage);
    ASSERT_TRUE(p) << p.error().text();
    s->Apply({.paket = std::make_shared<const pkgspec::Paket>(std::move(*p))});
    auto viewer = std::make_shared<events::Queue>(16);
    // Subscribed before the start, as the queue receives only what is published from then on. The
    // buffer checked further down is the other way to the same lines, for those who come later.
    s->Emitter().Subscribe(std::string(events::TopicConsoleOutput), viewer);
    auto r = ServerTestAccess::startContainer(*s, Context::background());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    const std::vector<std::string> want = {
        "[KorvDaemon] Config-Datei \"plugins/x/config.yml\" nicht gepatcht: yaml: Schlüssel \"a\" nicht gesetzt: der "
        "Schlüssel \"a\" steht mehrfach",
        "[KorvDaemon] Config-Datei \"server.properties\" nicht gepatcht: yaml: Schlüssel \"a\" nicht gesetzt: der "
        "Schlüssel \"a\" steht mehrfach"};
    EXPECT_EQ(s->ConsoleBuffer().GetAll(), want);
    std::vector<std::string> seen;
    while (auto m = viewer->TryPop()) seen.push_back(json::parse(*m).at("data").get<std::string>());
    EXPECT_EQ(seen, want);
    s->Destroy();
}

// A console that cannot be attached is tried again a few times; a start
// that still has none removes its container and fails, so that no container
// runs while the server stays "starting".
TEST(StartContainer, AConsoleThatCannotBeAttachedIsTriedAgainOrTheContainerGoes) {
    // Five attaches are the limit. Two failures leave a third try that succeeds, and the start
    // follows. Five use up all tries, so "start" never appears and a second "remove" closes the
    // list: the first one cleared an earlier container of the name, this one takes away the
    // container just created.
    struct Case {
        int failures;
        bool started;
        std::vector<std::string> asked;
    } cases[] = {
        {2, true, {"network", "image", "remove", "create", "attach", "attach", "attach", "start"}},
        {5, false, {"network", "image", "remove", "create", "attach", "attach", "attach", "attach", "attach", "remove"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        ktest::TempDir dir;
        auto engine = std::make_shared<AskedEngine>();
        engine->attachFailures = c.failures;
        auto rt = std::make_shared<Runtime>();
        ktest::connectTestDocker(*rt, engine, (dir.path() / "volumes").string(), "korvane");
        Manager mgr{rt};
        auto s = mgr.NewServer("7", "gameserver-7", "docker");
        s->Apply({.image = "korvane-test/busybox:latest"});
        auto p = pkgspec::Deute(ktest::kKxTestPackage);
        ASSERT_TRUE(p) << p.error().text();
        s->Apply({.paket = std::make_shared<const pkgspec::Paket>(std::move(*p))});
        auto r = ServerTestAccess::startContainer(*s, Context::background());
        EXPECT_EQ(r.has_value(), c.started) << (r ? "" : r.error().text());
        // After the failed start the server must also have forgotten the container, so the id is
        // empty again and the state is "offline", from which it can be started anew.
        if (!c.started) {
            EXPECT_NE(r.error().text().find("Console-Attach fehlgeschlagen"), std::string::npos) << r.error().text();
            EXPECT_EQ(s->State(), "offline");
            EXPECT_EQ(s->ContainerID(), "");
        }
        EXPECT_EQ(engine->asked(), c.asked);
        s->Destroy();
    }
}

// The one start flow: what it tells its report in which order, how it tells
// refusals apart (by their code, never their text), and how it gets the
// server it starts.
namespace {

// Stands in for the server with just the calls the start flow makes. A test sets the results
// beforehand and reads afterwards what was applied.
struct FakeServer {
    Status startResult;
    Status readyResult;
    bool neverReady = false;  // the wait lasts until its time limit
    std::string state = "offline";
    std::string afterStart = "starting";
    ServerSpec applied;
    int configured = 0;

    Status Start(const Context&) {
        // The state moves only when the start succeeds. A test picks the state the flow finds
        // afterwards through afterStart, for example "crashed" for a server that went down during
        // the wait.
        if (startResult) state = afterStart;
        return startResult;
    }
    Status WaitForReady(const Context& ctx) {
        if (!neverReady) return readyResult;
        // Relies on the sleep ending with the context: the hour is never meant to pass, and the
        // error returned is that of the expired time limit.
        ctx.sleep_for(1h);
        return fail(ctx.err());
    }
    std::string State() const { return state; }
    void SetState(std::string_view s) { state = s; }
    void Configure(const ServerSpec& s, std::string_view) {
        applied = s;
        ++configured;
    }
};

struct FakeRegistry {
    std::map<std::string, std::shared_ptr<FakeServer>> servers;
    std::vector<std::string> notices;
    struct Got {
        std::shared_ptr<FakeServer> server;
        bool created;
    };
    // The notice is kept only when a server is made, so the number of notices tells how many were
    // created, and a lookup of a held server leaves no trace.
    Got GetOrCreate(const std::string& id, std::string_view notice) {
        if (auto it = servers.find(id); it != servers.end()) return {it->second, false};
        notices.emplace_back(notice);
        return {servers[id] = std::make_shared<FakeServer>(), true};
    }
};

// Records what the flow tells, in order.
struct Recorder final : StartReport {
    std::vector<std::string> told;
    void starting() override { told.push_back("starting"); }
    void started() override { told.push_back("started"); }
    Status running(Readiness how) override {
        told.push_back(how == Readiness::ready ? "running ready" : "running timed out");
        return ok();
    }
    // Hands the error back, since the flow returns the report's answer to its caller; this is how
    // the "start failed" case ends in a failure.
    Status notStarted(StartRefusal why, const Error& e) override {
        told.push_back(why == StartRefusal::alreadyUp  ? "already up"
                       : why == StartRefusal::notTried ? "not tried"
                                                       : "failed");
        return fail(e);
    }
};

}  // namespace

// Success here means that the start itself worked, not that the server became ready: a wait that
// ran out and a crash during the wait both still return success. After a failed wait the state
// decides what is told, "starting" giving "running timed out" and "crashed" giving nothing.
TEST(StartFlow, TellsTheReportInOrder) {
    struct Case {
        const char* name;
        Status start, ready;
        bool neverReady;
        std::string afterStart;
        bool wait, succeeds;
        std::vector<std::string> told;
    } cases[] = {
        {"ready", {}, {}, false, "starting", true, true, {"starting", "started", "running ready"}},
        {"no wait asked", {}, fail("never"), false, "starting", false, true, {"starting", "started", "running ready"}},
        {"wait ran out, server up", {}, {}, true, "starting", true, true,
         {"starting", "started", "running timed out"}},
        // Down during the wait: its exit watch reports it, the flow tells nothing more.
        {"went down", {}, fail("server crashed during start"), false, "crashed", true, true, {"starting", "started"}},
        {"start failed", fail("kein Paket"), {}, false, "", true, false, {"starting", "failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv{c.start, c.ready, c.neverReady};
        srv.afterStart = c.afterStart;
        Recorder r;
        StartAwaitOptions opts;
        // Without a time limit the flow does not wait at all. The "no wait asked" case proves it
        // with a ready result that would fail if it were looked at, yet "running ready" is told.
        // The 20ms keep the case that never gets ready short.
        if (c.wait) opts.readyTimeout = c.neverReady ? 20ms : 10s;
        Status st = startServer(Context::background(), srv, "s1", opts, r);
        EXPECT_EQ(st.has_value(), c.succeeds);
        EXPECT_EQ(r.told, c.told);
    }
}

TEST(StartFlow, RefusalsAreToldApartByTheirCode) {
    const Context live = Context::background();
    // A context that is already cancelled stands for a caller who has gone. With it even an error
    // without a telling code, "docker weg", counts as not tried, whereas under the live context an
    // error without such a code counts as failed.
    const Context ended = [] {
        auto c = Context::background().with_cancel();
        c.cancel();
        return c;
    }();
    struct Case {
        const char* name;
        Error error;
        const Context* ctx;
        StartRefusal want;
    } cases[] = {
        {"already", Error("server is already running", Errc::already), &live, StartRefusal::alreadyUp},
        {"power lock, wrapped", Error::wrap("start abgelehnt", Error("Stop laeuft bereits seit 2s", Errc::busy)),
         &live, StartRefusal::notTried},
        {"daemon ending", Error("start abgelehnt: daemon wird beendet", Errc::cancelled), &live,
         StartRefusal::notTried},
        {"the caller gave up", Error("docker weg"), &ended, StartRefusal::notTried},
        // The texts alone mean nothing.
        {"text of already", Error("server is already starting"), &live, StartRefusal::failed},
        {"text of the lock", Error("start abgelehnt: Stop laeuft bereits seit 2s"), &live, StartRefusal::failed},
    };
    for (const auto& c : cases) EXPECT_EQ(startRefusalOf(*c.ctx, c.error), c.want) << c.name;
}

// The power lock's refusal carries its code through the start's wrapping.
TEST(StartFlow, ThePowerLockRefusesWithItsCode) {
    // The first hold is never released, so the second Acquire is refused at once, even on the same
    // thread, and does not wait. Its error is wrapped as the start does it, and the code must
    // still be found underneath.
    PowerLocker lock;
    ASSERT_TRUE(lock.Acquire("Stop"));
    auto again = lock.Acquire("Start");
    ASSERT_FALSE(again);
    EXPECT_EQ(startRefusalOf(Context::background(), Error::wrap("start abgelehnt", again.error())),
              StartRefusal::notTried);
}

TEST(StartFlow, PrepareGetsOrMakesTheServerAndAppliesTheSettings) {
    FakeRegistry reg;
    const ServerSpec settings{.id = "7", .image = std::string("img")};

    // Made: the notice is logged; nothing to reset.
    auto made = prepareStart(reg, settings, {"server_start", "neu", true});
    ASSERT_TRUE(made);
    EXPECT_EQ(reg.notices, std::vector<std::string>{"neu"});
    EXPECT_EQ(made->applied.image, "img");

    // Held: a crashed or stopping server goes offline first, only where asked.
    struct Case {
        // Only "crashed" and "stopping" are reset, and only on request. A running server stays
        // "running" even with the reset asked for, as marking it offline would hide that it is up.
        std::string from;
        bool reset;
        std::string want;
    } cases[] = {
        {"crashed", true, "offline"},  {"stopping", true, "offline"}, {"running", true, "running"},
        {"crashed", false, "crashed"}, {"stopping", false, "stopping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + (c.reset ? " reset" : ""));
        made->state = c.from;
        auto again = prepareStart(reg, settings, {"gameserver.start", "neu", c.reset});
        // Compares the pointers: the held server itself must come back, not a new one with equal
        // settings.
        EXPECT_EQ(again, made);
        EXPECT_EQ(again->state, c.want);
    }
    EXPECT_EQ(reg.notices.size(), 1u);
    // The settings are applied on every call, for a held server as well as a new one: once when it
    // was made and once for each of the five cases, which makes six.
    EXPECT_EQ(made->configured, 6);
}
