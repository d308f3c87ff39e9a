/*
 * Checks how a Bus moves messages into the Queues subscribed to a topic. Publish encodes topic and
 * data as one JSON text, each queue under that topic receives it, and ExtractData turns the popped
 * text back into the data. Only the close test reads from a second thread; elsewhere the queues
 * are read once Publish has returned, so delivery must be complete by then.
 */
#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace korvane;
using namespace korvane::events;

namespace {

std::vector<std::string> drain(Queue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(ExtractData(*m));
    return out;
}

}  // namespace

TEST(Bus, FullSubscriberLosesOnlyItsOwnMessage) {
    Bus bus;
    auto small = std::make_shared<Queue>(4);
    auto roomy = std::make_shared<Queue>(16);
    bus.Subscribe("status", small);
    bus.Subscribe("status", roomy);
    // The fifth Publish still succeeds although the queue of 4 is full: the newest message is
    // dropped there and 1 to 4 stay, while roomy gets all 5.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(bus.Publish("status", std::to_string(i)));
    EXPECT_EQ(drain(*small), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(drain(*roomy), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(Bus, OneEncodingSharedByAllReceivers) {
    Bus bus;
    auto a = std::make_shared<Queue>(1), b = std::make_shared<Queue>(1);
    bus.Subscribe("status", a);
    bus.Subscribe("status", b);
    ASSERT_TRUE(bus.Publish("status", "running"));
    auto ma = a->TryPop(), mb = b->TryPop();
    ASSERT_TRUE(ma && mb);
    // Same pointer, not just equal text: a receiver that changed the message would change it for
    // the others too.
    EXPECT_EQ(ma.get(), mb.get());
    EXPECT_EQ(*ma, R"({"topic":"status","data":"running"})");
}

TEST(Bus, TopicsWithoutSubscribersAndOtherTopicsGetNothing) {
    Bus bus;
    auto q = std::make_shared<Queue>(4);
    bus.Subscribe("console output", q);
    EXPECT_TRUE(bus.Publish("stats", nlohmann::json{{"cpu_absolute", 1.5}}));
    EXPECT_TRUE(bus.Publish("status", "running"));
    EXPECT_EQ(q->Size(), 0u);
}

TEST(Bus, UnencodableDataIsRefusedAndNotDelivered) {
    Bus bus;
    auto q = std::make_shared<Queue>(4);
    bus.Subscribe("stats", q);
    // nlohmann::json dumps NaN as null without an error, so dumping alone would not bring about
    // this refusal.
    auto r = bus.Publish("stats", nlohmann::json{{"cpu", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_FALSE(r);
    EXPECT_EQ(q->Size(), 0u);
}

TEST(Bus, CloseEndsReadersAndLaterCallsDoNothing) {
    Bus bus;
    auto q = std::make_shared<Queue>(4);
    bus.Subscribe("status", q);
    ASSERT_TRUE(bus.Publish("status", "starting"));

    std::thread reader([&] {
        // The queued message still arrives, then the close.
        auto first = q->Pop(Context::background());
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(ExtractData(**first), "starting");
        auto end = q->Pop(Context::background());
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, nullptr);
    });
    // Close may run before or after the reader's first Pop; both orders must give the message
    // first and then the null pointer.
    bus.Close();
    bus.Close();
    reader.join();
    EXPECT_TRUE(q->Closed());

    EXPECT_TRUE(bus.Publish("status", "running"));
    auto late = std::make_shared<Queue>(4);
    bus.Subscribe("status", late);
    EXPECT_TRUE(bus.Publish("status", "running"));
    EXPECT_FALSE(late->Closed());
    EXPECT_EQ(late->Size(), 0u);
}

TEST(Bus, UnsubscribeRemovesFirstOccurrenceOnly) {
    Bus bus;
    auto q = std::make_shared<Queue>(8);
    bus.Subscribe("status", q);
    bus.Subscribe("status", q);
    bus.Unsubscribe("status", q);
    ASSERT_TRUE(bus.Publish("status", "x"));
    EXPECT_EQ(q->Size(), 1u);  // still subscribed once
    bus.Unsubscribe("status", q);
    ASSERT_TRUE(bus.Publish("status", "y"));
    EXPECT_EQ(q->Size(), 1u);
    bus.Unsubscribe("status", q);  // no longer there: nothing happens
    bus.Unsubscribe("nope", q);
    EXPECT_FALSE(q->Closed());
}

TEST(Bus, PopEndsWithTheContext) {
    Queue q(1);
    // Nobody publishes here, so only the 20 ms deadline can end Pop. That is an error result,
    // whereas a closed queue gives a successful result holding null.
    auto ctx = Context::background().with_timeout(std::chrono::milliseconds(20));
    auto r = q.Pop(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::timeout));
}

TEST(Bus, ExtractData) {
    Bus bus;
    auto q = std::make_shared<Queue>(8);
    bus.Subscribe("t", q);
    ASSERT_TRUE(bus.Publish("t", "running"));
    ASSERT_TRUE(bus.Publish("t", nlohmann::json{{"server_id", "7"}, {"cpu_absolute", 0.5}, {"memory_bytes", 10}}));
    // The literal is split because \xffb would be read as one hex escape. The invalid byte comes
    // back as U+FFFD, the bytes EF BF BD.
    ASSERT_TRUE(bus.Publish("t", std::string("a\xff" "b")));
    ASSERT_TRUE(bus.Publish("t", nullptr));
    auto got = drain(*q);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "running");
    EXPECT_EQ(got[1], R"({"cpu_absolute":0.5,"memory_bytes":10,"server_id":"7"})");
    EXPECT_EQ(got[2], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(got[3], "null");

    struct Case {
        std::string in, want;
    };
    // Text that does not parse comes back as it is, an object without data gives null, and a bare
    // JSON string keeps its quotes.
    for (const auto& c : std::vector<Case>{
             {"not json", "not json"},
             {R"({"topic":"x"})", "null"},
             {R"({"topic":"x","data":[1,"a"]})", R"([1,"a"])"},
             {R"("just text")", R"("just text")"},
         })
        EXPECT_EQ(ExtractData(c.in), c.want) << c.in;
}

TEST(SinkPool, CloseIsIdempotent) {
    SinkPool p;
    p.Close();
    p.Close();
    EXPECT_TRUE(p.Closed());
}
