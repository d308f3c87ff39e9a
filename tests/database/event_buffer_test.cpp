// The offline event buffer stays within its bound of unsent rows and payload
// bytes: the oldest unsent rows go first, delivered rows neither count nor go,
// and a drain reads behind its cursor.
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

class EventBufferTest : public ::testing::Test {
protected:
    void open(EventBufferLimit lim, const std::string& file = "korvane.db") {
        store.reset();
        auto db = Database::New(dir.path() / file, {.clock = [this] { return clock.now(); }, .eventBuffer = lim});
        ASSERT_TRUE(db) << db.error().text();
        store = std::move(*db);
    }
    // Buffers a row for entity "s<n>" with a payload of `bytes` bytes; gives what the bound dropped.
    int64_t log(int n, std::size_t bytes = 2) {
        auto r = store->LogEvent("status_changed", "gameserver", fmt::format("s{}", n), std::string(bytes, 'x'));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : -1;
    }
    std::string unsent() {
        auto rows = store->GetUnsentEvents(100000);
        EXPECT_TRUE(rows);
        std::string out;
        for (const auto& r : *rows) out += (out.empty() ? "" : ",") + r.EntityID;
        return out;
    }

    ktest::TempDir dir;
    kdbtest::ManualClock clock;
    std::unique_ptr<Database> store;
};

TEST_F(EventBufferTest, OldestUnsentRowsGoToStayWithinTheBound) {
    struct Case {
        const char* name;
        EventBufferLimit lim;
        std::vector<std::size_t> sizes;  // payload bytes of the rows s0, s1, ... in order
        std::vector<int64_t> dropped;    // what each LogEvent reports
        std::string left;
    };
    const Case cases[] = {
        // The 11th row passes 10 rows: back to 9.
        {"rows", {10, 1 << 20}, std::vector<std::size_t>(11, 2), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         "s2,s3,s4,s5,s6,s7,s8,s9,s10"},
        // 1200 bytes pass 1000: back to 900 or less.
        {"bytes", {1000, 1000}, {300, 300, 300, 300}, {0, 0, 0, 1}, "s1,s2,s3"},
        {"bytes, several rows at once", {1000, 1000}, {100, 100, 100, 100, 900}, {0, 0, 0, 0, 4}, "s4"},
        // A row larger than the whole bound goes as well, after all older ones.
        {"row above the bound", {1000, 1000}, {100, 100, 2000}, {0, 0, 3}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.lim, fmt::format("{}.db", &c - cases));
        std::vector<int64_t> dropped;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) dropped.push_back(log(static_cast<int>(i), c.sizes[i]));
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(unsent(), c.left);
    }
}

TEST_F(EventBufferTest, DeliveredRowsNeitherCountNorGo) {
    open({10, 1 << 20});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(log(i), 0);
    auto rows = store->GetUnsentEvents(5);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) ASSERT_TRUE(store->MarkEventAsSent(r.ID));
    ASSERT_TRUE(store->MarkEventAsSent((*rows)[0].ID));  // twice: counted once
    ASSERT_TRUE(store->DeleteEvent((*rows)[1].ID));       // a delivered row deleted: no unsent row less
    for (int i = 10; i < 15; ++i) ASSERT_EQ(log(i), 0);
    EXPECT_EQ(log(15), 2);  // 11 unsent rows
    EXPECT_EQ(unsent(), "s7,s8,s9,s10,s11,s12,s13,s14,s15");
    auto c = store->GetDB().acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->db().execAndGet("SELECT COUNT(*) FROM event_log WHERE sent_to_dashboard = 1").getInt(), 4);
}

// A file written under another bound (or by an earlier run) is brought
// within the bound at opening; "oldest" is by time of buffering, then by id.
// Each trim is one counted log line.
TEST_F(EventBufferTest, BoundHoldsForRowsOfAnEarlierRunOldestByTime) {
    open({1000, 1 << 20});
    for (int i = 0; i < 12; ++i) ASSERT_EQ(log(i), 0);
    {
        auto c = store->GetDB().acquire();
        ASSERT_TRUE(c);
        // s11 was buffered before the others (a clock set back meanwhile).
        c->db().exec("UPDATE event_log SET created_at = '2000-01-01 00:00:00' WHERE entity_id = 's11'");
    }
    ktest::LogCapture logs;
    open({10, 1 << 20});
    EXPECT_EQ(unsent(), "s2,s3,s4,s5,s6,s7,s8,s9,s10");
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 1u);
    EXPECT_TRUE(logs.has("⚠️  [DB] 3 gepufferte Events verworfen (Puffergrenze 10 Events / 1 MiB, die ältesten "
                              "zuerst)"))
        << logs.text();
    EXPECT_EQ(log(12), 0);
    // A deleted unsent row makes room.
    auto rows = store->GetUnsentEvents(1);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(store->DeleteEvent((*rows)[0].ID));
    EXPECT_EQ(log(13), 0);
    EXPECT_EQ(log(14), 2);
    EXPECT_EQ(count(logs.text(), "gepufferte Events verworfen"), 2u);
}

// A drain reads behind its cursor: rows it handled but left unsent (a failed
// resend) are not offered again, rows buffered meanwhile come after.
TEST_F(EventBufferTest, CursorReadsBehindTheRowsAlreadyRead) {
    open({});
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(log(i), 0);
        if (i == 1) clock.advance(std::chrono::seconds(1));
    }
    EventCursor cursor;
    auto first = store->GetUnsentEventsAfter(cursor, 3);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[2].EntityID, "s2");
    ASSERT_TRUE(store->MarkEventAsSent((*first)[0].ID));
    ASSERT_TRUE(store->IncrementEventRetry((*first)[1].ID));  // stays unsent
    ASSERT_EQ(log(5), 0);
    auto next = store->GetUnsentEventsAfter(cursor, 10);
    ASSERT_TRUE(next);
    std::string ids;
    for (const auto& r : *next) ids += r.EntityID + " ";
    EXPECT_EQ(ids, "s3 s4 s5 ");
    auto end = store->GetUnsentEventsAfter(cursor, 10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    EXPECT_EQ(unsent(), "s1,s2,s3,s4,s5");
}

}  // namespace
