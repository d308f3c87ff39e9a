/*
 * Drives the console commands end to end: a command frame goes from the fake dashboard to the
 * client, and the test checks the reply, the output events and the number of open streams.
 * Attaching to a running or starting server (path A) returns its buffered history and then follows
 * its output topic; for an offline one (path B) the container's log is read from the fake engine.
 * Sending goes to the console registered on the server. Replies are matched by id, while output
 * arrives on its own, so the tests poll for it.
 */
#include <gtest/gtest.h>

#include "events/bus.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/console.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/server.hpp"
#include "support/fake_engine.hpp"
#include "harness.hpp"

using namespace korvane;
using namespace wstest;
namespace gs = korvane::gameserver;

namespace {

// Records what is written to a console.
class Schreiber : public gs::docker::Stream {
public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    // A refused write leaves data as it was, so a test can tell a failed send from one that got
    // through.
    Status Write(std::string_view d) override {
        std::lock_guard l(m);
        if (kaputt) return fail("broken pipe");
        data += d;
        return ok();
    }
    void Close() override {}
    std::string get() {
        std::lock_guard l(m);
        return data;
    }
    // Guards data and kaputt; tests take it too when they flip kaputt, because the write need not
    // run on the test's thread.
    std::mutex m;
    std::string data;
    bool kaputt = false;
};

// Each test gets its own harness, engine and id counter, so server ids, events and streams don't
// carry over between tests.
class Console : public ::testing::Test {
protected:
    // The engine is connected before the client starts, so no command can arrive ahead of it.
    void SetUp() override {
        engine = std::make_shared<ktest::FakeEngine>();
        ktest::connectTestDocker(*h.services, engine, h.tmp / "volumes");
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }

    // Sends one command and blocks until the reply with the same id arrives. The counter makes ids
    // unique (k1, k2, ...), so an earlier reply can't be taken for this one. ASSERT can't be used
    // in a function that returns a value, so a timeout is recorded as a failure and yields an
    // empty object.
    json command(const std::string& name, const json& payload) {
        const std::string id = fmt::format("k{}", ++serial);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        auto r = h.fake.wait_response(id, kWait);
        EXPECT_TRUE(r) << name;
        return r.value_or(json::object());
    }
    // The state given here decides how a later attach gets its output. The container id is derived
    // from the server id, so server 5 shows up as cid-5 in the reply.
    std::shared_ptr<gs::Server> server(const std::string& id, std::string_view state) {
        auto s = h.manager.NewServer(id, "gameserver-" + id, "docker");
        s->SetContainerID("cid-" + id);
        s->SetState(state);
        h.manager.Add(s);
        return s;
    }
    // Console events so far: (client id, line).
    std::vector<std::pair<std::string, std::string>> lines() {
        std::vector<std::pair<std::string, std::string>> out;
        // Nothing is cleared between calls: the result grows over the whole test, in order of
        // arrival and across all clients.
        for (const auto& f : h.fake.frames_of_type("event"))
            if (f.value("namespace", "") == "console" && f.value("action", "") == "output")
                out.emplace_back(f["payload"].value("client_id", ""), f["payload"].value("line", ""));
        return out;
    }
    std::size_t streams() {
        return h.console->streamCount();
    }
    // The defaults are picked so that a missing field fails the check: "?" matches no expected
    // text, and !ok is the opposite of the expected outcome.
    static void expectReply(const json& r, const std::string& action, const std::string& server, bool ok,
                            const std::string& error) {
        const json& p = r["payload"];
        EXPECT_EQ(p.value("action", ""), action) << r.dump();
        EXPECT_EQ(p.value("server_id", "?"), server) << r.dump();
        EXPECT_EQ(p.value("success", !ok), ok) << r.dump();
        EXPECT_EQ(p.value("error", "?"), error) << r.dump();
    }

    Harness h;
    std::shared_ptr<ktest::FakeEngine> engine;
    int serial = 0;
};

TEST_F(Console, AttachNeedsServerAndClient) {
    // Client id missing, server id of the wrong type, and both missing. The numeric id 1 counts as
    // absent, so the reply names an empty server id instead of "1".
    for (const json& p : {json{{"server_id", "1"}}, json{{"server_id", 1}, {"client_id", "c"}}, json::object()}) {
        auto r = command("console:attach", p);
        expectReply(r, "console:attach", p.contains("server_id") && p["server_id"].is_string() ? "1" : "", false,
                    "server_id oder client_id fehlt");
    }
}

TEST_F(Console, PathAStreamsTheBusAndReattachReplacesTheViewer) {
    auto s = server("5", "running");
    s->ConsoleBuffer().Push("alt 1");
    s->ConsoleBuffer().Push("alt 2");

    auto r = command("console:attach", {{"server_id", "5"}, {"client_id", "viewer-1"}});
    // Compares the whole frame, so an extra field fails too. The id is taken from the reply itself
    // because command() chose it.
    EXPECT_EQ(r, (json{{"type", "command_response"},
                       {"id", r["id"]},
                       {"command", "console:attach"},
                       {"server_id", "5"},
                       {"success", true},
                       {"data", {{"client_id", "viewer-1"}, {"container_id", "cid-5"}, {"history", {"alt 1", "alt 2"}}}}}));
    (void)s->Emitter().Publish(events::TopicConsoleOutput, "eins");
    (void)s->Emitter().Publish(events::TopicConsoleOutput, "");  // empty lines pass on path A
    // Both lines must be in before the next attach, which ends viewer-1's stream.
    ASSERT_TRUE(ktest::eventually([&] { return lines().size() == 2; }, kWait));

    auto r2 = command("console:attach", {{"server_id", "5"}, {"client_id", "viewer-2"}});
    EXPECT_EQ(r2["data"]["client_id"], "viewer-2");
    // The first stream's clean-up must not remove the second stream's entry.
    ASSERT_TRUE(ktest::eventually([&] { return h.logs->text().find("Subscriber viewer-1 beendet") != std::string::npos; },
                                  kWait));
    EXPECT_EQ(streams(), 1u);

    // A detach stops nothing.
    expectReply(command("console:detach", {{"server_id", "5"}, {"client_id", "viewer-2"}}), "console:detach", "5", true,
                "");
    (void)s->Emitter().Publish(events::TopicConsoleOutput, "zwei");
    ASSERT_TRUE(ktest::eventually([&] { return lines().size() == 3; }, kWait));
    // Had viewer-1's stream lived on, "zwei" would also show up under its name.
    EXPECT_EQ(lines(), (std::vector<std::pair<std::string, std::string>>{
                           {"viewer-1", "eins"}, {"viewer-1", ""}, {"viewer-2", "zwei"}}));
    auto payload = h.fake.frames_of_type("event").back()["payload"];
    EXPECT_EQ(payload, (json{{"server_id", "5"}, {"client_id", "viewer-2"}, {"line", "zwei"}}));
}

TEST_F(Console, PathAWithEmptyHistory) {
    server("6", "starting");
    auto r = command("console:attach", {{"server_id", "6"}, {"client_id", "v"}});
    // Path A sends an empty array when there is no history; path B's reply has no history key at
    // all.
    EXPECT_EQ(r["data"]["history"], json::array());
}

TEST_F(Console, PathBFollowsTheContainerLog) {
    server("7", "offline");  // known but not running: its container's log
    engine->list = [] { return Result<json>(json::array({ktest::FakeEngine::container("c7", "7", "exited")})); };
    // One log covers three cases: the blank line is skipped, the \r before the line break is
    // stripped, and the last line goes out although no line break ends it.
    engine->logs = [](const std::string&) { return Result<std::string>(std::string("erste\n\nzweite\r\nletzte")); };

    auto r = command("console:attach", {{"server_id", "7"}, {"client_id", "v"}});
    // The container id stays empty although server() has set cid-7.
    EXPECT_EQ(r["data"], (json{{"client_id", "v"}, {"container_id", ""}}));
    EXPECT_EQ(r["success"], true);
    ASSERT_TRUE(ktest::eventually([&] { return lines().size() == 3; }, kWait));
    EXPECT_EQ(lines(), (std::vector<std::pair<std::string, std::string>>{{"v", "erste"}, {"v", "zweite"}, {"v", "letzte"}}));
    // The log ends with the stopped container, and so does the stream.
    ASSERT_TRUE(ktest::eventually([&] { return streams() == 0; }, kWait));
    // Checked without waiting, so it relies on the line being logged before the stream leaves the
    // count.
    EXPECT_NE(h.logs->text().find("📴 [Console/Fallback] Stream beendet für Server 7 (Client: v)"), std::string::npos);
}

// The log of a stopped server goes out within the live console's bounds:
// the line throttle (the server's numbers) and the byte budget, which counts
// Cyrillic text as the bytes it is sent as. Each hold is said once a window.
TEST_F(Console, PathBKeepsTheLiveConsolesBounds) {
    // The window of an hour keeps the budget from refilling during the test.
    gs::SetConsoleByteBudgetForTesting({3000, std::chrono::hours(1)});
    struct Restore {
        // The budget is set outside the harness, so it has to be put back even when an ASSERT
        // leaves the test early.
        ~Restore() { gs::SetConsoleByteBudgetForTesting({}); }
    } restore;
    std::string cyr;
    for (int i = 0; i < 500; ++i) cyr += "ж";  // 1000 bytes: three fill the budget
    const std::string lineNotice = "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Zeilen pro Sekunde";
    const std::string byteNotice = "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Bytes pro Sekunde";
    // Server 21 may send 3 lines: a, b and c pass, d brings the notice, e is dropped silently,
    // which gives the 2 throttled lines in the log. Server 22 stays far below 200 lines, but its
    // three long lines use up 3 x 1000 = 3000 bytes, so the short fourth line brings the notice.
    // Counted as characters they would come to 1500 and nothing would be held back.
    struct Case {
        std::string id;
        int throttleLines;
        std::string log;
        std::vector<std::string> want;
    } cases[] = {
        {"21", 3, "a\nb\nc\nd\ne\n", {"a", "b", "c", lineNotice}},
        {"22", 200, cyr + "\n" + cyr + "\n" + cyr + "\nж\nascii\n", {cyr, cyr, cyr, byteNotice}},
    };
    for (const auto& c : cases) {
        gs::ServerOptions o;
        o.throttleLines = c.throttleLines;
        o.throttleWindow = std::chrono::hours(1);
        auto s = h.manager.NewServer(c.id, "gameserver-" + c.id, "docker", o);
        s->SetState("offline");
        h.manager.Add(s);
        // Id and log are captured by value, since the engine keeps the callbacks beyond this
        // iteration.
        engine->list = [id = c.id] {
            return Result<json>(json::array({ktest::FakeEngine::container("c" + id, id, "exited")}));
        };
        engine->logs = [log = c.log](const std::string&) { return Result<std::string>(log); };
        // A client id per case separates its lines from those of the earlier case, which lines()
        // still returns.
        const std::string client = "v" + c.id;
        EXPECT_EQ(command("console:attach", {{"server_id", c.id}, {"client_id", client}})["success"], true);
        ASSERT_TRUE(ktest::eventually([&] { return streams() == 0; }, kWait)) << c.id;
        // Its reply comes after every line the ended stream sent.
        command("console:detach", {{"server_id", c.id}, {"client_id", client}});
        std::vector<std::string> got;
        for (const auto& [cl, line] : lines())
            if (cl == client) got.push_back(line);
        EXPECT_EQ(got, c.want) << c.id;
    }
    EXPECT_NE(h.logs->text().find("⚠️  [Console/Fallback] 2 Zeilen gedrosselt für Server 21 (Client: v21)"),
              std::string::npos);
    EXPECT_NE(h.logs->text().find("⚠️  [Console/Fallback] Console-Output gedrosselt für Server 22 "
                                  "(Byte-Limit überschritten)"),
              std::string::npos);
}

TEST_F(Console, PathBWithoutContainer) {
    // Server 8 was never added and the engine was given no container for it, so there is neither a
    // topic nor a log to follow.
    auto r = command("console:attach", {{"server_id", "8"}, {"client_id", "v"}});
    expectReply(r, "console:attach", "8", false, "Server wurde noch nicht gestartet – keine Logs verfügbar");
    EXPECT_EQ(streams(), 0u);
}

TEST_F(Console, Send) {
    // No server 9 exists yet, but the empty command is reported first: the fields are checked
    // before the console is looked up.
    expectReply(command("console:send", {{"server_id", "9"}, {"command", ""}}), "console:send", "9", false,
                "server_id oder command fehlt");
    expectReply(command("console:send", {{"server_id", "9"}, {"command", "say hi"}}), "console:send", "9", false,
                "Server hat keine aktive Console");

    auto s = server("9", "running");
    auto w = std::make_shared<Schreiber>();
    // Only the writer is filled in; the test keeps its own pointer to it to read back what was
    // sent.
    s->SetConsole(std::make_shared<gs::docker::ConsoleStream>(nullptr, w, nullptr));
    expectReply(command("console:send", {{"server_id", "9"}, {"command", "say hi"}}), "console:send", "9", true, "");
    EXPECT_EQ(w->get(), "say hi\n");

    {
        std::lock_guard l(w->m);
        w->kaputt = true;
    }
    // The stream's own error text reaches the dashboard unchanged.
    expectReply(command("console:send", {{"server_id", "9"}, {"command", "x"}}), "console:send", "9", false,
                "broken pipe");

    // Only the registered console counts, not the server's state; once the
    // stop path has removed it, the send fails.
    s->SetState("offline");
    {
        std::lock_guard l(w->m);
        w->kaputt = false;
    }
    expectReply(command("console:send", {{"server_id", "9"}, {"command", "x"}}), "console:send", "9", true, "");
    // A single x: the failed attempt left nothing behind and was not repeated later.
    EXPECT_EQ(w->get(), "say hi\nx\n");
    s->CloseConsole();
    expectReply(command("console:send", {{"server_id", "9"}, {"command", "y"}}), "console:send", "9", false,
                "Server hat keine aktive Console");
}

TEST_F(Console, StreamsEndWithTheirConnection) {
    // A running server's stream has no end of its own, unlike a stopped container's log, so only
    // the lost connection can bring the count to zero here.
    server("10", "running");
    command("console:attach", {{"server_id", "10"}, {"client_id", "v"}});
    EXPECT_EQ(streams(), 1u);
    h.fake.drop();
    ASSERT_TRUE(ktest::eventually([&] { return streams() == 0; }, kWait));
}

}  // namespace
