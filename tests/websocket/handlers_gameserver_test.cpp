/*
 * Checks how gameserver commands from the dashboard become server settings, quota calls, stored
 * tasks, container starts and log replies. The first tests call the payload helpers and the start
 * task directly and collect the events in memory. The later ones send commands through a fake
 * dashboard to a connected client, whose router hands them to the handlers, while a fake engine
 * plays the container host. Replies come back under the command's id, whereas the progress of a
 * start arrives separately as status_changed events. The fixture therefore registers the routes
 * before it connects, and ends the connection thread before it lets handlers and client go.
 */
#include "websocket/handlers_gameserver.hpp"
#include "support/runtime_setup.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_access.hpp"
#include "support/fake_engine.hpp"
#include "gameserver/server_spec.hpp"
#include "pkgspec/paket.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"

using namespace korvane;
using namespace korvane::websocket;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

// Used in two forms: parsed into an object, which is taken as a package, and as plain text, which
// must be ignored.
const char* kPackage = R"({"format":"KXPKG_v1","identity":{"slug":"demo","name":"Demo","version":"1.2"},
  "image":{"ref":"korvane-test/busybox","tag":"latest"},"start":{"program":"/bin/sh"}})";

// Collects events in the order they are sent. The sender from fn() points back to this object, so
// the object must outlive it; the mutex lets events arrive from another thread while a test reads
// them.
struct Sent {
    std::mutex m;
    std::vector<json> events;
    korvane::events::EventSender fn() {
        return [this](const Context&, const std::string& ns, const std::string& action, const json& p) {
            std::lock_guard lk(m);
            events.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
            return Status{};
        };
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<json> all() {
        std::lock_guard lk(m);
        return events;
    }
};

// Quota backend whose check and set results a test can change between calls. Only the id
// conversion has logic of its own; the quota calls are recorded and answered from the fields.
class FakeQuotas : public filesystem::ProjectQuotas {
public:
    filesystem::QuotaPruefung check{true, "xfs", "/", "xfs_quota", "", ""};
    Status setResult = ok();
    std::vector<std::pair<std::string, std::int64_t>> set;
    Result<std::uint32_t> ProjektIDAus(const std::string& id) override {
        std::uint32_t n = 0;
        // The whole text has to be a number: "12" gives 12, while "12a" stops early, "abc" and ""
        // do not parse, and 4294967296 no longer fits 32 bits. Zero is refused as well.
        auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
        if (ec != std::errc() || p != id.data() + id.size() || n == 0)
            return failf("server-id {} taugt nicht als projekt-id", quote(id));
        return n;
    }
    filesystem::QuotaPruefung PruefeProjektQuota(const std::string&) override { return check; }
    Status SetzeProjektQuota(const Context&, const std::string& folder, std::uint32_t, std::int64_t bytes) override {
        // Recorded even when setResult is a failure, so an entry means that a limit was asked for,
        // not that it was set.
        set.emplace_back(folder, bytes);
        return setResult;
    }
};

}  // namespace

TEST(GameserverPayload, ServerIDLimitsAndLines) {
    // Numbers and text lead to the same id, and fractions are cut, so 2.5 becomes "2". Empty text,
    // booleans and objects count as no id, just like a missing key.
    for (auto [v, want] : std::vector<std::pair<json, std::optional<std::string>>>{
             {json{{"server_id", 42}}, "42"},
             {json{{"server_id", "42"}}, "42"},
             {json{{"server_id", 42.0}}, "42"},
             {json{{"server_id", 2.5}}, "2"},
             {json{{"server_id", ""}}, std::nullopt},
             {json{{"server_id", true}}, std::nullopt},
             {json{{"server_id", json::object()}}, std::nullopt},
             {json::object(), std::nullopt}})
        EXPECT_EQ(payloadServerID(v), want) << v.dump();

    struct Limits {
        json in;
        std::int64_t mem, cpu;
    };
    // One MB is 1,048,576 bytes, so 2048 gives 2,147,483,648; one percent is 10,000,000 nano CPUs,
    // so 150 gives 1,500,000,000. Text counts only if all of it is a number: "2048 MB" yields 0.
    // Fractions are cut before the multiplication, so 1.9 MB is 1,048,576 bytes.
    for (const auto& c : std::vector<Limits>{
             {{{"ram_mb", 2048}, {"cpu_percent", 150}}, 2147483648LL, 1500000000LL},
             {{{"ram_mb", "2048"}}, 2147483648LL, 0},
             {{{"ram_mb", "2048 MB"}}, 0, 0},
             {{{"ram_mb", 1.9}, {"cpu_percent", 0}}, 1048576, 0},
             {{{"ram_mb", true}, {"cpu_percent", "50"}}, 0, 500000000},
         }) {
        auto l = parseResourceLimits(c.in);
        EXPECT_EQ(l.memoryBytes, c.mem) << c.in.dump();
        EXPECT_EQ(l.nanoCPUs, c.cpu) << c.in.dump();
    }
    // The result is in whole GB, so the caller multiplies by 1,073,741,824. Unlike ram_mb and
    // cpu_percent, a number given as text is not accepted here and yields 0.
    EXPECT_EQ(parseDiskGB({{"disk_gb", 10}}) * 1073741824LL, 10737418240LL);
    EXPECT_EQ(parseDiskGB({{"disk_gb", "10"}}), 0);

    // Values that would overflow or are negative are refused before any use.
    for (const auto& bad : std::vector<json>{{{"ram_mb", -1}},
                                             {{"ram_mb", 1e300}},
                                             {{"ram_mb", "99999999999999999999"}},
                                             {{"ram_mb", 8796093022208LL}},
                                             {{"cpu_percent", 1e12}},
                                             {{"disk_gb", -5}},
                                             {{"disk_gb", 9e9}}}) {
        // The bounds come from the later multiplication into a signed 64-bit value. 8796093022208
        // MB is 2^43 * 2^20 = 2^63 bytes, one more than fits; 1e12 percent would be 1e19 nano
        // CPUs, and 9e9 GB about 9.66e18 bytes, both above 9.22e18.
        auto r = checkResourceLimits({{"resource_limits", bad}});
        EXPECT_FALSE(r) << bad.dump();
        if (!r) {
            // The message has to name the offending key, which the dashboard user sees as
            // resource_limits.ram_mb and the like.
            EXPECT_NE(r.error().text().find("resource_limits."), std::string::npos);
        }
    }
    // One MB less than the refused value is 2^63 - 2^20 bytes and still fits. A value of the wrong
    // type passes the check, because the parsers turn it into 0, which means no limit.
    EXPECT_TRUE(checkResourceLimits({{"resource_limits", {{"ram_mb", 8796093022207LL}, {"disk_gb", "x"}}}}));
    EXPECT_TRUE(checkResourceLimits({{"resource_limits", "not an object"}}));

    // Missing, text, zero and negative values fall back to 500, large ones are capped at 5000, and
    // 7.9 is cut to 7.
    for (auto [v, want] : std::vector<std::pair<json, int>>{{json::object(), 500},
                                                            {{{"lines", 20}}, 20},
                                                            {{{"lines", 100000}}, 5000},
                                                            {{{"lines", 0}}, 500},
                                                            {{{"lines", -4}}, 500},
                                                            {{{"lines", "20"}}, 500},
                                                            {{{"lines", 7.9}}, 7}})
        EXPECT_EQ(logLines(v), want) << v.dump();
}

TEST(GameserverPayload, ConfigureAppliesEveryKey) {
    std::shared_ptr<gs::Runtime> services = std::make_shared<gs::Runtime>();
    gs::Manager mgr{services};
    auto cfg = std::make_shared<config::Config>();
    cfg->Filesystem.BaseDirectory = "/srv/korvane";
    // The configuration has to be in place before a payload is applied, since the server's
    // vserverPath is derived from BaseDirectory: "/srv/korvane" and id 42 give "/srv/korvane/42".
    services->config = cfg;
    auto s = getOrCreateServer(mgr, "42", "gameserver.start");
    EXPECT_EQ(s->Name(), "gameserver-42");
    EXPECT_EQ(s->GameType(), "docker");
    EXPECT_EQ(&s->services(), &mgr.services());
    // A second call with the same id returns the same object, so settings applied by an earlier
    // command are still there for a later one.
    EXPECT_EQ(getOrCreateServer(mgr, "42", "gameserver.start"), s);

    json payload = json::parse(R"({
      "server_id": 42, "install_path": "/games/42", "startup_command": "./run", "system_user": "gs42",
      "guild_id": "g7", "ports": {"game": {"internal": 27015}}, "env_variables": {"A": "1"},
      "settings": {"max": 1000000, "port": 27015, "pvp": true, "name": "x"},
      "resource_limits": {"ram_mb": 2048, "cpu_percent": 150},
      "game_data": {"docker_image": "img:1",
                    "runtime": {"stop_mode": "console_command", "stop_command": "quit", "stop_timeout_sec": 12.7,
                                "done_string": "Ready"},
                    "config": {"files": {"server.cfg": {"parser": "properties", "find": {"a": 1}}}},
                    "platform": "windows"},
      "bind_ip": "10.1.2.3"})");
    // Stored as a parsed object, because only that form is accepted as a package.
    payload["package"] = json::parse(kPackage);
    configureServerFromPayload(mgr, *s, payload, "gameserver.start");

    EXPECT_EQ(s->Setup()->installPath.value_or(""), "/games/42");
    EXPECT_EQ(s->Setup()->vserverPath.value_or(""), "/srv/korvane/42");
    EXPECT_EQ(s->Setup()->startupCommand.value_or(""), "./run");
    EXPECT_EQ(s->Setup()->systemUser.value_or(""), "gs42");
    EXPECT_EQ(s->Setup()->guildID.value_or(""), "g7");
    EXPECT_EQ(*s->Setup()->ports, payload["ports"]);
    EXPECT_EQ(*s->Setup()->envVariables, payload["env_variables"]);
    // Settings end up as text whatever their JSON type. The number 1000000 comes out in exponent
    // form as "1e+06", while 27015 is short enough to be written in full.
    EXPECT_EQ(s->Setup()->settings.value_or(std::map<std::string, std::string>{}),
              (std::map<std::string, std::string>{{"max", "1e+06"}, {"name", "x"}, {"port", "27015"}, {"pvp", "true"}}));
    EXPECT_EQ(s->Setup()->limits.value_or(gs::ResourceLimits{}).memoryBytes, 2147483648LL);
    EXPECT_EQ(s->Setup()->limits.value_or(gs::ResourceLimits{}).nanoCPUs, 1500000000LL);
    EXPECT_EQ(s->Setup()->image.value_or(""), "img:1");
    auto rt = s->Setup()->runtime.value_or(gs::GameDataRuntime{});
    EXPECT_EQ(rt.StopMode, "console_command");
    EXPECT_EQ(rt.StopCommand, "quit");
    // The payload says 12.7; the fraction is dropped, not rounded up.
    EXPECT_EQ(rt.StopTimeoutSec, 12);
    EXPECT_EQ(rt.DoneString, "Ready");
    EXPECT_EQ(s->Setup()->configFiles->size(), 1u);
    EXPECT_EQ(s->Setup()->platform.value_or(""), "windows");
    EXPECT_EQ(s->Setup()->bindIP.value_or(""), "10.1.2.3");
    ASSERT_NE(s->Setup()->paket, nullptr);
    EXPECT_EQ(s->Setup()->paket->identity.slug, "demo");

    // Later payloads: wrong types and a package given as text change nothing;
    // a runtime with only done_string clears the rest; empty "files" keeps them.
    auto pkgBefore = s->Setup()->paket;
    // Applied on top of the first payload: keys that are absent here must leave the earlier values
    // alone.
    configureServerFromPayload(mgr, *s,
                               json{{"install_path", 5},
                                    {"guild_id", 9},
                                    {"package", kPackage},
                                    {"game_data", {{"runtime", {{"done_string", "Go"}}}, {"config", {{"files", json::object()}}}}}},
                               "gameserver.restart");
    EXPECT_EQ(s->Setup()->installPath.value_or(""), "/games/42");
    EXPECT_EQ(s->Setup()->guildID.value_or(""), "g7");
    // Compares the pointers, so even a newly parsed package with the same content would fail here.
    EXPECT_EQ(s->Setup()->paket, pkgBefore);
    rt = s->Setup()->runtime.value_or(gs::GameDataRuntime{});
    // The runtime block is replaced as a whole and not merged key by key, which is why the stop
    // settings from the first payload are gone.
    EXPECT_EQ(rt.StopMode, "");
    EXPECT_EQ(rt.StopCommand, "");
    EXPECT_EQ(rt.StopTimeoutSec, 0);
    EXPECT_EQ(rt.DoneString, "Go");
    EXPECT_EQ(s->Setup()->configFiles->size(), 1u);

    // Limits of zero remove them.
    configureServerFromPayload(mgr, *s, json{{"resource_limits", json::object()}}, "gameserver.start");
    // An empty object still counts as an update: both limits fall from 2147483648 bytes and
    // 1500000000 nano CPUs to 0.
    EXPECT_EQ(s->Setup()->limits.value_or(gs::ResourceLimits{}).memoryBytes, 0);
    EXPECT_EQ(s->Setup()->limits.value_or(gs::ResourceLimits{}).nanoCPUs, 0);
}

TEST(GameserverPayload, DiskStepReportsQuotaState) {
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager mgr{rt};
    auto quotas = std::make_shared<FakeQuotas>();
    // The step reaches the quota backend through the runtime, so the fake goes in there; the local
    // pointer stays for changing its answers.
    rt->quotas = quotas;
    Sent sent;
    auto s = getOrCreateServer(mgr, "12", "gameserver.start");

    // No install path: nothing at all.
    setzeSpeicherGrenze(mgr, *s, "12", json{{"disk_gb", 10}}, "gameserver.start", sent.fn());
    EXPECT_TRUE(quotas->set.empty());
    EXPECT_TRUE(sent.all().empty());

    s->Apply({.installPath = "/games/12"});
    setzeSpeicherGrenze(mgr, *s, "12", json{{"disk_gb", 10}}, "gameserver.start", sent.fn());
    // Exactly one entry also proves that the call before the install path was known did not reach
    // the backend.
    ASSERT_EQ(quotas->set.size(), 1u);
    EXPECT_EQ(quotas->set[0].second, 10737418240LL);
    // "disk_gb" as text lifts the limit.
    setzeSpeicherGrenze(mgr, *s, "12", json{{"disk_gb", "10"}}, "gameserver.start", sent.fn());
    EXPECT_EQ(quotas->set.back().second, 0);

    // With the check refused, the reason and the hint are joined with a space into one "grund"
    // text.
    quotas->check = {false, "", "", "", "Kein Projekt-Quota.", "Mit prjquota einhängen."};
    setzeSpeicherGrenze(mgr, *s, "12", json{{"disk_gb", 3}}, "gameserver.start", sent.fn());
    quotas->check.Moeglich = true;
    // Now the check passes again but setting the limit fails, so the event has to carry the error
    // text of the call instead.
    quotas->setResult = fail("xfs_quota fehlgeschlagen");
    setzeSpeicherGrenze(mgr, *s, "12", json{{"disk_gb", 3}}, "gameserver.start", sent.fn());

    auto ev = sent.all();
    // One event for each call made with an install path: 10 GB, the lifted limit, the refused
    // check and the failed set. The indexes below follow that order.
    ASSERT_EQ(ev.size(), 4u);
    for (const auto& e : ev) {
        EXPECT_EQ(e["ns"], "gameserver");
        EXPECT_EQ(e["action"], "quota_status");
    }
    EXPECT_EQ(ev[0]["payload"], (json{{"server_id", "12"}, {"disk_gb", 10}, {"erzwungen", true}, {"grund", ""}}));
    EXPECT_EQ(ev[2]["payload"]["grund"], "Kein Projekt-Quota. Mit prjquota einhängen.");
    EXPECT_EQ(ev[2]["payload"]["erzwungen"], false);
    EXPECT_EQ(ev[3]["payload"]["grund"], "xfs_quota fehlgeschlagen");

    // An id that is no project id: no limit, no event.
    auto other = getOrCreateServer(mgr, "abc", "gameserver.start");
    other->Apply({.installPath = "/games/abc"});
    setzeSpeicherGrenze(mgr, *other, "abc", json{{"disk_gb", 3}}, "gameserver.start", sent.fn());
    // ProjektIDAus refuses "abc", and the count stays at the four events from before.
    EXPECT_EQ(sent.all().size(), 4u);
}

// Calls the start task directly instead of sending a command. It has returned before the events
// are read, so they need no waiting.
TEST(GameserverStartTask, FailedStartReportsError) {
    ktest::TempDir dir;
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager mgr{rt};
    ktest::connectTestDocker(*rt, std::make_shared<ktest::FakeEngine>(), (dir.path() / "v").string(), "korvane");
    auto s = getOrCreateServer(mgr, "5", "gameserver.start");
    // Gives the server an image but no package, so the start gets past "starting" and then fails
    // on the package.
    s->Apply({.image = "korvane-test/busybox:latest"});
    Sent sent;
    gs::ReadinessWatch watch;
    runStartTask(Context::background(), s, "5", sent.fn(), watch, 1s);
    auto ev = sent.all();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["payload"], (json{{"server_id", "5"}, {"status", "starting"}}));
    EXPECT_EQ(ev[1]["payload"]["status"], "error");
    // rfind with position 0 tests for a prefix, so whatever follows these words in the message is
    // left open.
    EXPECT_EQ(ev[1]["payload"]["error"].get<std::string>().rfind("Server 5 hat kein KXPKG_v1-Paket", 0), 0u);
    // The failure shows only in the event; the server itself is back at "offline" and can be
    // started again.
    EXPECT_EQ(s->State(), "offline");
}

namespace {

// A client connected to a fake dashboard, with a store and a manager.
struct Connected {
    // Declared ahead of db, hence destroyed after it: the database object is gone before the
    // directory that holds its file.
    ktest::TempDir dir;
    ktest::FakeDashboard dash;
    std::unique_ptr<database::Database> db;
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    // Takes rt in its initialiser, so rt must stay above it. The handlers hold on to the manager
    // and are declared further down, so they go first.
    gs::Manager mgr{rt};
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::unique_ptr<Client> client;
    std::unique_ptr<GameserverHandlers> handlers;
    Context ctx = Context::background().with_cancel();
    std::thread loop;

    Connected() {
        auto d = database::Database::New(dir / "korvane.db");
        EXPECT_TRUE(d) << (d ? "" : d.error().text());
        db = std::move(*d);
        cfg->Dashboard.URL = dash.url();
        cfg->Daemon.Token = "setup-token";
        cfg->Filesystem.BaseDirectory = dir.path().string();
        rt->config = cfg;
        ktest::connectTestDocker(*rt, engine, (dir / "volumes").string(), "korvane");
        Deps deps;
        deps.config = cfg.get();
        deps.serverManager = &mgr;
        deps.db = db.get();
        Options opts;
        opts.ca_file = dash.ca_file().string();
        opts.hardware = [](const std::string&) { return Result<json>(json::object()); };
        client = std::make_unique<Client>(deps, opts);
        handlers = std::make_unique<GameserverHandlers>(*client, mgr, db.get());
        // Done before the connection thread starts, so no command can arrive ahead of its route.
        handlers->Register(client->router());
        loop = std::thread([this] { (void)client->Connect(ctx); });
        // A constructor cannot use ASSERT macros, since they return from the function. A
        // connection that never comes up is noted here, and the commands that follow then miss
        // their answers.
        EXPECT_TRUE(ktest::eventually([&] { return client->Connected(); }, 60s));
    }
    ~Connected() {
        // Cancelling and disconnecting come before the join, which would otherwise wait for a
        // Connect that has no reason to return.
        ctx.cancel();
        client->Disconnect();
        loop.join();
        // The handlers' readiness waits tell the client until they end.
        handlers.reset();
        client.reset();
    }
    // Sends one command and blocks until the reply with the same id arrives, so a test must not
    // use an id twice. Without an answer it returns a null value, on which the callers' checks for
    // "success" fail.
    json command(const std::string& id, const std::string& name, const json& payload) {
        EXPECT_TRUE(dash.send_command(id, name, payload));
        auto r = dash.wait_response(id, 60s);
        EXPECT_TRUE(r) << "no answer to " << name;
        return r ? (*r)["payload"] : json();
    }
};

}  // namespace

// Stop and restart under the "gameserver." prefix are only written to the task table. The tests
// therefore look at the reply and the stored row, not at a server's state.
TEST(GameserverCommands, StopAndRestartQueueTasks) {
    Connected c;
    auto stop = c.command("c1", "gameserver.stop", {{"server_id", 12}, {"extra", "kept"}});
    EXPECT_EQ(stop["success"], true) << stop.dump();
    // The id went out as the number 12 and comes back as text, the form in which tasks and servers
    // are looked up.
    EXPECT_EQ(stop["server_id"], "12");
    EXPECT_EQ(stop["task_status"], "queued") << stop.dump();
    EXPECT_EQ(stop["message"], "Task erfolgreich erstellt");

    auto tasks = c.db->GetTasksByServer("12", 10);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    const auto& t = (*tasks)[0];
    EXPECT_EQ(t.TaskType, "server_stop");
    // The payload had no guild_id, and this is the default that is stored instead.
    EXPECT_EQ(t.GuildID, "unknown");
    EXPECT_EQ(t.Priority, 5);
    // The payload is stored with its unknown keys, and server_id stays a number. The keys appear
    // in alphabetical order because nlohmann::json keeps its objects sorted.
    EXPECT_EQ(t.PayloadJSON, R"({"extra":"kept","server_id":12})");
    EXPECT_EQ(stop["task_id"], t.ID);

    auto bad = c.command("c2", "gameserver.stop", {{"server_id", true}});
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(bad["error"], "server_id fehlt");
    // The field is present even when no id could be read, as empty text.
    EXPECT_EQ(bad["server_id"], "");

    // The restart registers the server with the payload's settings first.
    auto restart = c.command("c3", "gameserver.restart",
                             {{"server_id", "77"}, {"guild_id", "g1"}, {"game_data", {{"docker_image", "img:2"}}}});
    EXPECT_EQ(restart["success"], true) << restart.dump();
    auto s = c.mgr.Get("77");
    // The reply arrives only after the server is registered, so no waiting is needed here.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Setup()->image.value_or(""), "img:2");
    auto rt = c.db->GetTasksByServer("77", 10);
    ASSERT_TRUE(rt);
    ASSERT_EQ(rt->size(), 1u);
    EXPECT_EQ((*rt)[0].TaskType, "server_restart");
    EXPECT_EQ((*rt)[0].GuildID, "g1");
}

TEST(GameserverCommands, StartRefusesUnsafeInputAndReportsStartErrors) {
    Connected c;
    for (const auto& [payload, want] : std::vector<std::pair<json, std::string>>{
             {{{"server_id", json::object()}}, "server_id fehlt"},
             {{{"server_id", ".passwd"}}, "reservierter Ordnername"},
             {{{"server_id", "a/b"}}, "taugt nicht"},
             {{{"server_id", "9"}, {"resource_limits", {{"ram_mb", -1}}}}, "resource_limits.ram_mb"},
         }) {
        // The payload is part of the command id, so each case waits for its own reply.
        auto r = c.command("s-" + payload.dump(), "gameserver.start", payload);
        EXPECT_EQ(r["success"], false) << payload.dump();
        EXPECT_NE(r["error"].get<std::string>().find(want), std::string::npos) << r.dump();
    }
    // The input is checked before a server is created; a refused start must not leave an entry
    // behind.
    EXPECT_EQ(c.mgr.Count(), 0u);

    // Image but no package: taken, then "starting" and "error".
    auto ok = c.command("s1", "gameserver.start",
                        {{"server_id", 42}, {"game_data", {{"docker_image", "korvane-test/busybox:latest"}}}});
    // Success although the start is bound to fail: the reply comes before the outcome, which only
    // the events tell.
    EXPECT_EQ(ok["success"], true) << ok.dump();
    auto err = c.dash.wait_frame(
        [](const json& f) {
            return f.value("type", "") == "event" && f.value("action", "") == "status_changed" &&
                   f["payload"].value("status", "") == "error";
        },
        60s);
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["payload"]["server_id"], "42");
    EXPECT_NE((*err)["payload"]["error"].get<std::string>().find("kein KXPKG_v1-Paket"), std::string::npos);
    // The "starting" event was sent before the error already seen, so this looks it up among the
    // frames received so far.
    EXPECT_TRUE(c.dash.wait_frame(
        [](const json& f) {
            return f.value("action", "") == "status_changed" && f["payload"].value("status", "") == "starting";
        },
        1s));
}

TEST(GameserverCommands, LogsOfLongLinesFitOneFrameTheCutSaid) {
    Connected c;
    // A history of 64 KiB lines of control bytes: six bytes each in a frame.
    auto s = getOrCreateServer(c.mgr, "3", "test");
    for (int i = 0; i < 500; ++i) s->ConsoleBuffer().Push(std::to_string(i) + std::string(65530, '\x01'));
    ASSERT_TRUE(c.dash.send_command("l1", "gameserver.logs", {{"server_id", 3}, {"lines", 5000}}));
    ASSERT_TRUE(c.dash.wait_response("l1", 60s));
    std::optional<ktest::FakeDashboard::Frame> frame;
    // The size check needs the bytes as they were sent, which the parsed reply does not offer.
    for (auto& f : c.dash.frames())
        if (f.json.is_object() && f.json.value("id", "") == "l1") frame = f;
    ASSERT_TRUE(frame);
    EXPECT_LT(frame->raw.size(), 5u << 20);
    const json& p = frame->json["payload"];
    ASSERT_GT(p["lines"].size(), 2u);
    // The count includes the notice about the cut, not just the console lines.
    EXPECT_EQ(p["count"], p["lines"].size());
    // The notice comes first, in the place of the older lines that were left out.
    EXPECT_TRUE(p["lines"][0].get<std::string>().starts_with("[KorvDaemon] ")) << p["lines"][0];
    // The newest line must survive, so the cut has to take lines from the old end.
    EXPECT_EQ(p["lines"].back().get<std::string>().substr(0, 4), "499\x01");

    // A container log line of any length comes back cut to a console line.
    c.engine->list = [] { return Result<json>(json::array({ktest::FakeEngine::container("c7", "7", "exited")})); };
    c.engine->logs = [](const std::string&) { return Result<std::string>("old\n" + std::string(1 << 20, 'z') + "\nnew\n"); };
    // Server 7 is not in the manager and has no history, so its lines come from the log of the
    // container the engine lists for it.
    auto r = c.command("l2", "gameserver.logs", {{"server_id", "7"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 200);
    // The middle line had 1,048,576 bytes and keeps the first 65,535; its neighbours stay whole,
    // and it is still one line.
    EXPECT_EQ(r["lines"], (json{"old", std::string(65535, 'z'), "new"}));
    EXPECT_EQ(r["count"], 3);
}

TEST(GameserverCommands, LogsFromHistory) {
    Connected c;
    auto s = getOrCreateServer(c.mgr, "3", "test");
    for (const char* l : {"a", "b", "c"}) s->ConsoleBuffer().Push(l);
    ASSERT_TRUE(c.dash.send_command("l1", "gameserver.logs", {{"server_id", 3}, {"lines", 20}}));
    auto r = c.dash.wait_response("l1", 60s);
    ASSERT_TRUE(r);
    // Compares the whole frame, so an additional field in the reply would fail the test too.
    // Asking for 20 lines when three exist returns just those three.
    EXPECT_EQ(*r, (json{{"type", "command_response"},
                        {"id", "l1"},
                        {"payload",
                         {{"action", "gameserver.logs"},
                          {"server_id", "3"},
                          {"success", true},
                          {"lines", {"a", "b", "c"}},
                          {"count", 3}}}}));

    // This server has neither a history nor a container, which is an error and not an empty list.
    auto none = c.command("l2", "gameserver.logs", {{"server_id", "404"}});
    EXPECT_EQ(none["success"], false);
    EXPECT_EQ(none["error"], "kein Container für Server 404 gefunden");
}

namespace {

// Start payloads of a game whose container the fake engine makes and starts.
// The fake attaches no console, so no ready line ever shows: a server whose
// condition has a time-out of its own counts as running once it has passed,
// one with a done text and no such time-out never does.
json startPayload(int id, bool becomesReady) {
    // An empty runtime leaves the package's own ready_when in force; a done_string takes its place
    // with a text that never appears.
    json runtime = becomesReady ? json::object() : json{{"done_string", "never printed"}};
    json package = json::parse(R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
                "start":{"program":"/bin/sh","ready_when":{"log_line":"Server is Ready"},
                         "stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})");
    // One second after the start the server counts as running, without any line having been seen.
    if (becomesReady) package["start"]["ready_when"]["timeout_sec"] = 1;
    return {{"server_id", id},
            {"package", std::move(package)},
            {"game_data", {{"docker_image", "korvane-test/busybox:latest"}, {"runtime", runtime}}}};
}

// Gives "none" for an id the manager does not know, so callers can compare without a null check.
std::string state(gs::Manager& mgr, int id) {
    auto s = mgr.Get(std::to_string(id));
    return s ? s->State() : "none";
}

}  // namespace

TEST(GameserverCommands, StartsWaitingForReadinessHoldBackNoOtherStartAndNoneIsRefused) {
    Connected c;
    // Create and start answer at once, so whatever a start still waits for is its readiness and
    // not the engine.
    c.engine->create = [](const Context&, const std::string& name) { return Result<std::string>("id-" + name); };
    c.engine->start = [](const Context&, const std::string&) { return ok(); };
    // Sixteen games that never become ready, then a burst of a hundred.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(c.dash.send_command("n" + std::to_string(i), "gameserver.start", startPayload(100 + i, false)));
    // Sent without reading replies in between, so that the hundred starts pile up behind the
    // sixteen.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(c.dash.send_command("r" + std::to_string(i), "gameserver.start", startPayload(200 + i, true)));
    for (int i = 0; i < 100; ++i) {
        auto r = c.dash.wait_response("r" + std::to_string(i), 60s);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ((*r)["payload"]["success"], true) << r->dump();
    }
    EXPECT_TRUE(ktest::eventually(
        [&] {
            for (int i = 0; i < 100; ++i)
                if (state(c.mgr, 200 + i) != "running") return false;
            return true;
        },
        120s));
    // Checked only after the burst is through: the sixteen were waiting the whole time and did not
    // hold it up.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(state(c.mgr, 100 + i), "starting") << 100 + i;
    // A second start of a server whose start waits for readiness answers
    // with its reply alone: the first start's events stand. The logs
    // command after it marks the end of what it could have sent.
    const std::size_t from = c.dash.frames().size();
    EXPECT_EQ(c.command("again", "gameserver.start", startPayload(100, false))["success"], true);
    (void)c.command("marker", "gameserver.logs", {{"server_id", "100"}});
    // Taken after the marker's reply; the loop begins at the earlier frame count, so events of the
    // first start do not trip the check.
    auto frames = c.dash.frames();
    for (std::size_t i = from; i < frames.size(); ++i) {
        const json& f = frames[i].json;
        EXPECT_FALSE(f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == "100")
            << f.dump();
    }
    EXPECT_EQ(state(c.mgr, 100), "starting");
    // The first start still waits: it stays written down for a crash to be
    // carried on after, though the second one has let go.
    auto noted = c.db->GetAcceptedStarts();
    ASSERT_TRUE(noted) << noted.error().text();
    EXPECT_TRUE(std::any_of(noted->begin(), noted->end(), [](const auto& a) { return a.ServerID == "100"; }));
}

TEST(GameserverCommands, AStopCancelsAStartThatWaitsOrRunsAndNoContainerOfItIsLeft) {
    // Declared before the fixture: the engine's functions use them until it goes.
    std::mutex gateMu;
    // The plain condition_variable has no wait that takes a stop token, and the create below needs
    // one.
    std::condition_variable_any gate;
    bool open = false;
    Connected c;
    // Every container create waits for the gate (or for its start's end).
    c.engine->create = [&](const Context& ctx, const std::string& name) -> Result<std::string> {
        std::unique_lock lk(gateMu);
        // The wait returns the predicate's value: true once the gate is open, false if the token
        // is stopped first. In the second case the create fails with the context's error.
        if (!gate.wait(lk, ctx.token(), [&] { return open; })) return fail(ctx.err());
        return "id-" + name;
    };
    c.engine->start = [](const Context&, const std::string&) { return ok(); };
    auto errorOf = [&](int id) {
        return c.dash.wait_frame(
            [id](const json& f) {
                return f.value("action", "") == "status_changed" &&
                       f["payload"].value("server_id", "") == std::to_string(id) &&
                       f["payload"].value("status", "") == "error";
            },
            60s);
    };
    // Starts that hold every engine slot, each in its container create.
    const int slots = static_cast<int>(runningOf(background::kServerStarts));
    // The servers take the ids from 300 upwards. Their starts are answered while the gate is shut,
    // since the reply does not wait for the container.
    for (int i = 0; i < slots; ++i)
        ASSERT_EQ(c.command("h" + std::to_string(i), "gameserver.start", startPayload(300 + i, true))["success"], true);
    // Once as many creates have begun as there are slots, the next start cannot get one. Without
    // this wait, server 400 might slip in.
    ASSERT_TRUE(ktest::eventually([&] { return c.engine->creates.load() == slots; }, 60s));
    // The next start waits for a slot; stopping its server cancels it.
    ASSERT_EQ(c.command("w", "gameserver.start", startPayload(400, true))["success"], true);
    // Uses "stop", which acts at once, and not "gameserver.stop", which only queues a task. The
    // gate is still shut, so this success shows that cancelling needs no free slot.
    auto stopped = c.command("sw", "stop", {{"server_id", "400"}});
    EXPECT_EQ(stopped["success"], true) << stopped.dump();
    // A stop of a server whose start is in the engine cancels that start
    // and then stops, instead of being refused for the power lock. The
    // engine carries out a create it has taken: the start waits for its
    // answer and removes what it made before the stop goes on.
    auto inEngine = std::async(std::launch::async, [&] { return c.command("s0", "stop", {{"server_id", "300"}}); });
    // The gate may open only after the cancellation is noted. Otherwise the create could finish
    // first and server 300 would start normally.
    ASSERT_TRUE(ktest::eventually(
        [&] {
            auto s = c.mgr.Get("300");
            return s && gs::ServerTestAccess::startCancelled(*s);
        },
        60s));
    {
        // Set under the mutex the waiters use, so none can miss the change between testing the
        // flag and going to sleep.
        std::lock_guard lk(gateMu);
        open = true;
    }
    gate.notify_all();
    // Blocks until the stop is answered, which happens only after the cancelled start has cleaned
    // up.
    EXPECT_EQ(inEngine.get()["success"], true);
    auto e400 = errorOf(400), e300 = errorOf(300);
    ASSERT_TRUE(e400);
    ASSERT_TRUE(e300);
    EXPECT_EQ((*e300)["payload"]["error"], "start abgebrochen: context canceled");
    {
        // The engine's records are shared with the threads that serve it. The block ends the lock
        // early, because the remaining starts need the engine while the test waits for them below.
        std::lock_guard lk(c.engine->mu);
        EXPECT_NE(std::find(c.engine->removes.begin(), c.engine->removes.end(), "id-kx-300"), c.engine->removes.end());
    }
    // The other starts go through, and what they freed lets nothing of 400 run.
    EXPECT_TRUE(ktest::eventually([&] { return state(c.mgr, 301) == "running"; }, 60s));
    EXPECT_EQ(state(c.mgr, 400), "offline");
    EXPECT_EQ(state(c.mgr, 300), "offline");
    // Held to the end of the test; declared after c, it is released before the fixture's
    // destructor runs.
    std::lock_guard lk(c.engine->mu);
    // No create was ever asked for server 400, so its cancelled start has no container to remove.
    for (const auto& [name, body] : c.engine->createBodies) EXPECT_NE(name, "kx-400");
}
