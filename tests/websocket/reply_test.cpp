// The reply writer: each kind of reply value and the exact frame and log
// lines it gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "websocket/reply.hpp"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using korvane::websocket::Reply;

// Handed to frame() in place of the current time, so that stamped frames can be compared byte for
// byte.
constexpr std::int64_t kNow = 1700000000;

// Compares whole strings, so key order counts. The plain json type sorts its keys, which puts id
// before payload before type; the ordered type keeps insertion order and starts with type.
TEST(Reply, FramesOfEveryKind) {
    struct Case {
        const char* name;
        Reply reply;
        std::string id;
        // Written without the final newline, which the loop adds, as each frame ends in exactly
        // one.
        std::string frame;
    };
    // The quote and the backslash must come out escaped, and the lone byte 0xff as the replacement
    // character EF BF BD; a strict dump would throw on it.
    const std::string bad = "i\"d\\\xff";  // escaped, and invalid UTF-8 replaced
    // In the second case the data replaces success false with true, the stamp with 5 and the error
    // text with null. Data that is no object is dropped and the base keys remain. A text reply is
    // neither parsed nor given the id, and its own newline is not doubled.
    std::vector<Case> cases{
        {"general", Reply::Response("task:cancel", "t1", true, ""), "c1",
         R"({"id":"c1","payload":{"action":"task:cancel","error":"","server_id":"t1","success":true,"timestamp":1700000000},"type":"command_response"})"},
        {"general, data keys win over the base keys",
         Reply::Response("gameserver.rcon_status", "s1", false, "kaputt",
                         json{{"success", true}, {"timestamp", 5}, {"error", nullptr}, {"raw", "x"}}),
         "c2",
         R"({"id":"c2","payload":{"action":"gameserver.rcon_status","error":null,"raw":"x","server_id":"s1","success":true,"timestamp":5},"type":"command_response"})"},
        {"general, data that is no object", Reply::Response("a", "", false, "e", json::array({1})), "",
         R"({"id":"","payload":{"action":"a","error":"e","server_id":"","success":false,"timestamp":1700000000},"type":"command_response"})"},
        {"game server", Reply::Gameserver("gameserver.start", "5", false, "server_id fehlt"), "c3",
         R"({"id":"c3","payload":{"action":"gameserver.start","error":"server_id fehlt","server_id":"5","success":false,"timestamp":1700000000},"type":"command_response"})"},
        {"virtual", Reply::Virtual("virtual.create", "f", true, "", "/srv/f"), "c4",
         R"({"id":"c4","payload":{"action":"virtual.create","error":"","server_id":"f","server_path":"/srv/f","success":true,"timestamp":1700000000},"type":"command_response"})"},
        {"task, without an error key", Reply::Task("gameserver.stop", "s1", "t-1", "queued", "Task erfolgreich erstellt"),
         "c5",
         R"({"id":"c5","payload":{"action":"gameserver.stop","message":"Task erfolgreich erstellt","server_id":"s1","success":true,"task_id":"t-1","task_status":"queued","timestamp":1700000000},"type":"command_response"})"},
        {"handler payload, no stamp",
         Reply::Payload({{"action", "gameserver.logs"}, {"server_id", "s1"}, {"success", true}, {"lines", {"a"}}, {"count", 1}},
                        Reply::Stamp::none, {}),
         "c6",
         R"({"id":"c6","payload":{"action":"gameserver.logs","count":1,"lines":["a"],"server_id":"s1","success":true},"type":"command_response"})"},
        {"handler payload, stamped",
         Reply::Payload({{"action", "gameserver.install"}, {"server_id", "7"}, {"success", true}, {"allocated_ports", json::object()}},
                        Reply::Stamp::now, {}),
         "c7",
         R"({"id":"c7","payload":{"action":"gameserver.install","allocated_ports":{},"server_id":"7","success":true,"timestamp":1700000000},"type":"command_response"})"},
        {"flat", Reply::Flat("command_response", {{"command", "task:list"}, {"success", true}, {"count", 0}, {"tasks", json::array()}},
                             Reply::Stamp::none, {}),
         "c8", R"({"command":"task:list","count":0,"id":"c8","success":true,"tasks":[],"type":"command_response"})"},
        {"flat of another type, stamped",
         Reply::Flat("response", {{"success", true}, {"data", {{"removed", 0}}}}, Reply::Stamp::now, {}), "c9",
         R"({"data":{"removed":0},"id":"c9","success":true,"timestamp":1700000000,"type":"response"})"},
        {"ordered, the stamp last",
         Reply::Ordered(ojson{{"action", "gameserver.files.read"}, {"server_id", "s1"}, {"success", true},
                              {"data", ojson{{"content", "eA=="}, {"path", "a"}}}},
                        Reply::Stamp::now, {}),
         "c10",
         R"({"type":"command_response","id":"c10","payload":{"action":"gameserver.files.read","server_id":"s1","success":true,"data":{"content":"eA==","path":"a"},"timestamp":1700000000}})"},
        {"odd id", Reply::Gameserver("x", "", true, ""), bad,
         "{\"id\":\"i\\\"d\\\\\xef\xbf\xbd\",\"payload\":{\"action\":\"x\",\"error\":\"\",\"server_id\":\"\",\"success\":true,"
         "\"timestamp\":1700000000},\"type\":\"command_response\"}"},
        {"text as it is", Reply::Text("{\"whatever\":1}\n", {}), "c11", "{\"whatever\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply that already holds its content has to be told apart from Later(), checked after
        // the loop.
        EXPECT_FALSE(c.reply.later());
        // Called on a const reply, so this form must leave the content intact; the next check
        // copies from the same object.
        EXPECT_EQ(c.reply.frame(c.id, kNow), c.frame + "\n");
        // The temporary copy selects the overload for rvalues, which may use up the copy while the
        // case itself stays whole.
        EXPECT_EQ(Reply(c.reply).frame(c.id, kNow), c.frame + "\n");  // the moving form gives the same
    }
    EXPECT_TRUE(Reply::Later().later());
}

// The second id holds a quote, a backslash, an invalid byte and a control character, so the head
// must escape and replace exactly as the ordered form does.
TEST(Reply, OrderedHeadAndTailFrameAPayloadWrittenAsText) {
    // A payload written in pieces between head and tail gives the bytes of
    // the ordered form.
    for (const std::string id : {"c1", "i\"d\\\xff\x01"}) {
        // The payload brings its own timestamp. The ordered form is asked to stamp with kNow, yet
        // must equal the text that says 7, so an existing timestamp is neither replaced nor
        // repeated.
        ojson payload{{"action", "gameserver.files.list"}, {"server_id", "s1"}, {"success", true}, {"timestamp", 7}};
        // This works because payload is the last key of the ordered frame: after it the tail only
        // has to close the outer object and end the line.
        std::string text = Reply::OrderedHead(id) + payload.dump() + std::string(Reply::kOrderedTail);
        EXPECT_EQ(text, Reply::Ordered(payload, Reply::Stamp::now, {}).frame(id, kNow));
    }
}

// A reply carries the log lines for both outcomes, and the sender picks one after the write. Each
// factory has its own wording, except that Response and ResponseText share theirs.
TEST(Reply, LogLinesOfEveryKind) {
    struct Case {
        Reply reply;
        // The order here is the sent line, then the failure line, the reverse of the pair passed
        // to Flat and Text, where the failure comes first.
        std::string sent, failed;
    };
    // Lines given by the caller are returned word for word, without an id added. An empty sent
    // line stays empty and is not filled with a default, as the Flat case shows.
    std::vector<Case> cases{
        {Reply::Response("a", "", true, ""), "✅ Command Response gesendet (ID: c1)", "❌ Fehler beim Senden der Response"},
        {Reply::ResponseText("{}\n"), "✅ Command Response gesendet (ID: c1)", "❌ Fehler beim Senden der Response"},
        {Reply::Gameserver("a", "", true, ""), "✅ Gameserver Response gesendet (ID: c1)",
         "❌ Fehler beim Senden der Gameserver Response"},
        {Reply::Virtual("a", "", true, "", ""), "✅ Virtual Server Response gesendet (ID: c1)",
         "❌ Fehler beim Senden der Virtual Server Response"},
        {Reply::Task("a", "", "t-9", "queued", ""), "✅ Gameserver Task Response gesendet (ID: c1, Task: t-9)",
         "❌ Fehler beim Senden der Gameserver Task Response"},
        {Reply::Flat("command_response", json::object(), Reply::Stamp::none, {"❌ eigener Fehler", ""}), "",
         "❌ eigener Fehler"},
        {Reply::Text("{}\n", {"❌ eigener Fehler", "✅ eigene Zeile"}), "✅ eigene Zeile", "❌ eigener Fehler"},
    };
    // Only the sent line takes the command id; the failure line is the same for any id. The task
    // reply also names its own task, t-9.
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.sentLine("c1"), c.sent);
        EXPECT_EQ(c.reply.failedLine(), c.failed);
    }
}

}  // namespace
