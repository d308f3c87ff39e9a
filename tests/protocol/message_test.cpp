/*
 * Checks how messages become wire frames and back, and how a payload alone is turned into text and
 * read again. Frames are compared byte for byte, with field order and closing newline, and the
 * direct encoder has to match the one that goes through ToJSON. Damaged UTF-8 must be repaired
 * when writing, and malformed or too deeply nested text must be refused with an ordinary error
 * when reading.
 */
#include "protocol/message.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::protocol;
using nlohmann::json;

TEST(Message, EventFrameKeepsFieldOrderAndLeavesOutEmptyKeys) {
    Message m = NewEvent("gameserver", "status_changed", json{{"status", "running"}, {"server_id", "7"}});
    std::string wire = EncodeFrame(m);
    ASSERT_EQ(wire.back(), '\n');
    // Id and timestamp are made at run time, so they are copied from the message. In the payload
    // server_id precedes status, because its keys are sorted, while the frame's own fields keep a
    // fixed order.
    std::string expected = "{\"type\":\"event\",\"id\":\"" + m.ID + "\",\"timestamp\":" + std::to_string(m.Timestamp) +
                           ",\"namespace\":\"gameserver\",\"action\":\"status_changed\","
                           "\"payload\":{\"server_id\":\"7\",\"status\":\"running\"}}\n";
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(wire, EncodeFrame(ToJSON(m)));  // the fast path and the general one agree
    EXPECT_EQ(m.ID.size(), 19u);
    EXPECT_EQ(m.ID.find_first_not_of("0123456789"), std::string::npos);

    // An empty or absent payload is left out.
    for (json p : {json(), json::object()}) {
        Message e = NewEvent("console", "output", p);
        EXPECT_EQ(EncodeFrame(e).find("payload"), std::string::npos);
    }
    // The rare fields, when set, come last in field order.
    Message r = NewEvent("install", "x", nullptr);
    // False rather than true: the field must be written because it is set, not because it is true.
    r.Success = false;
    r.Error = "e";
    auto o = ToJSON(r);
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "timestamp", "namespace", "action", "success", "error"}));
    EXPECT_EQ(EncodeFrame(r), EncodeFrame(o));
}

TEST(Message, InvalidUtf8IsReplacedNotThrown) {
    // Neither byte can occur in UTF-8, and each becomes one replacement character, EF BF BD. By
    // default nlohmann's dump throws on such text.
    json p{{"line", std::string("ok \xff\xfe end")}};
    Message m = NewEvent("console", "output", p);
    std::string wire;
    ASSERT_NO_THROW(wire = EncodeFrame(m));
    EXPECT_NE(wire.find("ok \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos);
    // A lead byte whose continuation is cut off, not a stray byte as above.
    ASSERT_NO_THROW(EncodeFrame(json{{"k", std::string("\xc3")}}));
    auto text = PayloadToJSON(p);
    ASSERT_TRUE(text);
    json back;
    ASSERT_TRUE(PayloadFromJSON(*text, back));
    EXPECT_EQ(back["line"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(Message, DecodeFrameAndPayloadTexts) {
    struct Case {
        std::string text;
        bool ok;
    };
    // In the row with 100 brackets the escaped quote keeps the text open, so the brace behind it
    // does not count either.
    for (const auto& c : std::vector<Case>{{"{\"type\":\"command\"}", true},
                                           {"null", true},
                                           {"[1,2]", false},
                                           {"\"text\"", false},
                                           {"not json", false},
                                           {"", false},
                                           // Nesting: 64 levels (the frame object is one) pass, 65 do not;
                                           // brackets inside texts do not count.
                                           {"{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}", true},
                                           {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", false},
                                           {"{\"a\":\"" + std::string(100, '[') + "\\\"{\"}", true},
                                           {"{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
                                            false}}) {
        auto r = DecodeFrame(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            // Holds for "null" as well, which is accepted and comes back as an object.
            EXPECT_TRUE(r->is_object()) << c.text;
        } else {
            EXPECT_EQ(r.error().text(), "failed to unmarshal JSON");
        }
    }
    EXPECT_EQ(*PayloadToJSON(nullptr), "{}");
    EXPECT_EQ(*PayloadToJSON(json{{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
    // Filled beforehand to show that old content is replaced, not kept or merged.
    json target{{"old", 1}};
    ASSERT_TRUE(PayloadFromJSON("", target));
    EXPECT_EQ(target, json::object());
    for (const std::string& text : {std::string("{broken"), "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"}) {
        auto bad = PayloadFromJSON(text, target);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().text().starts_with("payload unmarshal error: ")) << bad.error().text();
    }
}

}  // namespace
