// The message loop: envelope checks, dispatch by exact name, the fallback
// actions, malformed frames, and commands that run long.
#include <gtest/gtest.h>

#include <latch>
#include <semaphore>

#include "harness.hpp"
#include "gameserver/docker/console.hpp"

#include <mutex>
#include <span>
#include "websocket/dispatch.hpp"
#include "websocket/handlers_backup.hpp"
#include "websocket/handlers_config.hpp"
#include "websocket/handlers_files.hpp"
#include "websocket/handlers_migration.hpp"
#include "websocket/handlers_rcon.hpp"
#include "websocket/handlers_rootserver.hpp"
#include "websocket/handlers_sftp.hpp"
#include "websocket/handlers_uninstall.hpp"
#include "websocket/handlers_update.hpp"

namespace {

using namespace wstest;
using korvane::Context;
using korvane::websocket::Client;
using korvane::websocket::Command;
using korvane::websocket::Reply;

// Wires up the router without starting a connection. Add throws std::logic_error on a clash of
// names, so two handler objects claiming one name would already end the test during the add calls;
// the checks after them compare the finished table with itself and with the plain actions.
TEST(Dispatch, TableHasEveryCommandOnce) {
    // Every handler object of the start-up on one router: none takes a name
    // that another (or a plain action) has, and the table is what they added.
    Harness h;
    Client& c = h.make();
    h.add<ws::BackupHandlers>(c, h.manager);
    h.add<ws::ConfigHandlers>(c, h.manager);
    h.add<ws::FileHandlers>(c, h.manager);
    h.add<ws::MigrationHandlers>(c, h.manager);
    h.add<ws::RconHandlers>(c, ws::RconHandlers::ContainerIPOf(h.manager));
    h.add<ws::RootserverHandlers>(c, *h.volumes, h.db.get(), h.cfg.Filesystem);
    h.add<ws::SftpHandlers>(c, h.db.get());
    h.add<ws::UninstallHandlers>(c, h.manager, h.ports.get());
    h.add<ws::UpdateHandlers>(c, h.manager);
    const auto& names = c.router().Names();
    // The set drops repeated names, so equal sizes mean that no name is listed twice.
    std::set<std::string_view> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const auto& n : names) EXPECT_NE(c.router().Find(n), nullptr) << n;
    // A plain action must stay out of the table. Names and kFallbackActions are kept apart, and
    // the router itself refuses a name such as "stop".
    for (auto plain : ws::kFallbackActions) EXPECT_FALSE(unique.contains(plain)) << plain;
    EXPECT_TRUE(unique.contains("daemon.update"));
    EXPECT_TRUE(unique.contains("gameserver.files.mv"));
}

TEST(Dispatch, RouterRefusesWiringFaults) {
    korvane::websocket::Router r;
    // Registration only needs something callable; no command is dispatched here, so the handler
    // never runs.
    auto noop = [](const Context&, const Command&) { return Reply::Later(); };
    r.Add("task:get", noop);
    r.Add("task:cancel", noop);
    EXPECT_NE(r.Find("task:get"), nullptr);
    EXPECT_EQ(r.Find("task:list"), nullptr);
    EXPECT_THROW(r.Add("task:get", noop), std::logic_error);   // a second handler
    EXPECT_THROW(r.Add("stop", noop), std::logic_error);       // a plain action on a game server
    EXPECT_THROW(r.Add("", noop), std::logic_error);
    // "task:list" is still free at this point, as the lookup above shows, so only the null handler
    // can cause this throw.
    EXPECT_THROW(r.Add("task:list", nullptr), std::logic_error);
    // The four refused calls left nothing behind: the list holds just the two names that were
    // accepted.
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"task:get", "task:cancel"}));  // registration order
}

// Each case sends one frame over a live session and looks for the reply by its id. Together the
// cases fix the order of the checks: payload shape first, then the exact name in the table, then
// the server, and the action last.
TEST(Dispatch, EnvelopeChecksAndFallbackAnswers) {
    // A table command answered by a stand-in handler that echoes what it got.
    Harness h;
    h.standard_handlers = false;
    Client& c = h.make();
    c.router().Add("gameserver.rcon_status", [](const Context&, const Command& cmd) {
             // The fields of the last argument end up at the top level of the reply payload, which
             // is where case c10 looks for "echo".
             return Reply::Response("gameserver.rcon_status", "", true, "", json{{"echo", cmd.payload}, {"success", true}});
         });
    (void)h.manager.Add(korvane::gameserver::Server::NewServer("s1", "Alpha", "minecraft"));
    h.start();
    ASSERT_TRUE(h.wait_connected());

    struct Case {
        const char* name;
        json frame;
        std::string id;  // id the reply carries
        json expect;     // keys of the reply payload that must match
    };
    // c4 and c6 differ only in the server: the same unknown name gives "Gameserver nicht gefunden"
    // without one and "Unbekannte Action" with "s1", so the server is looked up before the action
    // is judged. c1 names no server either, yet gets the payload error, since that check comes
    // earlier.
    std::vector<Case> cases{
        {"no payload", {{"type", "command"}, {"id", "c1"}, {"command", "gameserver.stop"}}, "c1",
         {{"action", "gameserver.stop"}, {"server_id", ""}, {"success", false}, {"error", "Ungültiges Payload-Format"}}},
        {"payload array", {{"type", "command"}, {"id", "c2"}, {"command", "x"}, {"payload", json::array()}}, "c2",
         {{"action", "x"}, {"success", false}, {"error", "Ungültiges Payload-Format"}}},
        {"payload null", {{"type", "command"}, {"id", "c3"}, {"command", "x"}, {"payload", nullptr}}, "c3",
         {{"error", "Ungültiges Payload-Format"}}},
        {"unknown name, no server", {{"type", "command"}, {"id", "c4"}, {"command", "nope"}, {"payload", json::object()}},
         "c4", {{"action", "nope"}, {"server_id", ""}, {"success", false}, {"error", "Gameserver nicht gefunden"}}},
        {"unknown name, unknown server",
         {{"type", "command"}, {"id", "c5"}, {"command", "nope"}, {"payload", {{"server_id", "zz"}}}}, "c5",
         {{"server_id", "zz"}, {"error", "Gameserver nicht gefunden"}}},
        {"unknown name, known server",
         {{"type", "command"}, {"id", "c6"}, {"command", "nope"}, {"payload", {{"server_id", "s1"}}}}, "c6",
         {{"server_id", "s1"}, {"success", false}, {"error", "Unbekannte Action"}}},
        {"name differs in case",
         {{"type", "command"}, {"id", "c7"}, {"command", "Gameserver.Rcon_Status"}, {"payload", {{"server_id", "s1"}}}},
         "c7", {{"error", "Unbekannte Action"}}},
        {"numeric server id counts as none",
         {{"type", "command"}, {"id", "c8"}, {"command", "nope"}, {"payload", {{"server_id", 1}}}}, "c8",
         {{"server_id", ""}, {"error", "Gameserver nicht gefunden"}}},
        {"fallback command without a console",
         {{"type", "command"}, {"id", "c9"}, {"payload", {{"action", "command"}, {"server_id", "s1"}, {"command", "say hi"}}}},
         "c9", {{"action", "command"}, {"server_id", "s1"}, {"success", false}, {"error", "Server hat keine aktive Console"}}},
        {"name from the payload's action",
         {{"type", "command"}, {"id", "c10"}, {"payload", {{"action", "gameserver.rcon_status"}, {"k", 1}}}}, "c10",
         {{"echo", {{"action", "gameserver.rcon_status"}, {"k", 1}}}, {"success", true}}},
        {"numeric id is answered with an empty id",
         {{"type", "command"}, {"id", 42}, {"command", "gameserver.stop"}}, "", {{"error", "Ungültiges Payload-Format"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before sending, so that the wait skips older frames but cannot miss a reply that
        // arrives at once.
        auto before = h.fake.frames().size();
        ASSERT_TRUE(h.fake.send(c.frame));
        // The default "-" tells a missing id from an empty one: the case with the numeric id 42
        // expects "", and a reply without any id would not match it.
        auto r = h.fake.wait_frame([&](const json& j) { return j.value("type", "") == "command_response" &&
                                                              j.value("id", "-") == c.id; },
                                   kWait, before);
        ASSERT_TRUE(r);
        const json& p = (*r)["payload"];
        // Only the listed keys are compared; a reply may carry more.
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it) EXPECT_EQ(p[it.key()], it.value()) << it.key();
        // Error replies carry a timestamp as well, not just those of a handler.
        EXPECT_TRUE(p["timestamp"].is_number_integer());
    }
    // Frames that are not commands are only logged; the session goes on.
    for (json f : {json{{"type", "broadcast"}, {"text", "hallo"}}, json{{"type", "registered"}},
                   json{{"type", "error"}, {"error", "kaputt"}}, json{{"nothing", 1}}})
        ASSERT_TRUE(h.fake.send(f));
    // Sent after the four frames on the same connection, so its reply shows that the loop has got
    // past them and the log can be read without polling.
    ASSERT_TRUE(h.fake.send_command("last", "nope", json::object()));
    ASSERT_FALSE(reply_payload(h.fake, "last").is_null());
    auto log = h.logs->text();
    EXPECT_NE(log.find("Broadcast empfangen: "), std::string::npos);
    EXPECT_NE(log.find("⚠️  Unbekannter Message-Typ: registered"), std::string::npos);
    EXPECT_NE(log.find("❌ Server-Fehler: kaputt"), std::string::npos);
    // The line feed matters: the entry for "registered" contains the same words, and only a frame
    // without a type ends the line right after the blank.
    EXPECT_NE(log.find("⚠️  Unbekannter Message-Typ: \n"), std::string::npos);
    EXPECT_EQ(h.fake.connections(), 1);
}

// Records what reaches a server's console.
class ConsoleWrites : public korvane::gameserver::docker::Stream {
public:
    // Delivers nothing and returns at once; the test is only interested in what is written.
    korvane::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    // Appends instead of replacing, so a doubled or additional write would show up in the final
    // comparison.
    korvane::Status Write(std::string_view d) override {
        std::lock_guard l(m);
        data += d;
        return {};
    }
    void Close() override {}
    // Returns a copy made under the lock, because the test thread reads while the client may still
    // be writing.
    std::string get() {
        std::lock_guard l(m);
        return data;
    }
    // Guards data in both Write and get.
    std::mutex m;
    std::string data;
};

TEST(Dispatch, FallbackCommandWritesToTheConsoleAndThrowingHandlersAnswer) {
    Harness h;
    h.standard_handlers = false;
    Client& c = h.make();
    // A handler that throws before it answered, and one that throws no
    // std::exception at all: both commands are still answered.
    c.router().Add("gameserver.rcon_status",
                   [](const Context&, const Command&) -> Reply { throw std::runtime_error("kaputt"); });
    c.router().Add("gameserver.rcon", [](const Context&, const Command&) -> Reply { throw 42; });
    (void)h.manager.Add(korvane::gameserver::Server::NewServer("s1", "Alpha", "minecraft"));
    // The test keeps its own shared pointer, so it can read the recorded text after the console
    // has been given the stream.
    auto w = std::make_shared<ConsoleWrites>();
    // Without a console the same action is answered with "Server hat keine aktive Console", as the
    // envelope test shows, so this has to be in place before the command is sent.
    h.manager.Get("s1")->SetConsole(std::make_shared<korvane::gameserver::docker::ConsoleStream>(nullptr, w, nullptr));
    h.start();
    ASSERT_TRUE(h.wait_connected());

    ASSERT_TRUE(h.fake.send_command("t1", "gameserver.rcon_status", {{"server_id", "s1"}}));
    auto p = reply_payload(h.fake, "t1");
    // The default is the opposite of the expected value, so a reply without "success" fails the
    // check too.
    EXPECT_EQ(p.value("success", true), false) << p.dump();
    EXPECT_EQ(p.value("error", ""), "interner Fehler: kaputt") << p.dump();
    ASSERT_TRUE(h.fake.send_command("t2", "gameserver.rcon", {{"server_id", "s1"}}));
    p = reply_payload(h.fake, "t2");
    EXPECT_EQ(p.value("error", ""), "interner Fehler: unbekannte Ausnahme") << p.dump();

    // The plain action "command" types the text and one line feed.
    ASSERT_TRUE(h.fake.send({{"type", "command"},
                             {"id", "t3"},
                             {"payload", {{"action", "command"}, {"server_id", "s1"}, {"command", "say hi"}}}}));
    p = reply_payload(h.fake, "t3");
    EXPECT_EQ(p.value("success", false), true) << p.dump();
    // The reply has already arrived and reports success, so the write must be complete by now.
    // Comparing the whole text rules out a second line feed.
    EXPECT_EQ(w->get(), "say hi\n");
    EXPECT_EQ(h.fake.connections(), 1);  // the session survived all of it
}

TEST(Dispatch, ReplyFrameShapes) {
    Harness h;
    h.standard_handlers = false;
    Client& c = h.make();
    c.router().Add("gameserver.backup_delete",
         [](const Context&, const Command&) {
             // The error text is empty, yet the reply below still has its "error" key.
             return Reply::Gameserver("gameserver.backup_delete", "s1", true, "");
         });
    c.router().Add("virtual.create",
         [](const Context&, const Command&) {
             // Here the server id is empty and still appears as a key, and the path given last
             // becomes "server_path".
             return Reply::Virtual("virtual.create", "", false, "daemon_id fehlt", "/srv/x");
         });
    c.router().Add("gameserver.stop", [](const Context&, const Command&) {
             return Reply::Task("gameserver.stop", "s1", "t-1", "pending", "queued");
         });
    h.start();
    ASSERT_TRUE(h.wait_connected());
    for (auto [id, name] : {std::pair{"a", "gameserver.backup_delete"}, {"b", "virtual.create"}, {"c", "gameserver.stop"}})
        ASSERT_TRUE(h.fake.send_command(id, name, json::object()));
    // Collects the complete key list, so a surplus key fails the test just like a missing one. The
    // parsed object says nothing about the order on the wire, hence the look at the raw frame
    // further down.
    auto keys = [](const json& p) {
        std::vector<std::string> k;
        for (auto it = p.begin(); it != p.end(); ++it) k.push_back(it.key());
        return k;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(keys(reply_payload(h.fake, "a")), (V{"action", "error", "server_id", "success", "timestamp"}));
    EXPECT_EQ(keys(reply_payload(h.fake, "b")), (V{"action", "error", "server_id", "server_path", "success", "timestamp"}));
    auto task = reply_payload(h.fake, "c");
    // A task reply has no "error" key, and "success" is true although the call above never passed
    // it.
    EXPECT_EQ(keys(task), (V{"action", "message", "server_id", "success", "task_id", "task_status", "timestamp"}));
    EXPECT_EQ(task["success"], true);
    // The raw frame: sorted keys at every level.
    auto frames = h.fake.frames();
    // Registration and heartbeat frames are in the same list, so the reply is picked by its id.
    auto it = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.json.value("id", "") == "a"; });
    ASSERT_NE(it, frames.end());
    EXPECT_TRUE(it->raw.starts_with("{\"id\":\"a\",\"payload\":{\"action\":\"gameserver.backup_delete\",\"error\":\"\","))
        << it->raw;
    // Only the two ends are compared, since the timestamp between them changes from run to run.
    EXPECT_TRUE(it->raw.ends_with("},\"type\":\"command_response\"}\n")) << it->raw;
}

TEST(Dispatch, LongCommandNeitherBlocksAcknowledgementsNorLosesItsReply) {
    // An inline command that runs three times the watchdog's limit, and a
    // late-reply command whose work goes on in the background.
    static std::binary_semaphore release_inline{0};
    // Both semaphores start at zero, so each handler blocks until the test releases it. Being
    // static, they can be used in the lambdas without a capture.
    static std::binary_semaphore release_background{0};
    Harness h;
    // Long enough that a busy host's scheduling never makes an ack overdue;
    // the inline command below still outlasts it three times.
    h.opts.ack_timeout = 3s;
    h.standard_handlers = false;
    Client& c = h.make();
    c.router().Add("gameserver.rcon",
         [](const Context&, const Command&) {
             release_inline.acquire();
             return Reply::Response("gameserver.rcon", "", true, "", json{{"output", "done"}});
         });
    c.router().Add("gameserver.backup",
         [&c](const Context&, const Command& cmd) {
             // The id is copied because cmd is only a reference and the work goes on after the
             // handler has returned.
             c.RunBackground([&c, id = cmd.id](const Context& bg) {
                 release_background.acquire();
                 (void)c.Answer(bg, id, Reply::Response("gameserver.backup", "", true, ""));
             });
             // Sends no reply now; the background work delivers it through Answer under the copied
             // id.
             return Reply::Later();
         });
    c.router().Add("gameserver.backup_delete", [](const Context&, const Command&) {
             return Reply::Response("gameserver.backup_delete", "", true, "");
         });
    h.start();
    ASSERT_TRUE(h.wait_connected());

    // The background command does not hold up the next one.
    ASSERT_TRUE(h.fake.send_command("bg", "gameserver.backup", json::object()));
    ASSERT_TRUE(h.fake.send_command("quick", "gameserver.backup_delete", json::object()));
    ASSERT_FALSE(reply_payload(h.fake, "quick").is_null());
    // The background work is still held by its semaphore, so "quick" was answered while "bg" was
    // unfinished.
    EXPECT_FALSE(h.fake.wait_response("bg", 50ms));
    release_background.release();
    ASSERT_FALSE(reply_payload(h.fake, "bg").is_null());

    // While the inline command runs, heartbeats are acknowledged and counted.
    ASSERT_TRUE(h.fake.send_command("long", "gameserver.rcon", json::object()));
    ASSERT_TRUE(h.fake.send_command("after", "gameserver.backup_delete", json::object()));
    // With a limit of 3 s this sleeps for 9 s. If the blocked handler also held up reading, no
    // acknowledgement would be seen in that time and the watchdog would close the session with
    // 1001.
    std::this_thread::sleep_for(3 * h.opts.ack_timeout);
    EXPECT_TRUE(h.fake.closes().empty());
    // Unlike "quick" before, "after" has to wait, because the inline handler occupies the command
    // loop until it returns.
    EXPECT_FALSE(h.fake.wait_response("after", 10ms));  // commands still run one at a time
    release_inline.release();
    auto long_reply = reply_payload(h.fake, "long");
    EXPECT_EQ(long_reply["output"], "done");
    ASSERT_FALSE(reply_payload(h.fake, "after").is_null());
    EXPECT_EQ(h.fake.connections(), 1);
    EXPECT_TRUE(h.fake.closes().empty());
}

TEST(Dispatch, MalformedOrOversizedFramesEndTheSessionAndItReconnects) {
    struct Case {
        const char* name;
        std::string text;
        int code;  // close code the daemon sends
        const char* logged;  // what the message loop names as the end of the session
    };
    // The nested text has balanced brackets: 64 arrays inside one object make 65 levels, so depth
    // is the only ground for refusing it. The big text is 300 * 1024 blanks plus "{}", 307202
    // bytes of valid JSON, so only its size can be refused. The array parses too, but is not an
    // object.
    std::vector<Case> cases{
        {"not JSON", "das ist kein json", 1007, "verbindung mit 1007 geschlossen: failed to unmarshal JSON"},
        {"JSON array", "[1,2,3]", 1007, "verbindung mit 1007 geschlossen: failed to unmarshal JSON"},
        {"nested past the bound", "{\"type\":\"broadcast\",\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", 1007,
         "verbindung mit 1007 geschlossen: failed to unmarshal JSON"},
        {"too big", std::string(300 * 1024, ' ') + "{}", 1009, "verbindung mit 1009 geschlossen: message too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // 262144 bytes, which lies below the 307202 of the "too big" case and far above the other
        // texts.
        h.opts.read_limit = 256 * 1024;
        h.start();
        ASSERT_TRUE(h.wait_connected(1));
        ASSERT_TRUE(h.fake.send_text(c.text));
        // A second connection means that the first session has ended and the client has dialled
        // again by itself.
        ASSERT_TRUE(h.wait_connected(2));
        ASSERT_FALSE(h.fake.closes().empty());
        // The first recorded close belongs to the session that received the bad frame.
        auto cl = h.fake.closes()[0];
        EXPECT_EQ(cl.code, c.code);
        if (c.code == 1007) {
            EXPECT_EQ(cl.reason, "failed to unmarshal JSON");
        }
        EXPECT_NE(h.logs->text().find(std::string("❌ Fehler beim Lesen: websocket: ") + c.logged), std::string::npos)
            << h.logs->text();
        // The new session serves commands again.
        ASSERT_TRUE(h.fake.send_command("again", "nope", json::object()));
        EXPECT_FALSE(reply_payload(h.fake, "again").is_null());
    }
}

}  // namespace
