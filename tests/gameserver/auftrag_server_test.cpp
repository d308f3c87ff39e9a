/*
 * Exercises two sides of starting a game server: the listener that reads newline-terminated JSON
 * messages from an agent's unix socket, and the deposit of a job file in the server's run folder.
 * For the listener, a fake init binds the socket in a temporary folder and writes messages. Their
 * effects are read back from three places: the events the manager sends, the server's status queue
 * and the captured log. The listener runs beside the test, so a test must wait for an event or a
 * counter before it checks results. The deposit tests call the functions directly and inspect the
 * return value, the files written and, on an XFS loop mount, the project ids.
 */
#include "gameserver/auftrag_server.hpp"
#include "support/runtime_setup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "pkgspec/paket.hpp"
#include "protocol/job.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/loop_mount.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Swaps the global log sinks for a capturing one for the length of a scope. A test that checks log
// text must create it before the listener starts, or the first lines go to the old sinks.
struct LogCapture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    // Default member initialisers run before the constructor body, so this holds the sinks in
    // place before the swap. The destructor puts exactly those back.
    std::vector<std::shared_ptr<log::Sink>> before = log::sinks();
    LogCapture() { log::set_sinks({sink}); }
    ~LogCapture() { log::set_sinks(before); }
    bool has(const std::string& s) const { return sink->text().find(s) != std::string::npos; }
};

// The events a manager sends, recorded.
struct Gesendet {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> events;

    // The handler captures this object's address, so the object must stay alive for as long as the
    // manager can still send events.
    void bind(Manager& m) {
        m.services().events->Bind([this](const Context&, const std::string& ns, const std::string& action,
                                         const nlohmann::json& payload) {
            {
                // The lock covers the append alone and is released before the notify, so a woken
                // waiter does not run straight into a held mutex.
                std::lock_guard l(mu);
                events.emplace_back(ns, action, payload);
            }
            cv.notify_all();
            return ok();
        });
    }
    // Waits until at least n events have arrived, and returns false after ten seconds. More than n
    // also counts as success, so tests that need an exact number compare the size of payloads()
    // afterwards.
    bool waitFor(std::size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 10s, [&] { return events.size() >= n; });
    }
    // Copies the payloads under the lock, so it can be called repeatedly while events still
    // arrive. As a side effect it checks the namespace and action of each recorded event.
    std::vector<nlohmann::json> payloads() {
        std::lock_guard l(mu);
        std::vector<nlohmann::json> out;
        for (auto& [ns, action, p] : events) {
            EXPECT_EQ(ns, "gameserver");
            EXPECT_EQ(action, "readiness");
            out.push_back(p);
        }
        return out;
    }
};

// kx-init's side of the agent socket.
class FakeInit {
public:
    // Binding creates the socket file, and listening right after it means a client can connect
    // before accept() is called, because the kernel queues up to the backlog. The address is
    // zeroed first and the copy stops one byte short, so the path stays terminated.
    explicit FakeInit(const fs::path& pfad) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, pfad.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    // Closing the descriptors does not remove the socket file from the folder. The stale socket
    // test relies on that leftover.
    ~FakeInit() {
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    // Blocks until a client connects. send() and hangUp() work on the newest connection, so one
    // must have been accepted before either is called.
    void accept() { conns_.push_back(::accept(fd_, nullptr, nullptr)); }
    // Connections waiting that nobody accepted yet.
    int pending() {
        int n = 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        // With the socket non-blocking, accept returns -1 once the queue is empty, which ends the
        // loop instead of hanging the test. Connections found here join conns_ and are closed by
        // the destructor; blocking mode is restored afterwards for accept().
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) conns_.push_back(c);
        ::fcntl(fd_, F_SETFL, 0);
        return n;
    }
    void send(const std::string& line) {
        std::string data = line + "\n";
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
        // otherwise end the whole test process. A failed ASSERT leaves this helper alone, so the
        // calling test carries on.
        ASSERT_EQ(::send(conns_.back(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    void hangUp() {
        ::close(conns_.back());
        conns_.pop_back();
    }

private:
    int fd_ = -1;
    std::vector<int> conns_;
};

// Polls a condition every 5 ms for up to ten seconds. The check after the loop catches a condition
// that became true during the last sleep.
bool eventually(const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Empties the queue while reading it, so a second call returns just the changes published since
// the first.
std::vector<std::string> status(events::Queue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(events::ExtractData(*m));
    return out;
}

// A server in the given state whose agent listener hears a fake init in a
// folder of its own: what the listener sends lands in gesendet, the server's
// state changes in statuses.
struct Listening {
    // Members are initialised in the order they are declared below, not in the order written here.
    // The folder therefore exists before init binds its socket in it, and the socket is listening
    // before the listener is started.
    Listening(const std::string& id, const std::string& state, AgentOptions opts = {}) : init(tmp / "agent.sock") {
        gesendet.bind(m);
        s = m.NewServer(id, "gameserver-" + id, "docker");
        s->SetContainerID("c1");
        // The starting state is set before the subscription, so statuses holds the changes the
        // listener causes and not this setup step.
        s->SetState(state);
        s->Emitter().Subscribe("status", statuses);
        // The task gets a plain pointer. A shared_ptr captured here would let the server's own
        // task keep the server alive.
        Server* sp = s.get();
        s->Go([sp, dir = tmp.path(), id, opts] { hoereAufDenAgenten(*sp, dir, id, opts); });
        // Waits for the listener's connection, so a test can send as soon as the constructor
        // returns.
        init.accept();
    }
    ktest::TempDir tmp;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    Gesendet gesendet;
    std::shared_ptr<events::Queue> statuses = std::make_shared<events::Queue>(16);
    std::shared_ptr<Server> s;
    FakeInit init;  // last: hangs up before the listener is joined
};

TEST(AgentListener, ReadyTurnsRunningOnceAndStagesArePassedOn) {
    LogCapture logs;
    Listening l("7", "starting");
    auto& s = l.s;
    auto& q = l.statuses;
    auto& init = l.init;
    auto& gesendet = l.gesendet;
    init.send(R"({"type":"progress","error":"lädt Welt","payload":{"pct":40}})");
    init.send(R"({"type":"progress"})");
    // The foreign server_id tests that a payload cannot speak for another server: 99 goes in and 7
    // must come out.
    init.send(R"({"type":"ready","payload":{"stage":"boot","server_id":"99"}})");
    // A stage that is a number is passed on unchanged in the event, while the log line shows an
    // empty stage name.
    init.send(R"({"type":"ready","payload":{"stage":7}})");
    init.send(R"({"type":"started"})");
    init.send("not json");
    init.send(R"({"type":"exited","payload":{"exit_code":3}})");
    init.send(R"({"type":"failed","error":"kaputt"})");
    init.send(R"({"type":"whatever"})");
    // Nine messages yield five events: two progress, two ready and one failed. The started and
    // exited messages are logged without an event, and the line that is not JSON and the unknown
    // type send none and do not end the connection.
    ASSERT_TRUE(gesendet.waitFor(5));

    EXPECT_EQ(s->State(), "running");
    EXPECT_EQ(status(*q), std::vector<std::string>{"running"});  // one transition for two ready messages

    auto p = gesendet.payloads();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], (nlohmann::json{{"pct", 40}, {"server_id", "7"}, {"hinweis", "lädt Welt"}}));
    EXPECT_EQ(p[1], (nlohmann::json{{"server_id", "7"}}));
    EXPECT_EQ(p[2], (nlohmann::json{{"stage", "boot"}, {"server_id", "7"}}));  // the listener's own id wins
    EXPECT_EQ(p[3]["stage"], 7);
    EXPECT_EQ(p[4], (nlohmann::json{{"server_id", "7"}, {"hinweis", "kaputt"}}));

    EXPECT_TRUE(logs.has("👂 [Server 7] Am Agenten — Bereitschaftsstufen kommen jetzt an"));
    EXPECT_TRUE(logs.has("⏳ [Server 7] Agent: lädt Welt"));
    EXPECT_TRUE(logs.has("✅ [Server 7] Agent: bereit — Stufe \"boot\""));
    EXPECT_TRUE(logs.has("✅ [Server 7] Agent: bereit — Stufe \"\""));
    EXPECT_TRUE(logs.has("▶️  [Server 7] Agent: Prozess läuft"));
    EXPECT_TRUE(logs.has("🛑 [Server 7] Agent: Prozess beendet (3)"));
    EXPECT_TRUE(logs.has("❌ [Server 7] Agent meldet Fehlschlag: kaputt"));

    // The init closing its socket ends the listener.
    const auto vorher = agentListenerZaehler();
    // The counters are shared by all listeners in the process, so the test compares with a
    // snapshot taken while this listener still runs, rather than with zero.
    init.hangUp();
    EXPECT_TRUE(eventually([&] { return agentListenerZaehler().laufend < vorher.laufend; }));
}

TEST(AgentListener, ReadyWhileRunningChangesNothing) {
    Listening l("8", "running");
    auto& s = l.s;
    auto& q = l.statuses;
    auto& init = l.init;
    auto& gesendet = l.gesendet;
    // The stage is still forwarded as an event, although the server is already running and no
    // status change is published.
    init.send(R"({"type":"ready","payload":{"stage":"late"}})");
    ASSERT_TRUE(gesendet.waitFor(1));
    EXPECT_TRUE(status(*q).empty());
    EXPECT_EQ(s->State(), "running");
}

// An init that floods: beyond the rate its progress messages are neither
// logged nor sent, only counted and said; its state messages go out all the
// same; every text is cut, with the cut said.
TEST(AgentListener, FloodIsCountedAndTextsAreCut) {
    LogCapture logs;
    AgentOptions opts;
    // Three progress messages pass per window, and an hour-long window cannot refill during the
    // test, so the number of drops is exact. Texts are cut at 64 bytes.
    opts.meldungen = {.proFenster = 3, .fenster = 1h, .maxBytes = 64};
    Listening l("9", "starting", opts);
    auto& s = l.s;
    auto& init = l.init;
    auto& gesendet = l.gesendet;

    // The x takes one byte and each umlaut two, so 64 bytes hold the x, 31 whole umlauts and half
    // of another. The cut must fall back to 63 bytes to keep the text valid UTF-8, which is why
    // the expected text takes 62 bytes after the x.
    std::string umlaute = "x";  // the 64th byte falls inside an "ä"
    for (int i = 0; i < 100; ++i) umlaute += "ä";
    // The list of fifty ones dumps to 101 characters, above the limit of 64, so it is replaced by
    // a string with the first 64 characters of its dump and the cut mark. The small number beside
    // it stays a number.
    nlohmann::json gross{{"type", "progress"},
                         {"error", umlaute},
                         {"payload", {{"liste", std::vector<int>(50, 1)}, {"pct", 5}}}};
    // With the loop below the payload has 41 keys. Its one-letter text is far under the byte
    // limit, yet it gets the cut mark too, because that is where the removed keys are made known.
    nlohmann::json viele{{"type", "progress"}, {"error", "e"}, {"payload", {{"stage", "s"}}}};
    for (int i = 0; i < 40; ++i) viele["payload"]["k" + std::to_string(i)] = i;
    init.send(gross.dump());
    init.send(viele.dump());
    init.send(R"({"type":"exited","payload":{"exit_code":1}})");
    // The third and last progress message of the window. It passes although an exited message came
    // before it, which shows that exited uses up none of the three places.
    init.send(R"({"type":"progress","error":"noch da"})");
    for (int i = 0; i < 8; ++i) init.send(R"({"type":"progress","error":"weg"})");
    // The eight drops are reported before this stage: the count becomes event 3 and the stage
    // event 4.
    init.send(R"({"type":"ready","payload":{"stage":"boot"}})");
    init.send(R"({"type":"failed","error":"kommt an"})");
    init.send(R"({"type":"progress","error":"auch weg"})");
    ASSERT_TRUE(gesendet.waitFor(6));
    // The last progress message is dropped with nothing after it to bring out its count, and the
    // window will not end in time. Closing the connection makes the listener report it as the
    // seventh event.
    init.hangUp();
    ASSERT_TRUE(gesendet.waitFor(7));
    EXPECT_EQ(s->State(), "running");

    const std::string cut = "x" + std::string(umlaute.substr(1, 62)) + " … [gekürzt]";
    auto p = gesendet.payloads();
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0]["hinweis"], cut);
    EXPECT_EQ(p[0]["liste"], std::string(nlohmann::json(std::vector<int>(50, 1)).dump(), 0, 64) + " … [gekürzt]");
    EXPECT_EQ(p[0]["pct"], 5);
    // Too many keys: only those the daemon reads stay.
    EXPECT_EQ(p[1], (nlohmann::json{{"stage", "s"}, {"server_id", "9"}, {"hinweis", "e … [gekürzt]"}}));
    EXPECT_EQ(p[2], (nlohmann::json{{"server_id", "9"}, {"hinweis", "noch da"}}));
    EXPECT_EQ(p[3], (nlohmann::json{{"server_id", "9"},
                                    {"hinweis", "[KorvDaemon] 8 Agent-Meldungen verworfen — zu viele pro Sekunde"}}));
    EXPECT_EQ(p[4], (nlohmann::json{{"stage", "boot"}, {"server_id", "9"}}));
    EXPECT_EQ(p[5], (nlohmann::json{{"server_id", "9"}, {"hinweis", "kommt an"}}));
    EXPECT_EQ(p[6]["hinweis"], "[KorvDaemon] 1 Agent-Meldungen verworfen — zu viele pro Sekunde");

    // The line break in the expected text proves that the log line ends at the cut mark and that
    // nothing of the long text follows it.
    EXPECT_TRUE(logs.has("⏳ [Server 9] Agent: " + cut + "\n"));
    EXPECT_TRUE(logs.has("🛑 [Server 9] Agent: Prozess beendet (1)"));
    EXPECT_TRUE(logs.has("❌ [Server 9] Agent meldet Fehlschlag: kommt an"));
    EXPECT_TRUE(logs.has("⚠️  [Server 9] Agent: 8 Meldungen verworfen (mehr als 3 je 1h0m0s)"));
    EXPECT_TRUE(logs.has("⚠️  [Server 9] Agent: 1 Meldungen verworfen (mehr als 3 je 1h0m0s)"));
    EXPECT_FALSE(logs.has("weg"));
}

// Floods of progress between the stages and before the failure (20 pass in
// a window that outlasts the test): every stage and the failure reach the
// dashboard, in order, each after the count of what was dropped before it;
// a flood of states only waits for its turn (here two per 20 ms).
TEST(AgentListener, StatesPassEveryFlood) {
    LogCapture logs;
    AgentOptions opts;
    // Only the window is changed, so the number of messages allowed per window keeps its default,
    // which is compared further down.
    opts.meldungen.fenster = 1h;
    opts.zustaendeProFenster = 2;
    opts.zustandsFenster = 20ms;
    Listening l("10", "starting", opts);
    auto& s = l.s;
    auto& init = l.init;
    auto& gesendet = l.gesendet;

    // Ten stages and the failure each follow 200 progress messages, 2200 in all. With 20 passing,
    // 2180 must turn up in the counts.
    constexpr int kStufen = 10, kJe = 200;
    std::vector<std::string> wantStates;
    for (int i = 0; i < kStufen; ++i) {
        for (int k = 0; k < kJe; ++k) init.send(R"({"type":"progress","error":"lädt"})");
        init.send(fmt::format(R"({{"type":"ready","payload":{{"stage":"s{}"}}}})", i));
        wantStates.push_back(fmt::format("s{}", i));
    }
    for (int k = 0; k < kJe; ++k) init.send(R"({"type":"progress","error":"lädt"})");
    init.send(R"({"type":"failed","error":"Welt kaputt"})");
    wantStates.push_back("failed: Welt kaputt");
    const auto vorher = agentListenerZaehler();
    init.hangUp();
    // Data written before the close can still be read by the peer, so the failure has to arrive
    // after the hang-up. Looking at the last payload avoids fixing how many count events are sent
    // in between.
    ASSERT_TRUE(eventually([&] {
        auto p = gesendet.payloads();
        return !p.empty() && p.back().value("hinweis", "") == "Welt kaputt";
    }));
    EXPECT_TRUE(eventually([&] { return agentListenerZaehler().laufend < vorher.laufend; }));

    std::vector<std::string> states;
    std::int64_t passed = 0, dropped = 0;
    // Remembers whether the previous payload was a drop count. Even the first stage needs one
    // before it, since the first 200 messages already exceed the allowance of 20.
    bool countBeforeState = false;
    for (const auto& p : gesendet.payloads()) {
        const std::string hinweis = p.value("hinweis", "");
        if (p.contains("stage") || hinweis == "Welt kaputt") {
            states.push_back(p.contains("stage") ? p["stage"].get<std::string>() : "failed: " + hinweis);
            EXPECT_TRUE(countBeforeState) << states.back() << ": the drops before it are said first";
        } else if (hinweis.starts_with("[KorvDaemon] ")) {
            // The prefix is 13 characters long, and stoll stops at the space after the digits, so
            // this yields the bare number of drops.
            dropped += std::stoll(hinweis.substr(13));
        } else {
            EXPECT_EQ(hinweis, "lädt");
            ++passed;
        }
        countBeforeState = hinweis.starts_with("[KorvDaemon] ");
    }
    EXPECT_EQ(states, wantStates);
    EXPECT_EQ(passed + dropped, (kStufen + 1) * kJe) << "every progress line is sent or counted";
    EXPECT_EQ(passed, opts.meldungen.proFenster);
    EXPECT_EQ(s->State(), "running");
    EXPECT_TRUE(logs.has("❌ [Server 10] Agent meldet Fehlschlag: Welt kaputt"));
    EXPECT_TRUE(logs.has("✅ [Server 10] Agent: bereit — Stufe \"s9\""));
}

TEST(AgentListener, RestartsLeaveOneListener) {
    ktest::TempDir tmp;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    Gesendet gesendet;
    gesendet.bind(m);
    auto s = m.NewServer("9", "gameserver-9", "docker");
    s->SetContainerID("c1");
    s->SetState("starting");
    Server* sp = s.get();

    // Ten starts whose listeners all wait for a socket that is not there yet.
    const auto vorher = agentListenerZaehler();
    for (int i = 0; i < 10; ++i) s->Go([sp, dir = tmp.path()] { hoereAufDenAgenten(*sp, dir, "9"); });
    ASSERT_TRUE(eventually([&] {
        auto z = agentListenerZaehler();
        // Both conditions are needed. One running listener is already true after the first start,
        // so the count of starts shows that all ten ran and that nine of them have ended again.
        return z.gestartet == vorher.gestartet + 10 && z.laufend == vorher.laufend + 1;
    }));

    // The socket appears only now, so the surviving listener has to find it by waiting. The object
    // is declared after the manager and server, so it hangs up before they are destroyed.
    FakeInit init(tmp / "agent.sock");
    init.accept();
    init.send(R"({"type":"ready","payload":{"stage":"up"}})");
    ASSERT_TRUE(gesendet.waitFor(1));
    // Checked after the ready event has arrived. A second listener would show up here as a queued
    // connection, or below as a duplicate event.
    EXPECT_EQ(init.pending(), 0);  // nobody else connected
    EXPECT_EQ(gesendet.payloads().size(), 1u);
    EXPECT_EQ(s->State(), "running");
}

TEST(AgentListener, DestroyEndsAWaitingListener) {
    LogCapture logs;
    ktest::TempDir tmp;
    auto s = Server::NewServer("10", "gameserver-10", "docker");
    Server* sp = s.get();
    const auto vorher = agentListenerZaehler();
    s->Go([sp, dir = tmp.path()] { hoereAufDenAgenten(*sp, dir, "10"); });
    ASSERT_TRUE(eventually([&] { return agentListenerZaehler().laufend == vorher.laufend + 1; }));
    // Ending the server must wake a listener that is still waiting for its socket. The log check
    // below separates this from a wait that ran out: being stopped is not reported as a missing
    // socket.
    s->Destroy();
    EXPECT_TRUE(eventually([&] { return agentListenerZaehler().laufend == vorher.laufend; }));
    EXPECT_FALSE(logs.has("Agent-Socket kam nicht"));
}

TEST(AgentListener, SocketThatNeverComes) {
    ktest::TempDir tmp;
    Context ctx = Context::background();
    AgentOptions kurz{1ms, 20ms};
    EXPECT_FALSE(warteAufSocket(ctx, tmp / "agent.sock", kurz));
    // An empty ordinary file is enough, so the wait checks that the path exists and not that
    // anything answers there. A leftover file therefore passes this step, and connecting has to
    // deal with it.
    tmp.write("agent.sock", "");
    EXPECT_TRUE(warteAufSocket(ctx, tmp / "agent.sock", kurz));
}

TEST(AgentListener, StaleSocketIsRefusedWithinTheSocketWaitAndEndsTheListener) {
    LogCapture logs;
    ktest::TempDir tmp;
    auto s = Server::NewServer("11", "gameserver-11", "docker");
    { FakeInit weg(tmp / "agent.sock"); }  // a socket file with nobody behind it
    // Runs in the test's own thread, so returning at all proves that the listener gives up. The
    // file exists and the wait for it succeeds, but each connect is refused until the 200 ms are
    // over.
    hoereAufDenAgenten(*s, tmp.path(), "11", AgentOptions{1ms, 200ms});
    EXPECT_TRUE(logs.has("⚠️  [Server 11] Agent nicht erreichbar: Agent-Socket "));
}

// The init binds its socket and listens a moment later: a connect between the
// two is refused, and the listener tries again instead of giving up.
TEST(AgentListener, ASocketThatListensLateIsStillHeard) {
    LogCapture logs;
    ktest::TempDir tmp;
    auto s = Server::NewServer("12", "gameserver-12", "docker");
    const fs::path pfad = tmp / "agent.sock";
    // Built by hand because FakeInit binds and listens in one go, and this test needs the gap
    // between the two.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, pfad.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
    Server* sp = s.get();
    const auto vorher = agentListenerZaehler();
    // The 600 second limit is far longer than the test, so the listener cannot give up during the
    // refused attempts.
    s->Go([sp, dir = tmp.path()] { hoereAufDenAgenten(*sp, dir, "12", AgentOptions{1ms, 600s}); });
    ASSERT_TRUE(eventually([&] { return agentListenerZaehler().laufend == vorher.laufend + 1; }));
    std::this_thread::sleep_for(50ms);  // refused connects happen meanwhile
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    // Blocks until one of the listener's repeated attempts succeeds, now that the socket accepts
    // connections.
    UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return logs.has("👂 [Server 12] Am Agenten"); }));
    EXPECT_FALSE(logs.has("Agent nicht erreichbar"));
    conn = UniqueFd();
    s->Destroy();
}

// ---- job deposit ----

TEST(PortNummer, Values) {
    using nlohmann::json;
    struct Fall {
        json v;
        std::int64_t n;
    };
    // Zero means no usable port. Fractions are cut off, digit strings are parsed, and an object is
    // read through its internal or default entry. An internal value of 0 stays 0 even when
    // external is set; other text, arrays, null and booleans also give 0.
    for (const auto& f : std::vector<Fall>{{27015, 27015},
                                           {27015.9, 27015},
                                           {json{{"internal", 27015}, {"external", 28015}}, 27015},
                                           {json{{"default", 7777}}, 7777},
                                           {json{{"internal", "27015"}}, 27015},
                                           {"27015", 27015},
                                           {"port", 0},
                                           // The host port never counts inside the container.
                                           {json{{"internal", 0}, {"external", 28015}}, 0},
                                           {json::array({1}), 0},
                                           {nullptr, 0},
                                           {true, 0}})
        EXPECT_EQ(portNummer(f.v), f.n) << f.v.dump();
}

// Covers two ways to have no volume folder: a server without a manager, and a manager whose
// runtime was not connected to Docker. Both fall back to the same path.
TEST(LaufWurzel, DefaultWithoutVolumeManager) {
    auto s = Server::NewServer("1", "gameserver-1", "docker");
    EXPECT_EQ(laufWurzel(*s), fs::path("/var/lib/korvane/run"));
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    EXPECT_EQ(laufWurzel(*m.NewServer("1", "gameserver-1", "docker")), fs::path("/var/lib/korvane/run"));
}

TEST(LegeAuftragAb, FromServerValues) {
    ktest::TempDir tmp;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    // The temporary folder is passed as the volume folder, so the run folder becomes .run/12
    // inside it and not the system-wide default.
    ktest::connectTestDocker(*rt, std::make_shared<ktest::FakeEngine>(), tmp.path().string(), "korvane");
    auto s = m.NewServer("12", "gameserver-12", "docker");
    // The three ports use the three accepted forms: an object, a digit string and a plain number.
    s->Apply({.ports = nlohmann::json{{"game", {{"internal", 27015}, {"external", 28015}}},
                                      {"query", "27016"},
                                      {"rcon", 27020}},
              .envVariables = nlohmann::json{{"BIG", 1000000}, {"PORT", 27015}, {"ON", true}, {"NAME", "x"}},
              .settings = std::map<std::string, std::string>{{"map", "de_dust2"}}});
    // Each argument takes its value from a setting or port and puts it into its form. The result
    // stays a single argument even when it contains a space, as in "+map de_dust2".
    auto paket = pkgspec::Deute(R"({"format":"KXPKG_v1","identity":{"slug":"cs","version":"1"},
        "start":{"program":"./srcds","args":[{"key":"map","form":"+map {{value}}","from":"setting:map"},
                                             {"key":"q","form":"-q {{value}}","from":"port:query"}],
                 "ready_when":{"port":"game"},"stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})");
    ASSERT_TRUE(paket) << paket.error().text();

    fs::create_directories(tmp / ".run/12");
    // The old file has to be gone after the deposit. Otherwise the listener's wait would find it
    // at once and try to connect to a socket nobody serves.
    tmp.write(".run/12/agent.sock", "");  // left by the previous run

    auto r = legeAuftragAb(*s, &*paket, "12");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->laufOrdner, tmp / ".run/12");
    EXPECT_FALSE(fs::exists(tmp / ".run/12/agent.sock"));
    EXPECT_TRUE(r->hinweise.empty());

    std::ifstream in(tmp / ".run/12/job.json");
    auto job = protocol::DecodeJob(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->args, (std::vector<std::string>{"+map de_dust2", "-q 27016"}));
    // The ready port is the internal 27015 and not the external 28015, because the check applies
    // inside the container.
    EXPECT_EQ(job->ready.port, 27015);
    // Numbers in the environment take a short floating-point form: the seven-digit value switches
    // to an exponent, while 27015 is short enough to stay as written.
    EXPECT_EQ(job->env.at("BIG"), "1e+06");
    EXPECT_EQ(job->env.at("PORT"), "27015");
    EXPECT_EQ(job->env.at("ON"), "true");
    // Giving a file to another user needs root, so ownership is checked only when the tests run as
    // root.
    if (::geteuid() == 0) {
        struct stat st{};
        ASSERT_EQ(::stat((tmp / ".run/12/job.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1000u);  // no configuration loaded
        EXPECT_EQ(st.st_gid, 1000u);
    }

    // A package that the job check refuses writes nothing.
    auto schlecht = *paket;
    schlecht.start.stop.sequence.clear();
    auto f = legeAuftragAb(*s, &schlecht, "12");
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().text().starts_with("der Auftrag ist unvollständig und wurde nicht abgelegt:\n  "));
    // A missing package is reported as an error result and not dereferenced.
    EXPECT_FALSE(legeAuftragAb(*s, nullptr, "12"));
}

// The project id and inherit flag of a path, read back without following a link.
std::pair<std::uint32_t, bool> projektVon(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    // Zeroed so that a failed open or ioctl returns project 0 without the flag. The failure itself
    // is recorded by the EXPECT, and the caller's comparison still runs on defined values.
    struct fsxattr fa {};
    if (fd) {
        EXPECT_EQ(::ioctl(fd.get(), FS_IOC_FSGETXATTR, &fa), 0) << p;
    }
    return {fa.fsx_projid, (fa.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0};
}

// Quotas that always succeed: the limit itself is not what is looked at here.
struct ErfolgreicheQuotas final : filesystem::ProjectQuotas {
    Result<std::uint32_t> ProjektIDAus(const std::string& id) override { return filesystem::ProjektIDAus(id); }
    filesystem::QuotaPruefung PruefeProjektQuota(const std::string&) override {
        return {.Moeglich = true, .Dateisystem = "xfs"};
    }
    Status SetzeProjektQuota(const Context&, const std::string&, std::uint32_t, std::int64_t) override { return ok(); }
};

// The run folder is writable from inside the container: it counts under the
// server's limit. A start gives it (and what an earlier run left in it) the
// project id of the server's files; setting the limit gives an existing one
// the server's id. XFS takes project ids without quota support.
TEST(LegeAuftragAb, RunFolderCountsUnderTheServersProject) {
    // Declared first so that it is destroyed last, after the manager and runtime that use folders
    // on the mount. If the mount cannot be set up, the test is skipped with the reason.
    ktest::LoopMount m("xfs");
    if (!m.why.empty()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: " << m.why;
    const fs::path base = m.dir() / "volumes";
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    rt->quotas = std::make_shared<ErfolgreicheQuotas>();
    Manager mgr{rt};
    ktest::connectTestDocker(*rt, std::make_shared<ktest::FakeEngine>(), base, "korvane");
    auto paket = pkgspec::Deute(R"({"format":"KXPKG_v1","identity":{"slug":"g","version":"1"},
        "start":{"program":"./g","ready_when":{"port":"game"},"stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})");
    ASSERT_TRUE(paket) << paket.error().text();

    // Started: the server's files carry 12, the run folder holds an earlier run's files.
    fs::create_directories(base / "12/serverfiles");
    {
        UniqueFd sf(::open((base / "12/serverfiles").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Marks the server's files by hand, since the deposit takes the run folder's project from
        // them.
        ASSERT_TRUE(filesystem::SetzeProjektIDImBaum(sf.get(), "serverfiles", 12));
    }
    fs::create_directories(base / ".run/12/fill/deeper");
    std::ofstream(base / ".run/12/fill/deeper/big.bin") << std::string(4096, 'x');
    // The package's readiness check names the port game, so the two servers that deposit a job, 12
    // and 14, get this spec.
    const ServerSpec gamePort{.ports = nlohmann::json{{"game", {{"internal", 27015}}}}};
    auto s = mgr.NewServer("12", "gameserver-12", "docker");
    s->Apply(gamePort);
    auto r = legeAuftragAb(*s, &*paket, "12");
    ASSERT_TRUE(r) << r.error().text();
    // Folders need the inherit flag as well as the id, or files created later would fall outside
    // the project. The empty entry is the run folder itself.
    for (const char* rel : {"", "fill", "fill/deeper"})
        EXPECT_EQ(projektVon(base / ".run/12" / rel), std::make_pair(12u, true)) << rel;
    // Files have nothing below them to pass the id on to, so only the id is compared.
    for (const char* rel : {"job.json", "fill/deeper/big.bin"})
        EXPECT_EQ(projektVon(base / ".run/12" / rel).first, 12u) << rel;
    // A file the game makes later inherits the id.
    std::ofstream(base / ".run/12/fill/later.bin") << "x";
    EXPECT_EQ(projektVon(base / ".run/12/fill/later.bin").first, 12u);

    // The limit set while a run folder is there: it joins at once.
    fs::create_directories(base / ".run/13/fill");
    std::ofstream(base / ".run/13/fill/big.bin") << "x";
    auto t = mgr.NewServer("13", "gameserver-13", "docker");
    t->Apply({.installPath = (base / "13").string()});
    // No job is deposited for this server, so the id on its run folder and on the file inside can
    // only come from setting the limit.
    setzeSpeicherGrenze(*rt, *t, "13", 5, "gameserver.start", {});
    EXPECT_EQ(projektVon(base / ".run/13"), std::make_pair(13u, true));
    EXPECT_EQ(projektVon(base / ".run/13/fill/big.bin").first, 13u);

    // Files without a project leave a new run folder without one.
    fs::create_directories(base / "14/serverfiles");
    // No limit was set and nothing marked these files, so they carry project 0. The run folder
    // must take that value over instead of deriving 14 from the server's id.
    auto u = mgr.NewServer("14", "gameserver-14", "docker");
    u->Apply(gamePort);
    ASSERT_TRUE(legeAuftragAb(*u, &*paket, "14"));
    EXPECT_EQ(projektVon(base / ".run/14").first, 0u);
}

}  // namespace
