// Console reader, statistics reader, heartbeat loop and re-attach over a scriptable engine.
#include <gtest/gtest.h>

#include <sstream>

#include "events/bus.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/console.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/fake_gameserver.hpp"
#include "server_access.hpp"
#include "support/support.hpp"
#include "common/text.hpp"
#include "gameserver/server.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;
using namespace korvane;

namespace {

// Runs a server's console reader, stats reader, heartbeat loop and re-attach against a scripted
// engine and a recording store, and checks the line splitter, throttle log, byte count and history
// bound on their own. Reader tests build a fixture, set the state the reader starts from, feed it
// chunks and then compare two outputs: what was published on the server's bus and what its console
// buffer kept. Readers called directly finish on the test's thread, so their results can be
// drained at once; work started in the background has to be polled for. Byte budget and heartbeat
// timings are set through global setters, so the tests that change them set them first and put
// them back afterwards.
struct Fixture {
    ktest::TempDir tmp;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<ktest::RecordingStore> store = std::make_shared<ktest::RecordingStore>();
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager mgr{rt};
    std::shared_ptr<gs::Server> srv;
    std::shared_ptr<events::Queue> out = std::make_shared<events::Queue>(1000);
    std::shared_ptr<events::Queue> stats = std::make_shared<events::Queue>(100);

    // The throttle's window outlasts the slowest read of a test burst, so
    // a loaded machine never opens a second window in the middle of one.
    static gs::ServerOptions options() {
        gs::ServerOptions o;
        o.throttleWindow = std::chrono::hours(1);
        return o;
    }

    Fixture() {
        ktest::connectTestDocker(*rt, engine, (tmp / "vol").string(), "korvane");
        // One recording store fills three of the slots, so a test finds what was written in a
        // single place; the last slot stays null.
        rt->store = {store, store, store, nullptr};
        srv = mgr.NewServer("s1", "S", "t", options());
        // Set here so that the readers have a container to work on; the re-attach test for a
        // missing ID has to clear it again.
        srv->SetContainerID("cid1");
        // Subscribed before a test can start a reader, so the queues see the first line as well.
        srv->Emitter().Subscribe(std::string(events::TopicConsoleOutput), out);
        srv->Emitter().Subscribe(std::string(events::TopicStats), stats);
    }
    // Takes what is queued now and does not wait for more, so call it only once the publisher is
    // done. It empties the queue: a second call returns only what came in since.
    std::vector<std::string> drain(events::Queue& q) {
        std::vector<std::string> v;
        while (auto m = q.TryPop()) v.push_back(events::ExtractData(*m));
        return v;
    }
    // Plays the chunks through the console reader on the calling thread and returns when the
    // stream ends, with the given error or, by default, cleanly. One script stream serves as both
    // sides of the console. `done` is the text that marks the server as started.
    void read(std::vector<std::string> chunks, const std::string& done, std::optional<Error> end = {}) {
        auto s = std::make_shared<ktest::ScriptStream>(std::move(chunks), std::move(end));
        gs::ServerTestAccess::streamConsoleOutput(*srv, std::make_shared<dk::ConsoleStream>(s, s, nullptr), done);
    }
};

// A partial line is carried from chunk to chunk: "a" and "b\n" give "ab", and a \r\n pair split
// between two chunks still counts as one line end. Just one \r goes with the newline, so "a\r\r\n"
// leaves "a\r". A line of exactly 65535 bytes passes whole.
TEST(ConsoleLineSplitter, LinesCarriageReturnsAndCuts) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    } cases[] = {
        {{"Loading\r\n\r\nServer started\r\n"}, {"Loading", "", "Server started"}},
        {{"a", "b\nc\r", "\nlast"}, {"ab", "c", "last"}},
        {{"a\r\r\n"}, {"a\r"}},
        {{std::string(65535, 'x') + "\nnext\n"}, {std::string(65535, 'x'), "next"}},
        {{std::string(65536, 'y'), std::string(10, 'y') + "\nafter\n"}, {std::string(65535, 'y'), "after"}},
    };
    for (auto& c : cases) {
        // A new splitter for each case, since it keeps an unfinished line between calls.
        gs::ConsoleLineSplitter sp;
        std::vector<std::string> got;
        auto emit = [&](const std::string& l, bool) { got.push_back(l); };
        // In the last case the first chunk is already one byte over the limit. The line comes out
        // once with 65535 bytes, the other 11 are dropped up to the newline, and "after" starts
        // afresh.
        for (auto& ch : c.chunks) sp.Feed(ch, emit);
        // Without this, "last" in the second case would be lost, as no newline follows it.
        sp.Finish(emit);
        EXPECT_EQ(got, c.want);
    }
}

TEST(ConsoleReader, DoneTextTurnsStartingServerRunningOnce) {
    Fixture f;
    f.srv->SetState(gs::StateStarting);
    // "Server started" arrives in two chunks, so the done text is looked for in whole lines. The
    // blank line, which the splitter does emit, is neither published nor kept. "started again"
    // matches too, but the server is running by then.
    f.read({"Loading\r\n\r\nServer ", "started\r\n", "started again\n"}, "started");
    EXPECT_EQ(f.drain(*f.out), (std::vector<std::string>{"Loading", "Server started", "started again"}));
    EXPECT_EQ(f.srv->ConsoleBuffer().GetAll(), (std::vector<std::string>{"Loading", "Server started", "started again"}));
    EXPECT_EQ(f.srv->State(), "running");
    // Turning running starts the stats reader in the background, hence the polling and the
    // engine's lock.
    ASSERT_TRUE(ktest::eventually([&] { std::lock_guard lk(f.engine->mu); return f.engine->statsCalls >= 1; }, 5s));
    // Gives a second stats reader, wrongly started by the second match, time to show up before the
    // count is checked.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(f.engine->mu);
    EXPECT_EQ(f.engine->statsCalls, 1);
}

TEST(ConsoleReader, OverlongLineIsCutAndReadingGoesOn) {
    Fixture f;
    f.srv->SetState(gs::StateStarting);
    ktest::LogCapture cap;
    // Three lines that could each stop a reader or be lost: one over the limit, one that is not
    // UTF-8, and the done text after both, which must still turn the server running.
    f.read({std::string(70000, 'z') + "\n", "\xff\xfe broken utf8\n", "Done!\n"}, "Done!");
    auto lines = f.drain(*f.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 65535u);
    EXPECT_NE(lines[1].find("broken utf8"), std::string::npos);  // published, made valid text
    EXPECT_EQ(f.srv->State(), "running");
    // Cutting a line is no read error; the stream ends with the ordinary message alone.
    EXPECT_FALSE(cap.has("Console-Scanner-Fehler"));
    EXPECT_TRUE(cap.has("📴 [Server s1] Console-Stream beendet"));
}

TEST(ConsoleReader, ThrottleHoldsBackButHistoryKeepsAll) {
    Fixture f;
    f.srv->SetState(gs::StateStarting);
    std::string burst;
    for (int i = 0; i < 249; ++i) burst += fmt::format("line {}\n", i);
    burst += "ready now\n";  // held back, still seen
    f.read({burst}, "ready");
    auto lines = f.drain(*f.out);
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines[200], "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Zeilen pro Sekunde");
    // The buffer has all 250 lines and not the notice, so the throttle limits only what is
    // published.
    EXPECT_EQ(f.srv->ConsoleBuffer().Len(), 250u);
    EXPECT_EQ(f.srv->State(), "running");
}

TEST(ConsoleReader, ByteBudgetHoldsBackLongLinesButHistoryKeepsAll) {
    // A window that outlasts the test: one window of 200 KiB.
    gs::SetConsoleByteBudgetForTesting({200 * 1024, std::chrono::hours(1)});
    // Puts the default budget back even when an ASSERT leaves the test early. Declared before the
    // fixture, it is destroyed after it, so the server is gone before the budget changes.
    struct Restore {
        ~Restore() { gs::SetConsoleByteBudgetForTesting({}); }
    } restore;
    Fixture f;
    f.srv->SetState(gs::StateStarting);
    ktest::LogCapture cap;
    const std::string longLine(65535, 'x');
    std::string burst;
    // Three of these lines take 196605 of the 204800 bytes. The fourth no longer fits and is held,
    // as are the six after it, which leaves about 8 KiB for the short line.
    for (int i = 0; i < 10; ++i) burst += longLine + "\n";
    burst += "ready\n";  // a short line still fits what is left
    burst += std::string(20000, '\x01') + "\n";  // six bytes each as JSON text: over the rest
    f.read({burst}, "ready");
    auto lines = f.drain(*f.out);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], longLine) << i;
    // The notice stands where the first held line would have been, ahead of the later line that
    // still fits.
    EXPECT_EQ(lines[3], "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Bytes pro Sekunde");
    EXPECT_EQ(lines[4], "ready");
    // Ten long lines, "ready" and the control bytes: held lines are kept too, and the notice is
    // not.
    EXPECT_EQ(f.srv->ConsoleBuffer().Len(), 12u);
    EXPECT_EQ(f.srv->State(), "running");
    const std::string warning = "⚠️  [Server s1] Console-Output gedrosselt (Byte-Limit überschritten)";
    const std::string log = cap.text();
    EXPECT_NE(log.find(warning), std::string::npos);
    // The first and the last match are the same place, so the warning occurs exactly once although
    // eight lines were held.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned once per window";
}

// A flood of held lines writes one log line per interval with the number
// held, not one per throttle window; after a quiet interval the next held
// line is logged at once again.
TEST(ConsoleReader, HeldLinesAreLoggedOncePerIntervalWithTheirCount) {
    ktest::LogCapture cap;
    using Clock = gs::HeldLineLog::Clock;
    // An hour past the clock's zero, so no time passed in below equals a default time point.
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    gs::HeldLineLog held("s1", 10s);
    // 25 s of a flood: one held line a millisecond, the throttle's reason
    // with the first of every window of 100 ms.
    for (int ms = 0; ms < 25000; ++ms) held.Held(ms % 100 == 0 ? "Limit überschritten" : "", at(ms));
    held.Tick(at(26000));  // a line let through: the interval is not over yet
    // Ends the interval that began at 20 s early: the 5000 lines from 20000 to 24999 ms are
    // reported over the 7 s up to now, not over the full 10 s.
    held.Finish(at(27000));
    held.Tick(at(40000));
    // The last interval was flushed and nothing has been held since, so this line is logged at
    // once and under its own reason.
    held.Held("Byte-Limit überschritten", at(41000));
    held.Tick(at(52000));  // a quiet interval after it: nothing to count

    std::vector<std::string> lines;
    std::istringstream in(cap.text());
    // Drops whatever the logger puts before the warning sign. A line without the sign would make
    // substr throw, so a stray log line fails the test.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("⚠️")));
    // The line at 0 ms is logged by itself, which leaves 1 to 9999 ms for the first count: 9999.
    // The next interval has the full 10000. Most held lines come with an empty reason, yet the
    // counts still name the last one given.
    const std::vector<std::string> want = {
        "⚠️  [Server s1] Console-Output gedrosselt (Limit überschritten)",
        "⚠️  [Server s1] Console-Output: 9999 Zeilen gedrosselt in 10s (Limit überschritten)",
        "⚠️  [Server s1] Console-Output: 10000 Zeilen gedrosselt in 10s (Limit überschritten)",
        "⚠️  [Server s1] Console-Output: 5000 Zeilen gedrosselt in 7s (Limit überschritten)",
        "⚠️  [Server s1] Console-Output gedrosselt (Byte-Limit überschritten)",
    };
    EXPECT_EQ(lines, want) << cap.text();
}

// What a line costs is what the frame carries: raw UTF-8, escapes as written.
TEST(ConsoleBytes, CountTheBytesTheFrameCarries) {
    struct Case {
        const char* what;
        std::string text;
        // Bytes of the JSON string without its two outer quotes. The text with quotes and a
        // backslash has 14 characters, three of which need an escape, so it costs 17; three
        // control bytes cost six each, 18.
        std::size_t want;
    } cases[] = {
        {"ASCII", "Server started on port 27015/udp", 32},
        {"Cyrillic: two bytes a letter", "Сервер запущен", 27},
        {"CJK: three bytes a character", "服务器已启动", 18},
        {"four-byte character", "🎮 ok", 7},
        {"short escapes", "\t\n\r\b\f", 10},
        {"control bytes as \\u00XX", std::string("\x01\x1f\x00", 3), 18},
        {"DEL is no control byte", "\x7f", 1},
        {"quotes and backslashes", R"(say "hi" \ bye)", 17},
        {"mixed", "Игрок \"Вася\" вошёл\t服", 39},
    };
    // The reference value, from the JSON library itself: non-ASCII text stays raw, invalid bytes
    // are replaced instead of throwing, and the two outer quotes are taken off.
    const auto sent = [](const std::string& t) {
        return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() - 2;
    };
    for (auto& c : cases) {
        EXPECT_EQ(gs::jsonTextBytes(c.text), c.want) << c.what;
        // Checks the expected numbers as well as the counter, so a mistake in the table cannot
        // pass unnoticed.
        EXPECT_EQ(gs::jsonTextBytes(c.text), sent(c.text)) << c.what;
    }
    // Not UTF-8: each stray byte as the replacement it becomes, never less than the frame holds.
    for (const std::string bad : {"\xff", "\xd0", "ж\xff\xfe!", "\xe6\x9c"}) {
        // The replacement character takes three bytes, so "ж\xff\xfe!" comes to 2 + 3 + 3 + 1 = 9.
        EXPECT_EQ(gs::jsonTextBytes(bad), sent(korvane::sanitize_utf8(bad))) << bad.size();
        EXPECT_GE(gs::jsonTextBytes(bad), sent(bad)) << bad.size();
    }
}

// Cyrillic console output at 500 KiB a second, at half the line throttle's
// rate, over several of the budget's windows on the gate's own clock: no
// line is held. At one and a half times the budget's bytes a second, the
// budget holds lines and says it once a window.
TEST(ConsoleBytes, CyrillicAtHalfAMebibyteASecondIsNotHeld) {
    const gs::ConsoleByteBudget budget = gs::consoleByteBudget();  // the daemon's
    const gs::ServerOptions opts;                                   // the daemon's line throttle
    using Clock = gs::ConsoleByteMeter::Clock;
    // Turns an amount per window into a rate: 200 in a window of 100 ms would be 2000 a second.
    const auto perSecond = [&](auto window, double n) {
        return n * std::chrono::duration<double>(1s) / std::chrono::duration<double>(window);
    };
    // Half of what the line throttle allows, so a line held below can only be the byte budget's
    // doing.
    const double linesPerSecond = perSecond(opts.throttleWindow, opts.throttleLines) / 2;
    // The first run makes sense only if the budget allows more than 512 KiB a second; if someone
    // lowers it, the test stops here with a clear cause.
    ASSERT_LT(512.0 * 1024, perSecond(budget.window, static_cast<double>(budget.bytes)));

    struct Run {
        double bytesPerSecond;
        std::size_t held = 0, notices = 0;
    } runs[] = {{512.0 * 1024}, {1.5 * perSecond(budget.window, static_cast<double>(budget.bytes))}};
    for (auto& r : runs) {
        // The throttle's clock reads this variable and the gate is passed it, so both see the same
        // simulated time and the test never sleeps. It must be declared before the throttle that
        // captures it.
        Clock::time_point t{};
        gs::ConsoleThrottle lines(opts.throttleLines, opts.throttleWindow, [&] { return t; });
        gs::ConsoleGate gate(lines, budget);
        std::string line;
        while (line.size() < r.bytesPerSecond / linesPerSecond) line += "ж";
        const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / linesPerSecond));
        // Five windows. In the second run the budget is used up after about two thirds of each, so
        // lines are held in every one.
        const auto end = t + 5 * budget.window;
        for (; t < end; t += step) {
            auto v = gate.Check(line, t);
            if (v.pass) continue;
            ++r.held;
            // A held line carries a notice only when it is the first of its window; the others
            // just count.
            if (!v.notice.empty()) {
                ++r.notices;
                EXPECT_EQ(v.notice, "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Bytes pro Sekunde");
                EXPECT_EQ(v.reason, "Byte-Limit überschritten");
            }
        }
    }
    EXPECT_EQ(runs[0].held, 0u) << "Cyrillic at 500 KiB/s is held";
    EXPECT_GT(runs[1].held, 0u);
    EXPECT_GE(runs[1].notices, 4u);
    // Five are expected, with one to spare either way, since the gate's windows need not line up
    // exactly with the run.
    EXPECT_LE(runs[1].notices, 6u) << "one notice a window";
}

TEST(ConsoleHistory, RepliesKeepTheNewestLinesWithinTheirBytes) {
    const std::string k64(65535, 'k');
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::size_t maxBytes;
        std::vector<std::string> want;
    } cases[] = {
        {"fits: unchanged", {"a", "b\"c"}, 1024, {"a", "b\"c"}},
        {"oldest go, the cut is said first",
         {"old", std::string(600, 'm'), std::string(600, 'n')},
         1024,
         {"[KorvDaemon] 2 ältere Console-Zeilen ausgelassen (Antwort auf 1 KiB begrenzt)", std::string(600, 'n')}},
        {"control bytes count as their escapes",
         {std::string(200, '\x01'), "new"},
         1024,
         {"[KorvDaemon] 1 ältere Console-Zeilen ausgelassen (Antwort auf 1 KiB begrenzt)", "new"}},
        {"an over-long line is cut to a console line", {k64 + "tail"}, 1 << 20, {k64}},
    };
    // Two lines of 600 bytes exceed 1024, so only the newest stays and the notice counts two left
    // out. 200 control bytes cost 1200 as escapes and go as well. Cutting a line to 65535 bytes
    // leaves no line out, so it brings no notice.
    for (auto& c : cases) EXPECT_EQ(gs::boundHistory(c.lines, c.maxBytes), c.want) << c.what;

    // The daemon's bound: 500 lines of control bytes come back within it.
    std::vector<std::string> flood(500, std::string(65535, '\x02'));
    // One of these lines costs 65535 × 6 = 393210 bytes as JSON text, so at most ten of the 500
    // fit in 4 MiB.
    auto got = gs::boundHistory(flood);
    ASSERT_GT(got.size(), 1u);
    std::size_t text = 0;
    // The dump includes the quotes, and the one added stands for the comma between entries. The
    // notice is counted too, so it has to fit within the bound like any line.
    for (auto& l : got) text += nlohmann::json(l).dump().size() + 1;
    EXPECT_LE(text, gs::kMaxHistoryReplyBytes);
    // The notice is one of the entries, so size - 1 lines were kept and 500 - (size - 1) left out.
    // With ten kept, that is 490.
    EXPECT_EQ(got.front(), fmt::format("[KorvDaemon] {} ältere Console-Zeilen ausgelassen (Antwort auf 4096 KiB begrenzt)",
                                       501 - got.size()));
}

TEST(ConsoleReader, ReadErrorIsLogged) {
    Fixture f;
    ktest::LogCapture cap;
    f.read({"x\n"}, "", Error("connection reset"));
    EXPECT_TRUE(cap.has("📴 [Server s1] Console-Scanner-Fehler: connection reset"));
    // The end of the stream is logged after a failed read just as after a clean one.
    EXPECT_TRUE(cap.has("📴 [Server s1] Console-Stream beendet"));
}

TEST(StatsReader, SampleGoesToServerBusAndStore) {
    Fixture f;
    f.engine->statsDocs = {
        json{{"memory_stats", {{"usage", 1572864}, {"limit", 4194304}}}, {"networks", {{"eth0", {{"rx_bytes", 5}, {"tx_bytes", 6}}}}}}
            .dump()};
    // Returns when the one scripted sample is used up, so the checks below need no waiting.
    gs::ServerTestAccess::streamDockerStats(*f.srv, "cid1");
    auto figures = f.srv->ResourceStats();
    // 1572864 bytes are 1.5 MiB and are rounded down. The store gets the same whole number, while
    // the bus event carries the exact bytes.
    EXPECT_EQ(figures.MemoryMiB, 1);
    EXPECT_EQ(figures.MemoryLimitMiB, 4);
    ASSERT_EQ(f.store->heartbeats.size(), 1u);
    EXPECT_EQ(f.store->heartbeats[0].second, 1);
    auto s = f.drain(*f.stats);
    ASSERT_EQ(s.size(), 1u);
    auto j = json::parse(s[0]);
    EXPECT_EQ(j["memory_bytes"], 1572864);
    EXPECT_EQ(j["network_rx"], 5);
    EXPECT_EQ(j["server_id"], "s1");

    ktest::LogCapture cap;
    // An empty ID ends the reader with a logged reason. The capture starts only now, so the
    // message cannot come from the first call.
    gs::ServerTestAccess::streamDockerStats(*f.srv, "");
    EXPECT_TRUE(cap.has("📉 [Server s1] Stats-Stream beendet: containerID ist leer für Server s1"));
}

TEST(HeartbeatLoop, WaitsWhileStartingRunsWhileRunning) {
    // Shortened before a loop starts, so that several beats fit in a short test.
    gs::SetHeartbeatTimingsForTesting({20ms, 5ms});
    {
        Fixture f;
        f.srv->SetState(gs::StateStopping);
        ktest::LogCapture cap;
        // Called on the test's own thread: in a state that is neither starting nor running the
        // loop has to return by itself, or the test would hang here.
        gs::ServerTestAccess::heartbeatLoop(*f.srv);
        EXPECT_TRUE(cap.has("💔 [Server s1] Heartbeat-Loop cancelled (State: stopping)"));
    }
    {
        Fixture f;
        f.srv->SetState(gs::StateStarting);
        // In the background this time, because the loop stays in its wait until the state changes.
        f.srv->Go([&] { gs::ServerTestAccess::heartbeatLoop(*f.srv); });
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(f.store->heartbeatCount(), 0u);
        f.srv->SetState(gs::StateRunning);
        ASSERT_TRUE(ktest::eventually([&] { return f.store->heartbeatCount() >= 2; }, 5s));
        {
            std::lock_guard lk(f.store->mu);
            // No stats sample has come in, so the first beat reports zeros rather than waiting for
            // figures.
            EXPECT_EQ(f.store->heartbeats[0], (std::pair<double, std::int64_t>{0, 0}));
        }
        f.srv->SetState(gs::StateOffline);
        auto n = f.store->heartbeatCount();
        std::this_thread::sleep_for(100ms);
        // A beat may already be past its state check when the server goes offline, so one more is
        // allowed, but no series of them.
        EXPECT_LE(f.store->heartbeatCount(), n + 1);
    }
    gs::SetHeartbeatTimingsForTesting({});
}

TEST(Reattach, StartsReadersAndSkipsARegisteredConsole) {
    {
        Fixture f;
        f.srv->SetContainerID("");
        ktest::LogCapture cap;
        f.srv->ReattachRunningContainer();
        EXPECT_TRUE(cap.has("ReattachRunningContainer: Kein Container-ID gesetzt"));
        EXPECT_EQ(f.engine->attachCalls, 0);
    }
    {
        Fixture f;
        auto con = std::make_shared<ktest::ScriptStream>(std::vector<std::string>{});
        // With a console already registered, re-attach must not open a second one, which would
        // deliver the output twice. The stats reader and the exit watch start all the same.
        f.srv->SetConsole(std::make_shared<dk::ConsoleStream>(con, con, nullptr));
        f.srv->SetState(gs::StateRunning);
        f.srv->ReattachRunningContainer();
        ASSERT_TRUE(ktest::eventually([&] { std::lock_guard lk(f.engine->mu); return f.engine->statsCalls == 1; }, 5s));
        EXPECT_EQ(f.engine->attachCalls, 0);
        // Exit code 0 takes the server to offline, which shows that the watch is following this
        // container.
        f.engine->exit("cid1", 0);  // the exit watch runs: a clean end
        ASSERT_TRUE(ktest::eventually([&] { return f.srv->State() == "offline"; }, 5s));
    }
    {
        Fixture f;
        f.engine->attach = [] {
            return Result<std::unique_ptr<dk::Stream>>(std::make_unique<ktest::ScriptStream>(std::vector<std::string>{"hello\n"}));
        };
        f.srv->SetState(gs::StateRunning);
        f.srv->ReattachRunningContainer();
        // The console is registered by the time the call returns; its lines are read in the
        // background, so the buffer is polled.
        EXPECT_NE(f.srv->Console(), nullptr);
        ASSERT_TRUE(ktest::eventually([&] { return f.srv->ConsoleBuffer().Len() == 1; }, 5s));
        f.srv->Destroy();
    }
}

}  // namespace
