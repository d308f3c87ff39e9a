// Replies and sessions, through the daemon binary: a command whose work
// outlives its session is answered on the connection the daemon holds when
// the work ends — once, on the next session; with no connection then, the
// reply is kept and goes out once, first, on the next session.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using Fake = ktest::FakeDashboard;

// Logged once a session is registered and takes replies.
const std::string kSessionUp = "✅ Verbindung erfolgreich hergestellt";

using SessionRepliesE2E = ktest::DaemonTest<>;

// The daemon against the fake, with an HTTP transfer that the fake holds
// until the test lets it go.
struct HeldTransfer {
    ktest::FilesDaemon d{"97"};
    std::mutex mu;  // guards held
    std::vector<std::function<void(Fake::HttpReply)>> held;
    std::filesystem::path target;

    bool start() {
        if (!d.start()) return false;
        std::filesystem::create_directories(d.dir.path() / "volumes" / "incoming");
        target = d.dir.path() / "volumes" / "incoming" / "a.bin";
        d.fake.on_http_async([this](const Fake::HttpRequest&, std::function<void(Fake::HttpReply)> reply) {
            std::lock_guard lk(mu);
            held.push_back(std::move(reply));
        });
        return true;
    }
    // Sends the transfer under id; true once its request waits at the fake.
    bool begin(const std::string& id) {
        if (!d.fake.send_command(id, "gameserver.migrate.download_http",
                                 {{"download_path", "/api/held"}, {"target_path", target.string()}, {"token", "tok"}}))
            return false;
        return ktest::eventually(
            [&] {
                std::lock_guard lk(mu);
                return held.size() == 1;
            },
            20s);
    }
    void finish() {
        std::lock_guard lk(mu);
        Fake::HttpReply rep;
        rep.body = "held body";
        held.front()(rep);
    }
    int sessionsUp() const {
        const std::string out = d.daemon->output();
        int n = 0;
        for (auto at = out.find(kSessionUp); at != std::string::npos; at = out.find(kSessionUp, at + 1)) ++n;
        return n;
    }
    std::string written() const {
        std::ifstream f(target);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<Fake::Frame> repliesTo(const std::string& id) const {
        std::vector<Fake::Frame> out;
        for (const auto& f : d.fake.frames())
            if (f.json.value("type", "") == "command_response" && f.json.value("id", "") == id) out.push_back(f);
        return out;
    }
};

TEST_F(SessionRepliesE2E, AReplyWhoseSessionEndedGoesOutOnceOnTheNextSession) {
    HeldTransfer t;
    ASSERT_TRUE(t.start()) << t.d.daemon->output();
    ASSERT_TRUE(t.begin("7")) << t.d.daemon->output();

    t.d.fake.close(1000, "bye");
    ASSERT_TRUE(t.d.fake.wait_connections(2, 30s)) << t.d.daemon->output();
    // The next session counts once it takes replies.
    ASSERT_TRUE(ktest::eventually([&] { return t.sessionsUp() == 2; }, 30s)) << t.d.daemon->output();

    // Session one's transfer ends now, successfully: its reply comes on session two.
    t.finish();
    auto r = t.d.fake.wait_frame(
        [](const json& f) { return f.value("type", "") == "command_response" && f.value("id", "") == "7"; }, 30s);
    ASSERT_TRUE(r) << t.d.daemon->output();
    const json& p = (*r)["payload"];
    EXPECT_EQ(p.value("action", ""), "gameserver.migrate.download_http");
    EXPECT_EQ(p.value("success", false), true) << r->dump();
    EXPECT_EQ(p.value("downloaded_bytes", 0), 9);
    EXPECT_EQ(t.written(), "held body");

    // A later command of the session is answered after it: a second copy
    // of the reply would have come before.
    const json after = t.d.call("gameserver.files.list", {{"server_id", t.d.sid}});
    EXPECT_EQ(after["success"], true);
    const auto sevens = t.repliesTo("7");
    ASSERT_EQ(sevens.size(), 1u);
    EXPECT_EQ(sevens[0].conn, 2);
}

TEST_F(SessionRepliesE2E, AReplyWithNoConnectionWhenItsWorkEndsIsKeptAndGoesOutFirstOnTheNextSession) {
    HeldTransfer t;
    ASSERT_TRUE(t.start()) << t.d.daemon->output();
    ASSERT_TRUE(t.begin("8")) << t.d.daemon->output();

    // The dashboard goes down: the session ends and no new one is made.
    t.d.fake.set_accepting(false);
    t.d.fake.close(1000, "bye");
    ASSERT_TRUE(t.d.daemon->wait_for_output("❌ Verbindung unterbrochen (Versuch 1)", 30s)) << t.d.daemon->output();

    t.finish();
    ASSERT_TRUE(t.d.daemon->wait_for_output(
        "📥 Antwort aufbewahrt (ID: 8), keine Verbindung zum Dashboard: erfolgreich", 30s))
        << t.d.daemon->output();
    EXPECT_EQ(t.written(), "held body");
    EXPECT_EQ(t.d.daemon->output().find("Antwort verworfen"), std::string::npos);

    // The dashboard lets the daemon back in: the kept reply is the first
    // reply of the next session, once, before the answers to that
    // session's own commands.
    t.d.fake.set_accepting(true);
    ASSERT_TRUE(t.d.fake.wait_connections(2, 120s)) << t.d.daemon->output();
    ASSERT_TRUE(ktest::eventually([&] { return t.sessionsUp() == 2; }, 30s)) << t.d.daemon->output();
    const json after = t.d.call("gameserver.files.list", {{"server_id", t.d.sid}});
    EXPECT_EQ(after["success"], true);

    const auto eights = t.repliesTo("8");
    ASSERT_EQ(eights.size(), 1u) << t.d.daemon->output();
    EXPECT_EQ(eights[0].conn, 2);
    const json& p = eights[0].json["payload"];
    EXPECT_EQ(p.value("action", ""), "gameserver.migrate.download_http");
    EXPECT_EQ(p.value("success", false), true) << eights[0].json.dump();
    EXPECT_EQ(p.value("downloaded_bytes", 0), 9);
    std::vector<std::string> order;
    for (const auto& f : t.d.fake.frames())
        if (f.conn == 2 && f.json.value("type", "") == "command_response") order.push_back(f.json.value("id", ""));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "8");
}

}  // namespace
