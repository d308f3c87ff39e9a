#include "events/sender.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace korvane;
using namespace korvane::events;
using json = nlohmann::json;

namespace {

struct Sent {
    std::string ns, action;
    json payload;
};

}  // namespace

TEST(StatusEvent, EachPlaceKeepsItsKeys) {
    // The keys are the ones each reporter sends: plain, with the exit's or the
    // health check's time stamp, with a failed start's error.
    struct Case {
        const char* name;
        StatusDetail detail;
        json want;
    } cases[] = {
        {"plain", {}, {{"server_id", "s1"}, {"status", "running"}}},
        {"timestamp", {.timestamp = 1700000000}, {{"server_id", "s1"}, {"status", "running"}, {"timestamp", 1700000000}}},
        {"error", {.error = "kein Paket"}, {{"server_id", "s1"}, {"status", "running"}, {"error", "kein Paket"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> sent;
        EventSender send = [&](const Context&, const std::string& ns, const std::string& action, const json& p) {
            sent.push_back({ns, action, p});
            return Status{};
        };
        ASSERT_TRUE(sendStatus(send, Context::background(), "s1", "running", c.detail));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ns, "gameserver");
        EXPECT_EQ(sent[0].action, "status_changed");
        EXPECT_EQ(sent[0].payload, c.want);
        if (c.detail.timestamp) {
            EXPECT_TRUE(sent[0].payload["timestamp"].is_number_integer());
        }
    }
}

TEST(StatusEvent, SenderOutcomes) {
    const Context bg = Context::background();
    // No sender, or a slot not bound yet: nothing goes out, and that is no error.
    EXPECT_TRUE(sendStatus(EventSender{}, bg, "s1", "stopped"));
    SenderSlot slot;
    EXPECT_TRUE(sendStatus(slot, bg, "s1", "stopped"));

    // The sender's error comes back; so does an exception it throws.
    ASSERT_TRUE(slot.Bind([](const Context&, const std::string&, const std::string&, const json&) -> Status {
        return fail("offline");
    }));
    auto st = sendStatus(slot, bg, "s1", "stopped");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "offline");
    EventSender throws = [](const Context&, const std::string&, const std::string&, const json&) -> Status {
        throw std::runtime_error("kaputt");
    };
    st = sendStatus(throws, bg, "s1", "stopped");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "kaputt");
}
