// Replies that find no session: kept in the order they were due and written
// once, first, on the next session; beyond the bound on kept bytes a reply
// keeps its short form (its command and a failure), never nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

using namespace wstest;

namespace {

std::vector<json> responses(const ktest::FakeDashboard& fake, int conn) {
    std::vector<json> out;
    for (const auto& f : fake.frames())
        if (f.conn == conn && f.json.value("type", "") == "command_response") out.push_back(f.json);
    return out;
}

const std::string kShortForm =
    "Antwort zu groß zum Aufbewahren, während keine Verbindung zum Dashboard bestand – bitte erneut anfordern";

}  // namespace

TEST(KeptReplies, GoOutOnceInOrderBeforeTheSessionsOwnAndPastTheBoundInShortForm) {
    Harness h;
    h.opts.kept_reply_bytes = 4096;
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    // No session yet: every reply is kept.
    struct Case {
        std::string id;
        ws::Reply reply;
    } cases[] = {
        {"k1", ws::Reply::Response("gameserver.backup", "7", true, "", json{{"backup_name", "nightly"}})},
        {"k2", ws::Reply::Response("gameserver.migrate.download", "", true, "",
                                   json{{"content", std::string(8000, 'A')}})},  // past the bound
        {"k3", ws::Reply::Text(ws::Reply::Response("gameserver.files.list", "9", true, "",
                                                   json{{"data", std::string(8000, 'B')}})
                                   .frame("k3", 1),
                               {"failed", ""})
                   .about("gameserver.files.list", "9")},  // a text frame past the bound
        {"k4", ws::Reply::Gameserver("gameserver.restore", "8", false, "backup-archiv nicht gefunden: x")},
    };
    for (auto& k : cases) EXPECT_FALSE(c.Answer(bg, k.id, std::move(k.reply)));
    EXPECT_NE(h.logs->text().find("📥 Antwort aufbewahrt (ID: k1), keine Verbindung zum Dashboard: erfolgreich"),
              std::string::npos);
    EXPECT_NE(h.logs->text().find("(ID: k2), keine Verbindung zum Dashboard: erfolgreich (zu groß, als Kurzform)"),
              std::string::npos);

    h.start();
    ASSERT_TRUE(h.wait_connected());
    h.fake.send_command("own", "task:list", json::object());
    ASSERT_TRUE(h.fake.wait_response("own", kWait));
    const auto got = responses(h.fake, 1);
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> ids;
    for (const auto& r : got) ids.push_back(r.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2", "k3", "k4", "own"}));

    EXPECT_EQ(got[0]["payload"]["success"], true);
    EXPECT_EQ(got[0]["payload"]["backup_name"], "nightly");
    struct Short {
        std::size_t at;
        const char* action;
        const char* server;
    } shorts[] = {{1, "gameserver.migrate.download", ""}, {2, "gameserver.files.list", "9"}};
    for (const auto& s : shorts) {
        const json& p = got[s.at]["payload"];
        EXPECT_EQ(p["action"], s.action);
        EXPECT_EQ(p["server_id"], s.server);
        EXPECT_EQ(p["success"], false);
        EXPECT_EQ(p["error"], kShortForm);
        EXPECT_FALSE(p.contains("content"));
    }
    EXPECT_EQ(got[3]["payload"]["error"], "backup-archiv nicht gefunden: x");
    EXPECT_NE(h.logs->text().find("📤 4 aufbewahrte Antworten gesendet"), std::string::npos);

    // Written once: a later session does not get them again.
    h.fake.drop();
    ASSERT_TRUE(h.wait_connected(2));
    h.fake.send_command("own2", "task:list", json::object());
    ASSERT_TRUE(h.fake.wait_response("own2", kWait));
    const auto second = responses(h.fake, 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].value("id", ""), "own2");
}

// A hand-over to a successor process: what no session took goes into the
// store (also what is kept after the hand-over), no later session of this
// process writes it, and the successor's first session writes it first, once.
TEST(KeptReplies, AtAHandOverGoToTheSuccessorsFirstSessionOnly) {
    Harness h;
    auto& c = h.make();
    const korvane::Context bg = korvane::Context::background();
    EXPECT_FALSE(c.Answer(bg, "k1", ws::Reply::Response("gameserver.backup", "7", true, "", json{{"backup_name", "b"}})));
    c.HandRepliesOver();
    EXPECT_NE(h.logs->text().find("📥 1 aufbewahrte Antworten für den neuen Daemon gespeichert"), std::string::npos);
    EXPECT_FALSE(c.Answer(bg, "k2", ws::Reply::Gameserver("gameserver.restore", "8", false, "abgebrochen")));

    h.start();
    ASSERT_TRUE(h.wait_connected());
    h.fake.send_command("own", "task:list", json::object());
    ASSERT_TRUE(h.fake.wait_response("own", kWait));
    const auto old = responses(h.fake, 1);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].value("id", ""), "own");

    // The successor: a client of its own over the same store.
    h.ctx.cancel();
    h.runner.join();
    h.client->StopBackground();
    h.client.reset();
    h.handlers.clear();
    h.ctx = korvane::Context::background().with_cancel();
    h.start();
    ASSERT_TRUE(h.wait_connected(2));
    h.fake.send_command("own2", "task:list", json::object());
    ASSERT_TRUE(h.fake.wait_response("own2", kWait));
    const auto got = responses(h.fake, 2);
    std::vector<std::string> ids;
    for (const auto& r : got) ids.push_back(r.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2", "own2"}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["payload"]["backup_name"], "b");
    EXPECT_EQ(got[1]["payload"]["error"], "abgebrochen");
    auto left = h.db->GetKeptReplies(0);  // written: their rows are gone
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}
