// Event delivery: live while connected, buffered in the store otherwise, and
// the buffer drained after the next registration, in order, each event once.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "common/jsonlog.hpp"
#include "harness.hpp"

namespace {

using namespace wstest;

std::vector<int> seqs(ktest::FakeDashboard& fake) {
    std::vector<int> out;
    for (const auto& e : fake.frames_of_type("event"))
        if (e.contains("payload") && e["payload"].contains("seq")) out.push_back(e["payload"]["seq"].get<int>());
    return out;
}

std::vector<korvane::database::EventLog> unsent(Harness& h) {
    auto rows = h.db->GetUnsentEvents(100000);
    return rows ? *rows : std::vector<korvane::database::EventLog>{};
}

TEST(Events, BufferedWhileOfflineAndDeliveredInOrderAfterRegistration) {
    Harness h;
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    // 250 events while nothing is connected: more than two passes' worth.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(c.SendEvent(bg, "gameserver", "status_changed", json{{"seq", i}, {"server_id", "s1"}}));
    ASSERT_TRUE(c.SendEvent(bg, "gameserver", "crashed", json{{"seq", 250}, {"server_id", 7}}));
    ASSERT_TRUE(c.SendEvent(bg, "install", "progress", nullptr));
    auto rows = unsent(h);
    ASSERT_EQ(rows.size(), 252u);
    EXPECT_EQ(rows[0].EventType, "status_changed");
    EXPECT_EQ(rows[0].EntityType, "gameserver");
    EXPECT_EQ(rows[0].EntityID, "s1");
    EXPECT_EQ(rows[250].EntityID, "");  // a numeric server id is no entity id
    EXPECT_EQ(json::parse(rows[250].DataJSON)["server_id"], 7);
    EXPECT_EQ(rows[251].DataJSON, "{}");

    auto before = korvane::unix_millis();
    h.start();
    ASSERT_TRUE(h.wait_connected());
    ASSERT_TRUE(ktest::eventually([&] { return h.fake.frames_of_type("event").size() >= 252; }, kWait));
    std::vector<int> want(251);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seqs(h.fake), want);
    auto events = h.fake.frames_of_type("event");
    EXPECT_EQ(events.size(), 252u);
    EXPECT_FALSE(events.back().contains("payload"));  // the absent payload
    EXPECT_GE(events[0]["timestamp"].get<long long>(), before);  // the time of resending
    // A row is marked sent after its frame is written, so the fake may read
    // the last frames before their rows are marked.
    EXPECT_TRUE(ktest::eventually([&] { return unsent(h).empty(); }, kWait));

    // Live events go out at once and are not buffered.
    ASSERT_TRUE(c.SendEvent(bg, "console", "output", json{{"seq", 251}, {"line", std::string("bad \xff byte")}}));
    ASSERT_TRUE(ktest::eventually([&] { return seqs(h.fake).size() == 252; }, kWait));
    EXPECT_EQ(h.fake.frames_of_type("event").back()["payload"]["line"], "bad \xEF\xBF\xBD byte");
    EXPECT_TRUE(unsent(h).empty());
    // Field order of the event frame.
    std::string raw;
    for (const auto& f : h.fake.frames())
        if (f.json.value("type", "") == "event") raw = f.raw;
    EXPECT_TRUE(raw.starts_with("{\"type\":\"event\",\"id\":\"")) << raw;
    EXPECT_NE(raw.find("\",\"timestamp\":"), std::string::npos) << raw;
    EXPECT_NE(raw.find(",\"namespace\":\"console\",\"action\":\"output\",\"payload\":{"), std::string::npos) << raw;
}

// Inits flood the buffer with progress and consoles with lines while the
// dashboard is away, far past the buffer's bound; the states and outcomes
// sent in between all arrive after the registration, in the order they were
// sent, and only streamed output was dropped.
TEST(Events, OfflineFloodOfStreamedOutputSparesStatesAndOutcomes) {
    Harness h;
    const auto standard = h.db;  // the runtime's services keep using it
    auto bounded = korvane::database::Database::New(h.tmp / "bounded.db", {.eventBuffer = {200, 1 << 20}});
    ASSERT_TRUE(bounded) << bounded.error().text();
    h.db = std::move(*bounded);
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    std::vector<std::string> outcomes;
    for (int i = 0; i < 3000; ++i) {
        const std::string init = "init-" + std::to_string(i % 4);
        ASSERT_TRUE(c.SendEvent(bg, "gameserver", "readiness", json{{"seq", i}, {"server_id", init}, {"hinweis", "lädt"}}));
        ASSERT_TRUE(c.SendEvent(bg, "console", "output", json{{"server_id", init}, {"line", "noise"}}));
        if (i % 100 != 50) continue;
        static const std::pair<std::string, std::string> kinds[] = {
            {"gameserver", "crashed"}, {"gameserver", "status_changed"}, {"install", "completed"},
            {"install", "failed"}};
        const auto& [ns, action] = kinds[(i / 100) % 4];
        ASSERT_TRUE(c.SendEvent(bg, ns, action, json{{"seq", i}, {"server_id", "s" + std::to_string(i)}}));
        outcomes.push_back(ns + "." + action + " s" + std::to_string(i));
    }
    EXPECT_LE(unsent(h).size(), 200u);
    h.start();
    ASSERT_TRUE(h.wait_connected());
    // A row is marked sent once its frame is written, which can be before the
    // fake has read it: wait for both.
    std::vector<std::string> got;
    ASSERT_TRUE(ktest::eventually(
        [&] {
            got.clear();
            for (const auto& e : h.fake.frames_of_type("event"))
                if (e.value("action", "") != "readiness" && e.value("action", "") != "output")
                    got.push_back(e.value("namespace", "") + "." + e.value("action", "") + " " +
                                  e["payload"].value("server_id", ""));
            return unsent(h).empty() && got.size() >= outcomes.size();
        },
        kWait));
    EXPECT_EQ(got, outcomes);
    const auto order = seqs(h.fake);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_NE(h.logs->text().find("gepufferte Events verworfen (Puffergrenze 200 Events / 1 MiB"), std::string::npos);
}

TEST(Events, NothingLostOrSentTwiceAcrossADrop) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected(1));
    auto& c = *h.client;
    // Several emitters keep sending while the connection is dropped and
    // dialled again; every event arrives exactly once.
    constexpr int kThreads = 4, kPer = 300;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> emitters;
        for (int t = 0; t < kThreads; ++t)
            emitters.emplace_back([&, t] {
                for (int i = 0; i < kPer; ++i) {
                    if (!c.SendEvent(korvane::Context::background(), "gameserver", "status_changed",
                                     json{{"seq", t * kPer + i}, {"server_id", "s"}}))
                        ++failures;
                    if (i % 50 == 0) std::this_thread::sleep_for(5ms);
                }
            });
        std::this_thread::sleep_for(20ms);
        // The fake stops sending but reads on: whatever the daemon wrote
        // still arrives (an abrupt drop may swallow frames already written,
        // which no sender can tell from delivered ones).
        h.fake.end_sending();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(h.wait_connected(2));
    // The resend after the drop: a hang bound only.
    ASSERT_TRUE(
        ktest::eventually([&] { return unsent(h).empty() && seqs(h.fake).size() >= kThreads * kPer; }, 4 * kWait));
    auto got = seqs(h.fake);
    std::sort(got.begin(), got.end());
    std::vector<int> want(kThreads * kPer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    if (got != want) {
        std::istringstream in(h.logs->text());
        for (std::string l; std::getline(in, l);)
            if (l.find("Fehler") != std::string::npos || l.find("Verbindung") != std::string::npos) std::cerr << l << "\n";
    }
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A dashboard that stops reading: the write deadline drops the session and
// every event queued behind it fails. The first failure is logged in full,
// the rest as one count per interval; each failed event is buffered and
// delivered on the next session.
TEST(Events, UnwritableEventsAreBufferedWithOneFailureLinePerInterval) {
    Harness h;
    // Long enough for a busy machine to fill the send queue before the
    // deadline ends the session: the queued events are the failures counted.
    h.opts.write_timeout = 2s;
    h.opts.send_failure_log_interval = 200ms;
    std::atomic<bool> hold{false};
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    h.fake.on_frame([&](const json& f, int) {
        if (!hold || f.value("type", "") != "event") return;
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return released; });
    });
    h.start();
    ASSERT_TRUE(h.wait_connected(1));
    auto& c = *h.client;
    hold = true;
    // More bytes than the socket buffers on both sides hold.
    const std::string line(4096, 'x');
    constexpr int kEvents = 4000;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(c.SendEvent(korvane::Context::background(), "console", "output",
                                json{{"seq", i}, {"server_id", "s"}, {"line", line}}));
    const bool failed = ktest::eventually(
        [&] { return h.logs->text().find("❌ [SendEvent] Fehler beim Senden: websocket") != std::string::npos; }, kWait);
    {
        std::lock_guard lk(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(failed) << h.logs->text().substr(0, 4000);
    // The next session starts delivering the buffered rows (each row is
    // counted below, so none was lost). Judged by what the dashboard gets on
    // it: a count of rows left, taken once it is up, may already be taken
    // after the backlog went out.
    ASSERT_TRUE(h.wait_connected(2));
    ASSERT_TRUE(h.fake.wait_for(
        [](const std::vector<ktest::FakeDashboard::Frame>& frames) {
            for (const auto& f : frames)
                if (f.conn >= 2 && f.json.is_object() && f.json.value("type", "") == "event") return true;
            return false;
        },
        kWait));
    h.stop();

    const std::string logs = h.logs->text();
    const std::string lead = "❌ [SendEvent] Fehler beim Senden: ";
    std::size_t lines = 0, summed = 0;
    std::istringstream in(logs);
    for (std::string l; std::getline(in, l);) {
        auto at = l.find(lead);
        if (at == std::string::npos) continue;
        ++lines;
        const std::string rest = l.substr(at + lead.size());
        if (auto sp = rest.find(" weitere Events in "); sp != std::string::npos) summed += std::stoul(rest.substr(0, sp));
    }
    // Rows: the failures (the first one and the counted ones) and the events
    // that found the session already gone.
    SQLite::Database store((h.tmp / "korvane.db").string());
    const auto rows = static_cast<std::size_t>(store.execAndGet("SELECT COUNT(*) FROM event_log").getInt64());
    const std::size_t offline = count_of(logs, "⚠️  [SendEvent] Nicht verbunden - Event wird gepuffert");
    EXPECT_GT(summed, 100u) << "too few failures to show the throttle";
    EXPECT_EQ(rows, 1 + summed + offline);
    EXPECT_LT(lines, 30u) << "one line per interval, not per event";
    EXPECT_EQ(count_of(logs, "💾 [bufferEvent] Event gepuffert"), 1 + offline);
}

TEST(Events, UndecodableRowDoesNotBlockTheRowsBehindIt) {
    Harness h;
    ASSERT_TRUE(h.db->LogEvent("status_changed", "gameserver", "s1", "{kaputt"));
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(h.db->LogEvent("status_changed", "gameserver", "s1", json{{"seq", i}}.dump()));
    h.start();
    ASSERT_TRUE(h.wait_connected());
    ASSERT_TRUE(ktest::eventually([&] { return seqs(h.fake).size() == 120; }, kWait));
    // The last rows are marked sent only after the fake has read them.
    ASSERT_TRUE(ktest::eventually([&] { return unsent(h).size() <= 1; }, kWait));
    auto left = unsent(h);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].DataJSON, "{kaputt");
    EXPECT_EQ(left[0].RetryCount, 1);
    // After its retries it is dropped, with a log line.
    SQLite::Database store((h.tmp / "korvane.db").string(), SQLite::OPEN_READWRITE);
    store.exec("UPDATE event_log SET retry_count = 2 WHERE data_json = '{kaputt'");
    h.fake.drop();
    ASSERT_TRUE(h.wait_connected(2));
    ASSERT_TRUE(ktest::eventually([&] { return unsent(h).empty(); }, kWait));
    // The line follows the deletion.
    EXPECT_TRUE(ktest::eventually(
        [&] { return h.logs->text().find("nach 3 Versuchen verworfen (nicht lesbar)") != std::string::npos; }, kWait));
}

// Without a store and without a connection the event is held in memory and
// goes out after the next registration.
TEST(Events, WithoutStoreAndConnectionTheEventIsHeldForTheNextSession) {
    Harness h;
    auto d = h.deps();
    d.db = nullptr;
    korvane::websocket::Client c(d, h.opts);
    ASSERT_TRUE(c.SendEvent(korvane::Context::background(), "gameserver", "crashed", json{{"server_id", "s1"}}));
    EXPECT_NE(h.logs->text().find("database nicht verfügbar für Event-Buffering"), std::string::npos);
    std::jthread runner([&] { (void)c.Connect(h.ctx); });
    ASSERT_TRUE(ktest::eventually(
        [&] {
            for (const auto& e : h.fake.frames_of_type("event"))
                if (e.value("action", "") == "crashed" && e["payload"].value("server_id", "") == "s1") return true;
            return false;
        },
        kWait));
    h.ctx.cancel();
}

namespace {
// Makes the store take no write (as a full disk does) or take them again.
void storeWrites(korvane::database::Database& db, bool on) {
    auto c = db.GetDB().acquire();
    ASSERT_TRUE(c);
    c->db().exec(on ? "PRAGMA query_only = 0" : "PRAGMA query_only = 1");
}
std::vector<std::string> told(ktest::FakeDashboard& fake) {
    std::vector<std::string> out;
    for (const auto& e : fake.frames_of_type("event"))
        out.push_back(e.value("action", "") + " " + e["payload"].value("server_id", ""));
    return out;
}
}  // namespace

// The store stops taking writes while the dashboard is away: the events are
// held in memory, in order, said once; they reach the store once it takes
// writes again, and the dashboard from memory when it returns first.
TEST(Events, EventsTheStoreRefusesAreHeldUntilTheStoreOrTheDashboardTakesThem) {
    Harness h;
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    storeWrites(*h.db, false);
    ASSERT_TRUE(c.SendEvent(bg, "gameserver", "crashed", json{{"server_id", "s1"}}));
    ASSERT_TRUE(c.SendEvent(bg, "console", "output", json{{"server_id", "s1"}, {"line", "a"}}));
    ASSERT_TRUE(c.SendEvent(bg, "gameserver", "status_changed", json{{"server_id", "s2"}, {"status", "stopped"}}));
    EXPECT_TRUE(unsent(h).empty());
    const std::string said = "Event nicht gepuffert";
    const auto logs = h.logs->text();
    EXPECT_EQ(logs.find(said), logs.rfind(said)) << logs;  // once for the spell
    EXPECT_NE(logs.find("readonly"), std::string::npos) << logs;  // with its cause

    // Space again while the dashboard is still away: into the store, in order.
    storeWrites(*h.db, true);
    ASSERT_TRUE(ktest::eventually([&] { return unsent(h).size() == 3; }, kWait)) << h.logs->text();
    auto rows = unsent(h);
    EXPECT_EQ(rows[0].EventType, "crashed");
    EXPECT_EQ(rows[2].EventType, "status_changed");

    // Full again; the dashboard comes back first: the backlog, then the held one.
    storeWrites(*h.db, false);
    ASSERT_TRUE(c.SendEvent(bg, "gameserver", "crashed", json{{"server_id", "s3"}}));
    h.start();
    ASSERT_TRUE(h.wait_connected());
    const std::vector<std::string> want{"crashed s1", "output s1", "status_changed s2", "crashed s3"};
    ASSERT_TRUE(ktest::eventually([&] { return told(h.fake).size() >= want.size(); }, kWait)) << h.logs->text();
    EXPECT_EQ(told(h.fake), want);
    EXPECT_TRUE(ktest::eventually(  // said once the pass has handed them all over
        [&] { return h.logs->text().find("gehaltene Events an das Dashboard übergeben") != std::string::npos; },
        kWait));
    storeWrites(*h.db, true);
}

}  // namespace

// Lines of output come many a second: what became of each (sent, or kept
// while offline, and resent) is logged only at the debug level; every other
// event is logged at any level.
TEST(Events, LinesOfOutputAreLoggedOnlyAtTheDebugLevel) {
    using korvane::jsonlog::Level;
    struct Restore {
        ~Restore() { korvane::jsonlog::set_threshold(Level::debug); }
    } restore;
    struct Case {
        const char* ns;
        const char* action;
        Level level;
        bool logged;
    };
    const Case cases[] = {
        {"console", "output", Level::info, false},
        {"install", "output", Level::warn, false},
        {"console", "output", Level::debug, true},
        {"install", "output", Level::debug, true},
        {"gameserver", "status_changed", Level::info, true},
        {"gameserver", "readiness", Level::error, true},
    };
    Harness h;
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    auto logged = [&](const std::string& text) { return h.logs->text().find(text) != std::string::npos; };
    auto name = [](const Case& k) { return std::string(k.ns) + "." + k.action; };

    // Offline: the event is kept in the store either way.
    for (const auto& k : cases) {
        korvane::jsonlog::set_threshold(k.level);
        h.logs->clear();
        ASSERT_TRUE(c.SendEvent(bg, k.ns, k.action, json{{"server_id", "s1"}}));
        EXPECT_EQ(logged("⚠️  [SendEvent] Nicht verbunden - Event wird gepuffert"), k.logged) << name(k);
        EXPECT_EQ(logged("💾 [bufferEvent] Event gepuffert: " + name(k)), k.logged) << name(k);
    }
    ASSERT_EQ(unsent(h).size(), std::size(cases));

    // Resent after the registration, at the info level.
    korvane::jsonlog::set_threshold(Level::info);
    h.logs->clear();
    h.start();
    ASSERT_TRUE(h.wait_connected());
    ASSERT_TRUE(ktest::eventually([&] { return h.fake.frames_of_type("event").size() >= std::size(cases); }, kWait));
    ASSERT_TRUE(ktest::eventually([&] { return logged("✅ [flushBufferedEvents]"); }, kWait));
    EXPECT_TRUE(logged("📤 [SendEvent] Gesendet: gameserver.status_changed (server_id: s1)"));
    EXPECT_FALSE(logged("Gesendet: console.output"));
    EXPECT_FALSE(logged("Gesendet: install.output"));

    // Live: each case, then an event that is always logged, whose line tells
    // that the case's outcome has been handled.
    int seq = 0;
    for (const auto& k : cases) {
        korvane::jsonlog::set_threshold(k.level);
        h.logs->clear();
        ASSERT_TRUE(c.SendEvent(bg, k.ns, k.action, json{{"server_id", "live" + std::to_string(++seq)}}));
        ASSERT_TRUE(c.SendEvent(bg, "gameserver", "crashed", json{{"server_id", "mark" + std::to_string(seq)}}));
        ASSERT_TRUE(ktest::eventually(
            [&] { return logged("Gesendet: gameserver.crashed (server_id: mark" + std::to_string(seq) + ")"); }, kWait))
            << h.logs->text();
        EXPECT_EQ(logged("Gesendet: " + name(k) + " (server_id: live" + std::to_string(seq) + ")"), k.logged)
            << name(k);
    }
    EXPECT_TRUE(unsent(h).empty());
}
