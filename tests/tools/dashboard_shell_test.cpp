// The fake dashboard's typed commands: which frame a line becomes, which
// lines are refused, and how the daemon's frames read on the terminal.
#include <gtest/gtest.h>

#include "tools/dashboard_shell.hpp"

using korvane::tools::DashboardShell;
using korvane::tools::Demo;
using korvane::tools::Eingabe;
using korvane::tools::Local;
using nlohmann::json;

namespace {

Demo demo() {
    Demo d;
    d.package = json{{"format", "KXPKG_v1"}, {"identity", {{"slug", "demo"}}}};
    d.image = "korvane-test/kxdemo:latest";
    return d;
}

// Every key of want is in got with the same value (objects compared key by key).
::testing::AssertionResult contains(const json& got, const json& want, const std::string& at = "") {
    if (!want.is_object()) {
        if (got == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << at << ": " << got.dump() << " != " << want.dump();
    }
    if (!got.is_object()) return ::testing::AssertionFailure() << at << " is no object: " << got.dump();
    for (auto it = want.begin(); it != want.end(); ++it) {
        if (!got.contains(it.key())) return ::testing::AssertionFailure() << at << "." << it.key() << " missing";
        if (auto r = contains(got[it.key()], it.value(), at + "." + it.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* line;
    const char* command;  // expected command name; null: an error is expected
    json payload;         // keys the payload must hold; for errors, {"error": part of the text}
};

}  // namespace

TEST(DashboardShell, LinesBecomeCommandFrames) {
    const Demo d = demo();
    const Case cases[] = {
        {"start 1001", "gameserver.start",
         {{"server_id", "1001"},
          {"guild_id", "demo"},
          {"package", d.package},
          {"game_data",
           {{"docker_image", d.image},
            {"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"done_string", "Server is Ready"}}}}}}},
        {"  start   1001  ", "gameserver.start", {{"server_id", "1001"}}},
        {"start", nullptr, {{"error", "needs a server id"}}},
        {"start 1001 1002", nullptr, {{"error", "takes one server id"}}},
        {"stop 1001", "gameserver.stop", {{"server_id", "1001"}, {"guild_id", "demo"}}},
        {"restart 1001", "gameserver.restart", {{"server_id", "1001"}, {"guild_id", "demo"}}},
        {"attach 1001", "console:attach", {{"server_id", "1001"}, {"client_id", "terminal"}}},
        {"detach 1001", "console:detach", {{"server_id", "1001"}, {"client_id", "terminal"}}},
        // The text after the id is kept as typed, inner blanks included.
        {"send 1001 say hi  there", "console:send", {{"server_id", "1001"}, {"command", "say hi  there"}}},
        {"send 1001", nullptr, {{"error", "needs a text"}}},
        {"send", nullptr, {{"error", "needs a server id"}}},
        {"logs 1001", "gameserver.logs", {{"server_id", "1001"}}},
        {"logs 1001 20", "gameserver.logs", {{"server_id", "1001"}, {"lines", 20}}},
        {"logs 1001 0", nullptr, {{"error", "above 0"}}},
        {"logs 1001 20x", nullptr, {{"error", "above 0"}}},
        {"logs 1001 -3", nullptr, {{"error", "above 0"}}},
        {"tasks 1001", "task:list", {{"server_id", "1001"}}},
        {"tasks 1001 1002", nullptr, {{"error", "at most one"}}},
        {"task 42", "task:get", {{"task_id", "42"}}},
        {"cancel 42", "task:cancel", {{"task_id", "42"}}},
        {"task", nullptr, {{"error", "one task id"}}},
        {"cmd gameserver.rcon_status {\"server_id\": \"7\"}", "gameserver.rcon_status", {{"server_id", "7"}}},
        {"cmd orphans.cleanup", "orphans.cleanup", json::object()},
        {"cmd gameserver.logs [1]", nullptr, {{"error", "not a JSON object"}}},
        {"cmd", nullptr, {{"error", "needs a command name"}}},
        {"{\"command\": \"task:list\", \"payload\": {\"server_id\": \"9\"}}", "task:list", {{"server_id", "9"}}},
        {"{\"command\": \"x\"", nullptr, {{"error", "not a JSON object"}}},
        {"frobnicate 1001", nullptr, {{"error", "unknown command \"frobnicate\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DashboardShell shell(d);
        auto in = shell.Parse(c.line);
        if (!c.command) {
            ASSERT_FALSE(in) << "accepted";
            EXPECT_NE(in.error().text().find(c.payload["error"].get<std::string>()), std::string::npos)
                << in.error().text();
            continue;
        }
        ASSERT_TRUE(in) << in.error().text();
        auto* frame = std::get_if<json>(&*in);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ((*frame)["type"], "command");
        EXPECT_EQ((*frame)["id"], "t1");
        EXPECT_EQ((*frame)["command"], c.command);
        EXPECT_TRUE(contains((*frame)["payload"], c.payload));
    }
}

TEST(DashboardShell, LocalRequestsBlankLinesAndWholeFrames) {
    DashboardShell shell(demo());
    auto is_local = [&](const char* line, Local want) {
        auto in = shell.Parse(line);
        return in && std::holds_alternative<Local>(*in) && std::get<Local>(*in) == want;
    };
    EXPECT_TRUE(is_local("help", Local::help));
    EXPECT_TRUE(is_local("quit", Local::quit));
    EXPECT_TRUE(is_local("exit", Local::quit));
    for (const char* blank : {"", "   ", "\t\r"}) {
        auto in = shell.Parse(blank);
        ASSERT_TRUE(in);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*in)) << "[" << blank << "]";
    }
    // A frame with a type of its own goes out unchanged: no id is added.
    auto raw = shell.Parse(R"({"type": "broadcast", "message": "hi"})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::get<json>(*raw), (json{{"type", "broadcast"}, {"message", "hi"}}));
    // A command with its own id keeps it.
    auto own = shell.Parse(R"({"id": "mine", "command": "task:get", "payload": {"task_id": "1"}})");
    ASSERT_TRUE(own);
    EXPECT_EQ(std::get<json>(*own)["id"], "mine");
}

TEST(DashboardShell, IdsCountUpAndTasksDefaultsToTheLastServer) {
    DashboardShell shell(demo());
    auto fresh = shell.Parse("tasks");
    ASSERT_FALSE(fresh);
    EXPECT_NE(fresh.error().text().find("no server named yet"), std::string::npos);
    // A refused line names no server and uses no id.
    ASSERT_FALSE(shell.Parse("send 5"));
    ASSERT_FALSE(shell.Parse("tasks"));
    auto a = shell.Parse("start 5");
    auto b = shell.Parse("logs 6 3");
    auto c = shell.Parse("tasks");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::get<json>(*a)["id"], "t1");
    EXPECT_EQ(std::get<json>(*b)["id"], "t2");
    EXPECT_EQ(std::get<json>(*c)["id"], "t3");
    EXPECT_EQ(std::get<json>(*c)["payload"]["server_id"], "6");
}

TEST(DashboardShell, DaemonFramesReadAsLines) {
    struct D {
        json frame;
        std::string want;
    };
    const D cases[] = {
        {{{"type", "event"}, {"namespace", "console"}, {"action", "output"},
          {"payload", {{"server_id", "1001"}, {"client_id", "terminal"}, {"line", "Server is Ready"}}}},
         "[1001] > Server is Ready\n"},
        {{{"type", "event"}, {"namespace", "gameserver"}, {"action", "status_changed"},
          {"payload", {{"server_id", "1001"}, {"status", "error"}, {"error", "kein Paket"}}}},
         "[1001] status: error (kein Paket)\n"},
        {{{"type", "heartbeat"}, {"payload", {{"cpu", 1}}}}, ""},
        {{{"type", "command_response"}, {"id", "t2"},
          {"payload", {{"action", "gameserver.start"}, {"server_id", "1"}, {"success", false},
                       {"error", "Gameserver nicht gefunden"}, {"timestamp", 1}}}},
         "reply t2 gameserver.start: FAILED: Gameserver nicht gefunden {\"server_id\":\"1\"}\n"},
        {{{"type", "command_response"}, {"id", "t3"},
          {"payload", {{"action", "gameserver.logs"}, {"server_id", "1"}, {"success", true}, {"count", 2},
                       {"lines", {"a", "b"}}}}},
         "reply t3 gameserver.logs: ok {\"count\":2,\"server_id\":\"1\"}\n    | a\n    | b\n"},
        // The attach reply has no payload; its history is shown line by line.
        {{{"type", "command_response"}, {"id", "t4"}, {"command", "console:attach"}, {"server_id", "1"},
          {"success", true}, {"data", {{"client_id", "terminal"}, {"history", {"boot"}}}}},
         "reply t4 console:attach: ok {\"data\":{\"client_id\":\"terminal\"},\"server_id\":\"1\"}\n    | boot\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(DashboardShell::Describe(c.frame), c.want) << c.frame.dump();
}
