/*
 * Checks the manager that keeps the servers: its registry, the search for their containers,
 * console logs, re-attaching, shutdown and the services it hands on. Most tests build a Runtime,
 * give it to a Manager and change the Runtime afterwards, which works because both share the one
 * object. Tests that need containers use FakeDocker, whose engine answers from functions and
 * entries set in the test. Where starts or waits run in threads of their own, the futures are
 * collected after the shutdown call to see how it ended them.
 */
#include "gameserver/manager.hpp"
#include "support/runtime_setup.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <future>

#include "common/log.hpp"
#include "gameserver/server_spec.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_gameserver.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

// Registers a server that is already in the wanted state, as the state is set before Add. A taken
// id fails the test, but the new, unregistered object is still returned.
std::shared_ptr<Server> serverIn(Manager& m, const std::string& id, std::string_view state = "offline") {
    auto s = m.NewServer(id, "gameserver-" + id, "docker");
    s->SetState(state);
    EXPECT_TRUE(m.Add(s));
    return s;
}

// A manager whose engine is a fake, with its folders in a temporary place.
struct FakeDocker {
    // The order of the members matters: they are destroyed from last to first, so the manager goes
    // before the runtime and engine it uses, and the folder goes last.
    ktest::TempDir dir;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    // The manager already exists when the engine is connected; it finds the engine through the
    // shared runtime.
    FakeDocker() { ktest::connectTestDocker(*rt, engine, dir.path().string(), "korvane"); }
};

}  // namespace

TEST(Manager, RegistryMapsAndSummary) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    // Each key is there with 0 even when no server is.
    EXPECT_EQ(m.Summary(),
              (nlohmann::json{{"total", 0}, {"running", 0}, {"offline", 0}, {"installing", 0}, {"other", 0}}));
    auto first = serverIn(m, "1");
    serverIn(m, "2", "running");
    serverIn(m, "3", "starting");
    serverIn(m, "4", "stopping");
    serverIn(m, "5", "crashed");
    serverIn(m, "6", "installing");
    EXPECT_EQ(m.Count(), 6u);
    // Starting, stopping and crashed have no count of their own and fall under other, so 1 + 1 + 1
    // + 3 gives the total of 6.
    EXPECT_EQ(m.Summary(),
              (nlohmann::json{{"total", 6}, {"running", 1}, {"offline", 1}, {"installing", 1}, {"other", 3}}));

    // Same id: refused, the registered one stays.
    EXPECT_FALSE(m.Add(Server::NewServer("1", "other", "docker")));
    EXPECT_EQ(m.Count(), 6u);
    // Compares the pointers: the refused Add must not have put its own object in place of the
    // first.
    EXPECT_EQ(m.Get("1"), first);
    EXPECT_EQ(m.Get("nope"), nullptr);
    EXPECT_EQ(m.All().size(), 6u);
}

TEST(Manager, ServerLogsFromHistory) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    auto s = serverIn(m, "1");
    for (int i = 1; i <= 500; ++i) s->ConsoleBuffer().Push(std::to_string(i));
    auto bg = Context::background();
    // Zero, a negative count and a count above the 500 lines held all mean the whole history.
    for (int lines : {0, -3, 500, 9999}) EXPECT_EQ(m.GetServerLogs(bg, "1", lines)->size(), 500u) << lines;
    auto last = m.GetServerLogs(bg, "1", 200);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 200u);
    // The last 200 of 500 lines begin at 500 - 200 + 1 = 301, with the oldest of them first.
    EXPECT_EQ(last->front(), "301");
    EXPECT_EQ(last->back(), "500");

    // Neither history nor container (and no engine at all).
    auto none = m.GetServerLogs(bg, "2", 10);
    // Server 2 is not registered and the runtime has no engine, so there is an error and not an
    // empty list.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "kein Container für Server 2 gefunden");
}

TEST(Manager, ServerLogsAndLookupsThroughTheEngine) {
    FakeDocker d;
    // The listing is built to mislead: id 12 begins with 1 and comes first, and the stopped
    // container of server 1 comes before its running one.
    d.engine->list = [] {
        return nlohmann::json::array({ktest::FakeEngine::container("c12", "12", "exited"),
                                      ktest::FakeEngine::container("c1-old", "1", "exited"),
                                      ktest::FakeEngine::container("c1", "1", "running")});
    };
    d.engine->logs = [](const std::string& id) { return Result<std::string>("from " + id + "\nsecond\n"); };
    auto bg = Context::background();

    // Only a running container of exactly this id counts, so both c12 and c1-old must be passed
    // over.
    EXPECT_EQ(d.mgr.FindContainerByServerID(bg, "1"), "c1");
    // In any state the first match in the listing wins, even though a running container follows.
    EXPECT_EQ(d.mgr.FindAnyContainerByServerID(bg, "1"), "c1-old");
    EXPECT_EQ(d.mgr.FindContainerByServerID(bg, "12"), std::nullopt);  // stopped
    EXPECT_EQ(d.mgr.FindAnyContainerByServerID(bg, "12"), "c12");
    EXPECT_EQ(d.mgr.FindAnyContainerByServerID(bg, "2"), std::nullopt);

    // Registered with an empty history: the container's logs.
    serverIn(d.mgr, "12");
    auto got = d.mgr.GetServerLogs(bg, "12", 50);
    ASSERT_TRUE(got) << got.error().text();
    // The engine's text is cut at the line feeds, and the one at the end does not add an empty
    // third line.
    EXPECT_EQ(*got, (std::vector<std::string>{"from c12", "second"}));

    // A failing listing counts as no container.
    d.engine->list = [] { return Result<nlohmann::json>(fail("engine down")); };
    // The engine's own error text is not passed on; the caller gets the same message as for a
    // server that has no container.
    auto gone = d.mgr.GetServerLogs(bg, "12", 50);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "kein Container für Server 12 gefunden");
    // Following the logs fails for the same reason but with a message of its own, so the two texts
    // must not be merged.
    auto stream = d.mgr.StreamServerLogs(bg, "12", 200);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), "kein Container für Server 12 gefunden (nie gestartet?)");
}

TEST(Manager, ReattachSkipsRegisteredAndStoppedServers) {
    Manager bare;
    EXPECT_EQ(bare.ReattachRunningServers({"1"}), 0u);  // no engine: one log line

    FakeDocker d;
    d.engine->list = [] {
        return nlohmann::json::array(
            {ktest::FakeEngine::container("c1", "1", "running"), ktest::FakeEngine::container("c3", "3", "exited")});
    };
    // Server 1 is registered although its container runs, so a second object for it would be a
    // mistake.
    auto one = serverIn(d.mgr, "1");
    // None of the three is taken: 1 is already registered, 2 has no container and 3 has only a
    // stopped one.
    EXPECT_EQ(d.mgr.ReattachRunningServers({"1", "2", "3"}), 0u);
    EXPECT_EQ(d.mgr.Count(), 1u);
    // The registered object is still the same one and was not replaced.
    EXPECT_EQ(d.mgr.Get("1"), one);
}

// A server followed again after a daemon restart: its state reaches the dashboard.
TEST(Manager, ReattachTellsTheState) {
    FakeDocker d;
    std::vector<nlohmann::json> sent;
    std::mutex mu;
    // The sender keeps the whole event, so the check below also fails on a wrong namespace or an
    // extra field. The lock is there because events may come from other threads.
    d.rt->events->Bind([&](const Context&, const std::string& ns, const std::string& action, const nlohmann::json& p) {
        std::lock_guard lk(mu);
        sent.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
        return ok();
    });
    d.engine->list = [] { return nlohmann::json::array({ktest::FakeEngine::container("c2", "2", "running")}); };
    // The server's own "kx-" container is the one it is found by.
    d.engine->inspect.emplace("kx-2", ktest::FakeEngine::running("c2"));
    EXPECT_EQ(d.mgr.ReattachRunningServers({"2"}), 1u);
    EXPECT_EQ(d.mgr.Get("2")->ContainerID(), "c2");
    std::lock_guard lk(mu);
    // Exactly one event: telling the state twice would fail here as well.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (nlohmann::json{{"ns", "gameserver"},
                                       {"action", "status_changed"},
                                       {"payload", {{"server_id", "2"}, {"status", "running"}}}}));
    d.mgr.DestroyAll();
}

// The registry's re-attach tells "running"; the same registration's check
// against the engine does not tell it again, a later registration's does.
TEST(Manager, ARunningServerIsToldOncePerRegistration) {
    FakeDocker d;
    std::mutex mu;
    int told = 0;
    d.rt->events->Bind([&](const Context&, const std::string&, const std::string& action, const nlohmann::json& p) {
        std::lock_guard lk(mu);
        // Counts only the news that server 2 is running; other actions, servers and states do not
        // disturb the number.
        if (action == "status_changed" && p.value("server_id", "") == "2" && p.value("status", "") == "running") ++told;
        return ok();
    });
    d.engine->list = [] { return nlohmann::json::array({ktest::FakeEngine::container("c2", "2", "running")}); };
    d.engine->inspect.emplace("kx-2", ktest::FakeEngine::running("c2"));
    // The container has to be found under its id as well as under its name.
    d.engine->inspect.emplace("c2", ktest::FakeEngine::running("c2"));
    ASSERT_EQ(d.mgr.ReattachRunningServers({"2"}), 1u);
    d.mgr.ReconcileWithEngine(Context::background());
    {
        // The lock lives in a block of its own because the next ReconcileWithEngine calls the
        // sender, which takes the same mutex; held any longer, it would block that call.
        std::lock_guard lk(mu);
        EXPECT_EQ(told, 1);
    }
    d.mgr.ReconcileWithEngine(Context::background());  // the next registration
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(told, 2);
    }
    // The bound sender refers to told and mu, which go out of scope before d does, so the followed
    // server is ended while they still exist.
    d.mgr.DestroyAll();
}

TEST(Manager, ContainerIPWithoutEngineIsEmpty) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    // Without an engine the address is an empty text and not an error, so callers must be ready
    // for it.
    EXPECT_EQ(m.ContainerIP(Context::background(), "1"), "");
}

TEST(Manager, StopAllCancelsStartsAndTakesNoNewOne) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    auto install = std::make_shared<ktest::FakeInstall>();
    install->hold = true;
    rt->installServices = install;
    std::vector<std::future<Status>> starts;
    for (const char* id : {"a", "b"}) {
        auto s = serverIn(m, id);
        // The auto-update setting is what leads the start into the install service, where the fake
        // can hold it.
        s->Apply({.autoUpdate = AutoUpdateSpec{true, "740", ""}});
        // The thread keeps its own pointer to the server, so the object lives as long as the start
        // does.
        starts.push_back(std::async(std::launch::async, [s] { return s->Start(Context::background()); }));
    }
    serverIn(m, "c");  // stops fine: no container
    // Both starts must be inside the install before StopAll runs. Otherwise it could come first,
    // and the starts would be refused at the door instead of being cancelled on the way.
    install->waitEntered(2);

    // The starts under way are cancelled and their power locks waited for,
    // so every server is stopped; none is left running behind the shutdown.
    auto r = m.StopAll(Context::background());
    ASSERT_TRUE(r) << r.error().text();
    // The cancelled starts come back as failures; get also waits for each thread to finish.
    for (auto& f : starts) EXPECT_FALSE(f.get());
    for (const auto& s : m.All()) EXPECT_EQ(s->State(), StateOffline) << s->ID();

    // From now on no start is taken.
    auto late = m.Get("a")->Start(Context::background());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "start abgelehnt: daemon wird beendet");
}

TEST(Manager, AddRefusesATakenIdAndGetOrAddIsOneStep) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    auto first = serverIn(m, "1");
    auto second = Server::NewServer("1", "other", "docker");
    auto added = m.Add(second);
    ASSERT_FALSE(added);
    // The error has a kind of its own, so a caller can tell a taken id from other failures without
    // reading the text.
    EXPECT_TRUE(added.error().is(Errc::exists));
    EXPECT_EQ(m.Get("1"), first);

    // Many threads asking for one new id get one and the same object.
    std::atomic<int> made{0};
    // The calls run at the same time, so a separate look-up and add would let two threads both
    // find the id free.
    std::vector<std::future<std::shared_ptr<Server>>> got;
    for (int i = 0; i < 8; ++i)
        got.push_back(std::async(std::launch::async, [&] {
            return m.GetOrAdd("7", [&] {
                // Counts the objects made, not only those registered; the counter is atomic in
                // case the function is called in several threads.
                ++made;
                return Server::NewServer("7", "gameserver-7", "docker");
            }).server;
        }));
    // A future gives its value only once, so the first is kept and the loop begins at 1.
    auto one = got[0].get();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), one);
    // Threads that come second do not even make an object that would then be thrown away.
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(m.Get("7"), one);
}

TEST(Manager, DestroyAllEndsServersAndEmptiesRegistry) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    // In the state starting there is still something to wait for, so WaitForReady does not simply
    // return.
    auto s = serverIn(m, "1", "starting");
    auto waited = std::async(std::launch::async, [s] { return s->WaitForReady(Context::background()); });
    m.DestroyAll();
    EXPECT_EQ(m.Count(), 0u);
    auto r = waited.get();
    ASSERT_FALSE(r);
    // A waiter is released with an error when its server is destroyed; without that, get above
    // would hang.
    EXPECT_EQ(r.error().text(), "event bus closed");
    // The test still holds the server, so the object outlives the registry, but its context has
    // ended.
    EXPECT_TRUE(s->Ctx().done());
}

TEST(Manager, EventSenderOnlyWhenBound) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    EXPECT_FALSE(m.services().events->Bound());
    // With no sender bound, an event counts as sent, so emitters need not ask first.
    EXPECT_TRUE(m.services().events->Send("gameserver", "crashed", {{"server_id", "1"}}));
    std::vector<std::string> sent;
    // Bound on the runtime after the manager was made, and still reached through the manager's
    // services.
    rt->events->Bind([&](const Context& ctx, const std::string& ns, const std::string& action, const nlohmann::json&) {
        EXPECT_FALSE(ctx.done());
        sent.push_back(ns + "/" + action);
        // Fails on purpose after noting the event, to show that the error reaches the caller.
        return Status(fail("offline"));
    });
    auto r = m.services().events->Send("gameserver", "crashed", {{"server_id", "1"}});
    EXPECT_FALSE(r);  // handed back; emitters ignore it
    EXPECT_EQ(sent, (std::vector<std::string>{"gameserver/crashed"}));
}

namespace {
// A store with two of the three operations.
struct PartialStore {
    // Has no base class: storeOf goes by the operations the type has, and the one for heartbeats
    // is left out here.
    std::vector<std::string> calls;
    Status UpdateServerStatus(const std::string& id, const std::string& st, std::optional<std::int64_t>) {
        calls.push_back(id + ":" + st);
        return ok();
    }
    Status DeleteServerState(const std::string& id) {
        // Noted before the failure, so the test sees both that the call arrived and that its error
        // came back.
        calls.push_back("del:" + id);
        return fail("gone");
    }
};
}  // namespace

TEST(Manager, StoreInterfacesFollowTheStoresOperations) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    EXPECT_EQ(m.services().store.updater, nullptr);
    auto store = std::make_shared<PartialStore>();
    rt->store = storeOf(store);
    ASSERT_NE(m.services().store.updater, nullptr);
    ASSERT_NE(m.services().store.cleaner, nullptr);
    // A missing operation gives a null pointer and not a stub, so users of the store must check
    // before they call.
    EXPECT_EQ(m.services().store.heartbeater, nullptr);
    EXPECT_TRUE(m.services().store.updater->UpdateServerStatus("1", "crashed", std::nullopt));
    EXPECT_FALSE(m.services().store.cleaner->DeleteServerState("1"));
    EXPECT_EQ(store->calls, (std::vector<std::string>{"1:crashed", "del:1"}));
}

TEST(Manager, InstallGuard) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    EXPECT_TRUE(m.BeginInstall("1"));
    // The first call holds the id until EndInstall, so two installs of one server cannot overlap.
    EXPECT_FALSE(m.BeginInstall("1"));
    EXPECT_TRUE(m.IsInstalling("1"));
    // The guard is kept per id; an install of server 1 does not hold up server 2.
    EXPECT_TRUE(m.BeginInstall("2"));
    m.EndInstall("1");
    EXPECT_FALSE(m.IsInstalling("1"));
    // After its end the id is free to be taken again.
    EXPECT_TRUE(m.BeginInstall("1"));
}
