// The offline event buffer stays within its bound of unsent rows and payload
// bytes: only streamed output goes, oldest first; states and outcomes stay
// whatever the bound; delivered rows neither count nor go; a drain reads
// behind its cursor in the order of buffering.
#include <fmt/format.h>

#include "store_fixture.hpp"
#include "support/log_capture.hpp"

using namespace korvane;
using namespace korvane::database;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The kinds of rows of the cases below, one letter each.
struct Kind {
    char letter;
    const char* ns;
    const char* action;
};
constexpr Kind kKinds[] = {
    // streamed output
    {'c', "console", "output"},
    {'u', "install", "output"},
    {'a', "gameserver", "readiness"},  // of server "a"
    {'b', "gameserver", "readiness"},  // of server "b"
    // states and outcomes
    {'s', "gameserver", "status_changed"},
    {'x', "gameserver", "crashed"},
    {'o', "install", "completed"},
    {'f', "install", "failed"},
    {'p', "install", "status"},
    {'q', "gameserver", "quota_status"},
    {'n', "backup", "completed"},  // a kind this store has never heard of
};

class EventBufferTest : public ::testing::Test {
protected:
    void open(EventBufferLimit lim, const std::string& file = "korvane.db") {
        store.reset();
        auto db = Database::New(dir.path() / file, {.clock = [this] { return clock.now(); }, .eventBuffer = lim});
        ASSERT_TRUE(db) << db.error().text();
        store = std::move(*db);
    }
    // Buffers a row of the kind with a payload of `bytes` bytes; gives what the bound dropped.
    int64_t log(char kind, std::size_t bytes = 2) {
        for (const auto& k : kKinds) {
            if (k.letter != kind) continue;
            const std::string entity = kind == 'a' || kind == 'b' ? std::string(1, kind) : "s1";
            auto r = store->LogEvent(k.action, k.ns, entity, std::string(bytes, 'x'));
            EXPECT_TRUE(r) << r.error().text();
            return r ? *r : -1;
        }
        ADD_FAILURE() << "no kind " << kind;
        return -1;
    }
    // The rows buffered so far as their letters, a dropped one as '.'
    // (row ids count from 1 in a fresh file).
    std::string left(const std::string& rows) {
        std::string out(rows.size(), '.');
        auto unsentRows = store->GetUnsentEvents(100000);
        EXPECT_TRUE(unsentRows);
        for (const auto& r : *unsentRows)
            if (r.ID >= 1 && r.ID <= static_cast<int64_t>(rows.size())) out[r.ID - 1] = rows[r.ID - 1];
        return out;
    }
    ktest::TempDir dir;
    kdbtest::ManualClock clock;
    std::unique_ptr<Database> store;
};

TEST_F(EventBufferTest, OnlyStreamedOutputGoesOldestFirstToStayWithinTheBound) {
    struct Case {
        const char* name;
        EventBufferLimit lim;
        std::string rows;                // kinds in order of buffering
        std::vector<std::size_t> sizes;  // payload bytes per row; empty: 2 each
        int64_t dropped;                 // what the LogEvent calls report together
        std::string left;
    };
    const Case cases[] = {
        // The 11th row passes 10 rows: back to 9, outcomes and states untouched.
        {"rows", {10, 1 << 20}, "sxocccccccccc", {}, 4, "sxo....cccccc"},
        {"every kind but streamed output stays", {5, 1 << 20}, "cusxofpqn", {}, 2, "..sxofpqn"},
        // 1200 bytes pass 1000: back to 900 or less.
        {"bytes", {1000, 1000}, "cccc", {300, 300, 300, 300}, 1, ".ccc"},
        {"bytes, several rows at once", {1000, 1000}, "cucuc", {100, 100, 100, 100, 900}, 4, "....c"},
        // A streamed row larger than the whole bound goes as well, after all older ones.
        {"streamed row above the bound", {1000, 1000}, "cxc", {100, 100, 2000}, 2, ".x."},
        {"outcome above the bound", {1000, 1000}, "cxc", {100, 2000, 100}, 2, ".x."},
        // A flood of one init's progress: the stage another server ended on
        // stays, and so does the newest of the flooding server.
        {"newest readiness of each server", {10, 1 << 20}, "abbbbbbbbbbbb", {}, 4, "a....bbbbbbbb"},
        {"readiness above the bound", {1000, 1000}, "aab", {100, 2000, 100}, 1, ".ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.lim, fmt::format("{}.db", &c - cases));
        int64_t dropped = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) dropped += log(c.rows[i], c.sizes.empty() ? 2 : c.sizes[i]);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(left(c.rows), c.left);
    }
}

TEST_F(EventBufferTest, DeliveredRowsNeitherCountNorGo) {
    open({10, 1 << 20});
    const std::string rows = std::string(10, 'c') + std::string(6, 'c');
    for (int i = 0; i < 10; ++i) ASSERT_EQ(log('c'), 0);
    auto sent = store->GetUnsentEvents(5);
    ASSERT_TRUE(sent);
    for (const auto& r : *sent) ASSERT_TRUE(store->MarkEventAsSent(r.ID));
    ASSERT_TRUE(store->MarkEventAsSent((*sent)[0].ID));  // twice: counted once
    ASSERT_TRUE(store->DeleteEvent((*sent)[1].ID));       // a delivered row deleted: no unsent row less
    for (int i = 10; i < 15; ++i) ASSERT_EQ(log('c'), 0);
    EXPECT_EQ(log('c'), 2);  // 11 unsent rows
    EXPECT_EQ(left(rows), ".......ccccccccc");
    auto c = store->GetDB().acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->db().execAndGet("SELECT COUNT(*) FROM event_log WHERE sent_to_dashboard = 1").getInt(), 4);
}

// A file written under another bound (or by an earlier run) is brought
// within the bound at opening; "oldest" is the order of buffering, whatever
// the clock said. Each trim is one counted log line.
TEST_F(EventBufferTest, BoundHoldsForRowsOfAnEarlierRunOldestByBuffering) {
    open({1000, 1 << 20});
    const std::string rows = "cxcccccccccc" "cc" "c";
    for (int i = 0; i < 12; ++i) ASSERT_EQ(log(rows[i]), 0);
    {
        auto c = store->GetDB().acquire();
        ASSERT_TRUE(c);
        // The last row was buffered after the clock was set back.
        c->db().exec("UPDATE event_log SET created_at = '2000-01-01 00:00:00' WHERE id = 12");
        // An index of streamed rows made by a run that listed other events.
        c->db().exec("DROP INDEX idx_event_streamed; CREATE INDEX idx_event_streamed ON event_log(id) "
                     "WHERE sent_to_dashboard = 0 AND event_type = 'output'");
    }
    ktest::LogCapture logs;
    open({10, 1 << 20});
    EXPECT_EQ(left(rows), ".x..cccccccc...");
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 1u);
    EXPECT_TRUE(logs.has("⚠️  [DB] 3 gepufferte Events verworfen (Puffergrenze 10 Events / 1 MiB, die ältesten "
                              "zuerst)"))
        << logs.text();
    EXPECT_EQ(log('c'), 0);
    // A deleted unsent row makes room.
    auto first = store->GetUnsentEvents(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->DeleteEvent((*first)[0].ID));  // the crash
    EXPECT_EQ(log('c'), 0);
    EXPECT_EQ(log('c'), 2);
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 2u);
}

// While states and outcomes alone fill the buffer, it keeps them and says so
// once; each streamed row then goes as it comes, counted per tenth of the
// bound and once more when the buffer is back at nine tenths.
TEST_F(EventBufferTest, KeptRowsAlonePassingTheBoundAreLoggedOnceAndStreamedDropsCounted) {
    open({100, 1 << 20});
    ktest::LogCapture logs;
    for (int i = 0; i < 105; ++i) ASSERT_EQ(log('s'), 0);
    const std::string note = "⚠️  [DB] Puffergrenze 100 Events / 1 MiB überschritten: ";
    EXPECT_EQ(count(logs.text(), note), 1u) << logs.text();
    EXPECT_TRUE(logs.has(note + "101 ungesendete Events (202 Bytes) werden behalten, Zustände und Ergebnisse "
                                "werden nie verworfen"))
        << logs.text();
    for (int i = 0; i < 25; ++i) ASSERT_EQ(log('c'), 1);
    EXPECT_EQ(count(logs.text(), "⚠️  [DB] 10 gepufferte Events verworfen"), 2u) << logs.text();
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 2u);
    EXPECT_EQ(count(logs.text(), note), 1u);

    // Delivered down to nine tenths: the rest of the count, and the spell ends.
    auto rows = store->GetUnsentEvents(15);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) ASSERT_TRUE(store->MarkEventAsSent(r.ID));
    EXPECT_TRUE(logs.has("⚠️  [DB] 5 gepufferte Events verworfen")) << logs.text();
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 3u);
    // Passing the bound again is said again.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(log('x'), 0);
    EXPECT_EQ(count(logs.text(), note), 2u) << logs.text();
    auto all = store->GetUnsentEvents(1000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 101u);
}

// A drain reads behind its cursor in the order of buffering: rows it handled
// but left unsent (a failed resend) are not offered again, rows buffered
// meanwhile come after, also when the clock was set back before them.
TEST_F(EventBufferTest, CursorReadsBehindTheRowsAlreadyReadWhateverTheClockDid) {
    open({});
    auto ids = [](const std::vector<EventLog>& rows) {
        std::string out;
        for (const auto& r : rows) out += fmt::format("{} ", r.ID);
        return out;
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(log('s'), 0);
        if (i == 1) clock.advance(std::chrono::seconds(1));
    }
    EventCursor cursor;
    auto first = store->GetUnsentEventsAfter(cursor, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(ids(*first), "1 2 3 ");
    ASSERT_TRUE(store->MarkEventAsSent((*first)[0].ID));
    ASSERT_TRUE(store->IncrementEventRetry((*first)[1].ID));  // stays unsent
    clock.advance(-std::chrono::seconds(3600));
    ASSERT_EQ(log('x'), 0);
    auto next = store->GetUnsentEventsAfter(cursor, 10);
    ASSERT_TRUE(next);
    EXPECT_EQ(ids(*next), "4 5 6 ");
    auto end = store->GetUnsentEventsAfter(cursor, 10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    auto all = store->GetUnsentEvents(100);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), "2 3 4 5 6 ");
}

}  // namespace
