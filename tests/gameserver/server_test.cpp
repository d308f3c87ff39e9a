/*
 * Exercises a Server from its console, state and settings up to starts held inside an update, and
 * a Manager that writes states through a SetupStore. Many cases need no container: they set states
 * directly and read the outcome from the status topic, the captured log or the store. Steps that
 * are not public are reached through ServerTestAccess. Work on other threads is met through
 * futures, condition variables or bounded polling. Fakes go into the Runtime before the server
 * work that needs them begins.
 */
#include "gameserver/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/log.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_spec.hpp"
#include "pkgspec/paket.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/fake_gameserver.hpp"
#include "server_access.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

// Collects the line logger's output for the test's lifetime.
struct LogCapture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    // Member initialisers run before the constructor body, so this saves the sinks in use before
    // they are replaced; the destructor puts them back.
    std::vector<std::shared_ptr<log::Sink>> before = log::sinks();
    LogCapture() { log::set_sinks({sink}); }
    ~LogCapture() { log::set_sinks(before); }
    // Searches all that was logged since construction or the last clear, so a test that expects a
    // line to be absent may have to clear the sink first.
    bool has(const std::string& s) const { return sink->text().find(s) != std::string::npos; }
};

// Has to be called before the state changes a test wants to see, since the queue receives only
// what is published after it subscribes.
std::shared_ptr<events::Queue> subscribe(Server& s, std::size_t cap = 16) {
    auto q = std::make_shared<events::Queue>(cap);
    s.Emitter().Subscribe("status", q);
    return q;
}

// Does not wait: it stops at the first empty pop. It suits changes made on the test's own thread,
// which are queued by the time SetState returns.
std::vector<std::string> drain(events::Queue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(events::ExtractData(*m));
    return out;
}

}  // namespace

TEST(Server, ConsoleOfTheContainerRun) {
    auto s = Server::NewServer("1", "gameserver-1", "docker");
    int closed = 0;
    // The stream has no real connection; its close callback only counts, so the test can see which
    // calls close something.
    auto a = std::make_shared<docker::ConsoleStream>(nullptr, nullptr, [&] { ++closed; });
    auto b = std::make_shared<docker::ConsoleStream>(nullptr, nullptr, [&] { ++closed; });
    s->SetConsole(a);
    s->SetConsole(b);  // replaces without closing
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(s->Console(), b);
    s->CloseConsole();
    // One close for two streams: only b, the current one, was closed. The replaced stream a
    // remains the business of whoever holds it.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(s->Console(), nullptr);
    s->CloseConsole();  // nothing there: only the log line
    EXPECT_EQ(closed, 1);
}

TEST(Server, DauerText) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    };
    // Values are cut, not rounded: 59.9 seconds reads as 59 and 90 seconds as 1 minute. From one
    // hour on there is one decimal, so 90 minutes gives 1.5. The unit stays plural even for one.
    for (const auto& c : std::vector<Case>{{0s, "0 Sekunden"},
                                           {59900ms, "59 Sekunden"},
                                           {60s, "1 Minuten"},
                                           {90s, "1 Minuten"},
                                           {59min + 59s, "59 Minuten"},
                                           {1h, "1.0 Stunden"},
                                           {90min, "1.5 Stunden"}})
        EXPECT_EQ(dauerText(c.d), c.want) << c.d.count();
}

TEST(Server, TextPredicates) {
    // Surrounding blanks and letter case are ignored, but the accepted words form a fixed set: "2"
    // is not true merely for being a nonzero number.
    for (auto [v, want] : std::vector<std::pair<const char*, bool>>{
             {" Yes ", true}, {"1", true}, {"ON", true}, {"true", true}, {"2", false}, {"", false}})
        EXPECT_EQ(istWindowsInstall(v), want) << v;
    // Here too blanks and case do not matter, while the word has to match as a whole: "win" is not
    // taken as short for "windows".
    for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{" Proton ", true},
                                                                    {"windows", true},
                                                                    {"WIN64", true},
                                                                    {"win32", true},
                                                                    {"linux", false},
                                                                    {"win", false},
                                                                    {"", false}})
        EXPECT_EQ(IsWindows(v), want) << v;
    // Besides empty ids and path characters, certain plain names such as "backups" are refused, so
    // that no server can take one of them as its id.
    for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"12", true},
                                                                    {"abc-1", true},
                                                                    {"", false},
                                                                    {"..", false},
                                                                    {"a/b", false},
                                                                    {".run", false},
                                                                    {"backups", false},
                                                                    {".passwd", false},
                                                                    {".steamcache", false}})
        EXPECT_EQ(CheckServerID(v).has_value(), want) << v;
}

TEST(Server, SetStatePublishesChangesOnly) {
    LogCapture logs;
    auto s = Server::NewServer("12", "gameserver-12", "docker");
    auto q = subscribe(*s);
    EXPECT_EQ(s->String(), "Server[12:gameserver-12:offline]");

    // A new server is already offline, so this is no change and must neither publish nor log.
    s->SetState("offline");
    EXPECT_TRUE(drain(*q).empty());
    EXPECT_FALSE(logs.has("State Change"));

    s->SetState("running");
    // Set so that the crash below has an id to clear.
    s->SetContainerID("c1");
    s->SetState("crashed");
    EXPECT_EQ(drain(*q), (std::vector<std::string>{"running", "crashed"}));
    EXPECT_TRUE(logs.has("🔄 [Server 12] State Change: running → crashed"));
    EXPECT_TRUE(logs.has("⚠️  [Server 12] Potentieller Crash erkannt (State: running → crashed)"));
    EXPECT_EQ(s->ContainerID(), "");

    // The crash line from above is still in the sink and would make the last check fail.
    logs.sink->clear();
    // Going through stopping marks the end as intended: the id is cleared as after a crash, but no
    // crash warning is logged.
    s->SetState("stopping");
    s->SetContainerID("c2");
    s->SetState("offline");
    EXPECT_EQ(s->ContainerID(), "");
    EXPECT_FALSE(logs.has("Potentieller Crash"));
}

TEST(Server, WaitForReady) {
    auto s = Server::NewServer("1", "n", "docker");
    auto bg = Context::background();

    // Starting and stopping keep it waiting; offline ends it.
    s->SetState("starting");
    auto waited = std::async(std::launch::async, [&] { return s->WaitForReady(bg); });
    ASSERT_TRUE(ktest::eventually([&] { return waited.wait_for(0s) == std::future_status::timeout; }, 1s));
    // The waiter subscribes on its own thread; publish once it is listening.
    ASSERT_TRUE(ktest::eventually(
        [&] {
            s->SetState("starting");
            // A second, different state is needed because setting "starting" again publishes
            // nothing; this one is a real change that the waiter has to see and ignore.
            s->SetState("stopping");
            return waited.wait_for(10ms) == std::future_status::timeout;
        },
        1s));
    // Whether the waiter meets this as a message or as the current state, it ends with the same
    // error.
    s->SetState("offline");
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "server went offline while waiting for ready");

    // A server that is already down ends the wait at once.
    for (const char* down : {"offline", "crashed"}) {
        // In the first round the server is offline already and nothing is published, so the wait
        // has to look at the state itself and not only at messages.
        s->SetState(down);
        auto d = s->WaitForReady(bg);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), fmt::format("server went {} while waiting for ready", down));
    }

    // The context ends the wait with its own error.
    s->SetState("starting");
    auto short_ctx = bg.with_timeout(30ms);
    auto t = s->WaitForReady(short_ctx);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(Errc::timeout));

    // Running: at once.
    s->SetState("running");
    // One millisecond is enough because the current state answers before any waiting.
    EXPECT_TRUE(s->WaitForReady(bg.with_timeout(1ms)));
}

TEST(Server, WaitForReadySeesRunningThatArrivesWhileItSetsUp) {
    // A "running" published right as the wait begins is never lost: either the
    // state already says so or the message is queued.
    for (int i = 0; i < 200; ++i) {
        // A fresh server for each round, since only the first move to running is a change. The
        // many rounds let the two threads interleave in different ways.
        auto s = Server::NewServer("1", "n", "docker");
        s->SetState("starting");
        std::thread setter([&] { s->SetState("running"); });
        // The limit turns a lost message into a failed assertion instead of a test that hangs.
        auto r = s->WaitForReady(Context::background().with_timeout(5s));
        // Joined before the assertion: ASSERT_TRUE returns from the test on failure, and
        // destroying a thread that is still joinable terminates the program.
        setter.join();
        ASSERT_TRUE(r) << "iteration " << i << ": " << r.error().text();
    }
}

TEST(Server, DestroyEndsWaitAndClosesBus) {
    auto s = Server::NewServer("1", "n", "docker");
    s->SetState("starting");
    auto waited = std::async(std::launch::async, [&] { return s->WaitForReady(Context::background()); });
    // Destroy only once the waiter is subscribed (else it would not be woken
    // by the close but by the closed-bus check; both must end it).
    std::this_thread::yield();
    s->Destroy();
    auto r = waited.get();
    ASSERT_FALSE(r);
    // Same text whether the waiter was woken by the close or found the bus already closed, so the
    // test does not depend on which thread is faster.
    EXPECT_EQ(r.error().text(), "event bus closed");
    EXPECT_TRUE(s->Ctx().done());
    // After the close: a new wait fails the same way instead of hanging.
    auto again = s->WaitForReady(Context::background().with_timeout(5s));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "event bus closed");
}

TEST(Server, ConsoleHistoryKeepsNewest) {
    ConsoleRingBuffer b(500);
    for (int i = 1; i <= 501; ++i) b.Push("line " + std::to_string(i));
    auto all = b.GetAll();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), "line 2");
    EXPECT_EQ(all.back(), "line 501");
    b.Push("later");
    // GetAll's result is unaffected by the push above, so a caller can keep it while the console
    // goes on writing.
    EXPECT_EQ(all.back(), "line 501");  // a copy
    b.Clear();
    EXPECT_EQ(b.Len(), 0u);
}

TEST(Server, ConsoleHistoryTakesOlderLinesBeforeItsOwn) {
    // A re-adopted game's log before the lines its console gave since; the
    // lines read both ways (the log's newest are the console's first) once.
    struct Case {
        const char* name;
        std::size_t max;
        std::vector<std::string> held, older, want;
    } cases[] = {
        {"empty history", 5, {}, {"a", "b"}, {"a", "b"}},
        {"no overlap", 5, {"c"}, {"a", "b"}, {"a", "b", "c"}},
        {"overlap", 5, {"b", "c", "d"}, {"a", "b", "c"}, {"a", "b", "c", "d"}},
        {"all read twice", 5, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        {"only the lines at the seam count", 5, {"x", "y"}, {"x", "x"}, {"x", "x", "y"}},
        {"within the bound, the newest", 3, {"d", "e"}, {"a", "b", "c"}, {"c", "d", "e"}},
        {"full already", 2, {"d", "e"}, {"a"}, {"d", "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRingBuffer b(c.max);
        for (const auto& l : c.held) b.Push(l);
        // The overlap is an end of the older lines that equals a beginning of the held ones. Older
        // a b c before held b c d share b c and give a b c d; x x before x y share a single x.
        // What is left goes in front only as far as there is room: with a bound of 3 and d e held,
        // just c fits.
        b.Prepend(c.older);
        EXPECT_EQ(b.GetAll(), c.want);
    }
}

TEST(Server, ThrottleWindow) {
    auto now = ConsoleThrottle::Clock::time_point(1h);
    // The clock is a function reading now by reference, so the test moves time by hand and needs
    // no sleeping.
    ConsoleThrottle t(200, 100ms, [&] { return now; });
    for (int i = 1; i <= 200; ++i) ASSERT_TRUE(t.Allow()) << i;
    now += 100ms;  // exactly the window's end still belongs to it
    EXPECT_FALSE(t.Allow());
    // Asking also sets the mark: the first call after a refusal says false and later ones true, so
    // a caller can print its warning once per window.
    EXPECT_FALSE(t.Warned());
    EXPECT_TRUE(t.Warned());
    EXPECT_TRUE(t.Warned());
    now += 1ns;  // past the end: a new window
    EXPECT_TRUE(t.Allow());
    // The new window has cleared the mark, so another flood would be announced again.
    EXPECT_FALSE(t.Warned());
}

TEST(Server, SettersAndFigures) {
    auto s = Server::NewServer("1", "n", "docker");
    s->Apply({.autoUpdate = AutoUpdateSpec{true, "740", "inst:1"}});
    // Empty texts in an update mean "leave as is": the app id and image set one line earlier
    // survive. The enabled flag has no such empty value and is taken over every time, as the false
    // below shows.
    s->Apply({.autoUpdate = AutoUpdateSpec{true, "", ""}});
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).steamAppID, "740");
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).installImage, "inst:1");
    s->Apply({.autoUpdate = AutoUpdateSpec{false, "90", ""}});
    EXPECT_FALSE(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).enabled);
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).steamAppID, "90");
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).installImage, "inst:1");

    // Bytes become whole MiB by cutting: 1572864 is 1.5 MiB and reads as 1, and five bytes over 3
    // MiB still read as 3.
    s->UpdateResourceStats(1572864, 3 * 1048576 + 5, 12.5);
    auto f = s->ResourceStats();
    EXPECT_EQ(f.MemoryMiB, 1);
    EXPECT_EQ(f.MemoryLimitMiB, 3);
    EXPECT_DOUBLE_EQ(f.CPUPercent, 12.5);

    s->Apply({.systemUser = "gs1"});
    EXPECT_EQ(s->Setup()->systemUser.value_or(""), "gs1");
    s->Apply({.vserverPath = "/data/1"});
    EXPECT_EQ(s->Setup()->vserverPath.value_or(""), "/data/1");

    EXPECT_FALSE(s->SendCommand("say hi"));
    EXPECT_EQ(s->SendCommand("x").error().text(), "server is not running");
    s->SetState("running");
    // Between the refusal and this success only the state has changed.
    EXPECT_TRUE(s->SendCommand("say hi"));
}

// A server whose start holds its power lock inside the automatic update.
struct HeldStart {
    // Declared before the manager, which is built from it; members are destroyed in reverse order,
    // so the runtime outlives the manager's use of it.
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    std::shared_ptr<ktest::FakeInstall> install = std::make_shared<ktest::FakeInstall>();
    std::shared_ptr<Server> s;
    std::future<Status> start;

    HeldStart() {
        rt->installServices = install;
        s = mgr.NewServer("7", "gameserver-7", "docker");
        s->Apply({.autoUpdate = AutoUpdateSpec{true, "740", ""}});
        // Set before the start is launched; otherwise the update could run through before anyone
        // holds it.
        install->hold = true;
        start = std::async(std::launch::async, [this] { return s->Start(Context::background()); });
        // Once this returns, the start is inside the update and holds the power lock, so tests
        // need no sleep to reach that point.
        install->waitEntered(1);
    }
    ~HeldStart() {
        // Release comes first, since waiting for a start that is still held would not end. The
        // valid check covers tests that have already taken the result with get, after which the
        // future must not be waited on.
        install->release();
        if (start.valid()) start.wait();
    }
};

TEST(Server, PowerLockRefusesASecondStartAndAStopCancelsTheStartInsteadOfWaiting) {
    HeldStart h;
    // Comes back at once with a refusal instead of queueing behind the held start. The text names
    // the holder and how long it has been running.
    auto start2 = h.s->Start(Context::background());
    ASSERT_FALSE(start2);
    EXPECT_EQ(start2.error().text(), "start abgelehnt: Start laeuft bereits seit 0 Sekunden");
    // A stop is not refused for the start's lock, nor does it wait for the
    // start to finish: it cancels the start, takes the lock once the start
    // gave it back, and stops.
    EXPECT_TRUE(h.s->Stop(Context::background()));
    auto r = h.start.get();
    ASSERT_FALSE(r);
    // The update is still on hold, so the fake returns its context's error. The start ends with
    // it, whereas an ordinary update failure would let the start go on.
    EXPECT_TRUE(r.error().is(Errc::cancelled)) << r.error().text();
    EXPECT_EQ(h.s->State(), "offline");
    // Still one, so the refused second start did not reach the update.
    EXPECT_EQ(h.install->entered, 1);
    // The lock is free again.
    EXPECT_TRUE(h.s->Stop(Context::background()));
}

TEST(Server, AutoUpdateRequestAndReport) {
    LogCapture logs;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    auto install = std::make_shared<ktest::FakeInstall>();
    rt->installServices = install;
    std::vector<nlohmann::json> events;
    std::mutex evMu;
    // Records each published event as namespace, action and payload, so the checks can look at
    // what a subscriber would receive.
    rt->events->Bind([&](const Context&, const std::string& ns, const std::string& action, const nlohmann::json& p) {
        std::lock_guard lk(evMu);
        events.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
        return ok();
    });

    // Off, no app id, no manager: nothing is called.
    auto lone = Server::NewServer("9", "n", "docker");
    // Made without a manager, so it has no installation services to reach, even though its
    // settings ask for an update.
    lone->Apply({.autoUpdate = AutoUpdateSpec{true, "740", ""}});
    ServerTestAccess::runAutoUpdate(*lone, Context::background());
    auto s = mgr.NewServer("9", "n", "docker");
    // The values are awkward on purpose: a number where text is expected, a flag with blanks and
    // capitals, and a variable that does not concern the update.
    s->Apply({.guildID = "g1",
              .envVariables = nlohmann::json{
                  {"STEAM_USER", "u"}, {"STEAM_AUTH", 123}, {"WINDOWS_INSTALL", " Yes "}, {"OTHER", "x"}}});
    ServerTestAccess::runAutoUpdate(*s, Context::background());
    // Switched on but without an app id, which also has to be skipped quietly.
    s->Apply({.autoUpdate = AutoUpdateSpec{true, "", ""}});
    ServerTestAccess::runAutoUpdate(*s, Context::background());
    EXPECT_EQ(install->entered, 0);

    s->Apply({.autoUpdate = AutoUpdateSpec{true, "740", "inst:2"}});
    install->lines = {"Downloading"};
    install->result = fail("boom");
    ServerTestAccess::runAutoUpdate(*s, Context::background());
    ASSERT_EQ(install->requests.size(), 1u);
    const auto& req = install->requests[0];
    EXPECT_EQ(req.target_dir, "");  // no package: the update's default folder
    EXPECT_EQ(req.server_id, "9");
    EXPECT_EQ(req.guild_id, "g1");
    EXPECT_EQ(req.steam_app_id, "740");
    // Read from WINDOWS_INSTALL, whose " Yes " counts as true.
    EXPECT_TRUE(req.windows);
    EXPECT_TRUE(req.validate);
    EXPECT_EQ(req.image, "inst:2");
    // Only the STEAM_ variables are handed on, and the number 123 arrives as text. OTHER and
    // WINDOWS_INSTALL stay out.
    EXPECT_EQ(req.env, (std::map<std::string, std::string>{{"STEAM_AUTH", "123"}, {"STEAM_USER", "u"}}));
    // One event for the line the update printed and one for its failure; the failure is reported
    // to the player's view as well as to the log.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["payload"], (nlohmann::json{{"server_id", "9"}, {"line", "Downloading"}, {"kind", "update"}}));
    EXPECT_EQ(events[1]["ns"], "install");
    EXPECT_EQ(events[1]["action"], "output");
    EXPECT_EQ(events[1]["payload"]["line"],
              "⚠️ Auto-Update fehlgeschlagen: boom – Server startet mit den vorhandenen Dateien");
    EXPECT_TRUE(logs.has("⚠️  [Server 9] Auto-Update fehlgeschlagen (Start läuft weiter): boom"));

    // With a game package the update goes into the game folder.
    auto pkg = std::make_shared<pkgspec::Paket>();
    // An empty package will do, since its presence alone decides the target folder. The update
    // settings from before stay in force because Apply changes only what it is given.
    s->Apply({.paket = pkg});
    install->result = ok();
    ServerTestAccess::runAutoUpdate(*s, Context::background());
    ASSERT_EQ(install->requests.size(), 2u);
    EXPECT_EQ(install->requests[1].target_dir, "/mnt/server/game");
    EXPECT_TRUE(logs.has("✅ [Server 9] Auto-Update abgeschlossen"));
}

TEST(Server, AutoUpdateWithoutServicesIsSkippedNotReportedDone) {
    LogCapture logs;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    // The runtime has no installation services here, so the update cannot run; the log must say so
    // and must not claim success.
    Manager mgr{rt};
    auto s = mgr.NewServer("9", "n", "docker");
    s->Apply({.autoUpdate = AutoUpdateSpec{true, "740", ""}});
    ServerTestAccess::runAutoUpdate(*s, Context::background());
    EXPECT_FALSE(logs.has("Auto-Update abgeschlossen"));
    EXPECT_TRUE(logs.has("Auto-Update nicht verfügbar"));
}

TEST(Server, TasksAreJoinedWhenTheServerGoes) {
    std::atomic<bool> ended{false};
    {
        auto s = Server::NewServer("1", "n", "docker");
        Server* raw = s.get();
        // The task takes a raw pointer: a shared one would keep the server alive, and leaving the
        // scope would not destroy it.
        s->Go([raw, &ended] {
            // Sleeps on the server's own context, so the end of the server wakes it long before
            // the hour is over.
            raw->Ctx().sleep_for(1h);
            ended = true;
        });
    }
    // True right after the scope only because the server waits for its tasks before it is gone;
    // without that join the task would also be using a dead object.
    EXPECT_TRUE(ended);
}

TEST(Server, ATaskThatThrowsEndsAloneAndIsLogged) {
    LogCapture logs;
    auto s = Server::NewServer("1", "n", "docker");
    std::atomic<bool> after{false};
    s->Go([] { throw std::runtime_error("kaputt"); });
    // Not derived from std::exception, so it needs a catch-all of its own and is logged without a
    // reason.
    s->Go([] { throw 7; });
    s->Go([&] { after = true; });
    // An exception leaving a thread's function would end the whole process; reaching this point
    // shows that the others were contained.
    ASSERT_TRUE(ktest::eventually([&] { return after.load(); }, 5s));
    ASSERT_TRUE(ktest::eventually([&] { return logs.has("Task abgebrochen durch unbekannte Ausnahme"); }, 5s));
    // The tasks run side by side: each line is waited for on its own.
    EXPECT_TRUE(ktest::eventually([&] { return logs.has("❌ [Server 1] Task abgebrochen durch Ausnahme: kaputt"); }, 5s));
}

namespace {

// Start settings in memory whose status writes fail while the store is "full".
class FillingSetups final : public SetupStore {
public:
    Status SaveSetup(const std::string&, const std::string&) override { return ok(); }
    Status SetSetupStatus(const std::string& id, std::string_view status) override {
        std::lock_guard lk(mu);
        // Returns before the assignment, so a failed write leaves the earlier status in place, as
        // with a real store.
        if (full) return fail("database or disk is full", Errc::io);
        statuses[id] = std::string(status);
        return ok();
    }
    Result<std::optional<StoredSetup>> GetSetup(const std::string&) override { return std::optional<StoredSetup>(); }
    Result<std::vector<StoredSetup>> AllSetups() override { return std::vector<StoredSetup>{}; }
    Status DeleteSetup(const std::string&) override { return ok(); }

    std::mutex mu;  // guards full and statuses
    bool full = false;
    std::map<std::string, std::string> statuses;
};

}  // namespace

// A state the store did not take is kept and written once the store takes
// writes again (with the next state of any server), the newest per server;
// a later state of the same server that lands supersedes it.
TEST(ServerStates, StatesTheStoreDidNotTakeAreWrittenAgain) {
    auto setups = std::make_shared<FillingSetups>();
    auto rt = std::make_shared<Runtime>();
    // The store has to be in the runtime before the servers change state, since their states are
    // written through it.
    rt->store.setups = setups;
    Manager mgr(rt);
    auto a = mgr.NewServer("a", "A", "t");
    auto b = mgr.NewServer("b", "B", "t");
    auto c = mgr.NewServer("c", "C", "t");
    a->SetState(StateRunning);
    c->SetState(StateRunning);
    {
        std::lock_guard lk(setups->mu);
        setups->full = true;
    }
    // Both of a's writes fail; only the newer one, offline, may be written later.
    a->SetState(StateStopping);
    a->SetState(StateOffline);
    c->SetState(StateStopping);
    {
        std::lock_guard lk(setups->mu);
        // Still the last state that landed before the store filled up.
        EXPECT_EQ(setups->statuses["a"], "running");
        setups->full = false;
    }
    c->SetState(StateOffline);  // lands, and supersedes c's kept "stopping"
    b->SetState(StateRunning);
    // Declared last and so released first, before the servers and the manager are torn down, which
    // keeps the store free for anything they write then.
    std::lock_guard lk(setups->mu);
    // Server a has not changed state since the store opened again, so this value can only come
    // from the repeated write.
    EXPECT_EQ(setups->statuses["a"], "offline");
    EXPECT_EQ(setups->statuses["b"], "running");
    // Had the kept "stopping" not been dropped when offline landed, repeating it would have put an
    // outdated state over the newer one.
    EXPECT_EQ(setups->statuses["c"], "offline");
}
