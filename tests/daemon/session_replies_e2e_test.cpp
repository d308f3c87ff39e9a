// Replies and sessions, through the daemon binary: a command still running
// when its session ends is never answered on the next session, whose ids
// may name commands of its own.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using Fake = ktest::FakeDashboard;

const std::string kRegistered = "✅ Server-Registry validiert";

using SessionRepliesE2E = ktest::DaemonTest<>;

TEST_F(SessionRepliesE2E, AReplyOfAnEndedSessionIsDroppedNotSentUnderItsIdOnTheNext) {
    ktest::FilesDaemon d("97");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    std::filesystem::create_directories(d.dir.path() / "volumes" / "incoming");

    // The dashboard holds the transfer until the test lets it go.
    std::mutex mu;  // guards held
    std::vector<std::function<void(Fake::HttpReply)>> held;
    d.fake.on_http_async([&](const Fake::HttpRequest&, std::function<void(Fake::HttpReply)> reply) {
        std::lock_guard lk(mu);
        held.push_back(std::move(reply));
    });
    auto heldCount = [&] {
        std::lock_guard lk(mu);
        return held.size();
    };
    ASSERT_TRUE(d.fake.send_command(
        "7", "gameserver.migrate.download_http",
        {{"download_path", "/api/held"},
         {"target_path", (d.dir.path() / "volumes" / "incoming" / "a.bin").string()},
         {"token", "tok"}}));
    ASSERT_TRUE(ktest::eventually([&] { return heldCount() == 1; }, 20s)) << d.daemon->output();

    d.fake.close(1000, "bye");
    ASSERT_TRUE(d.fake.wait_connections(2, 30s)) << d.daemon->output();
    // Commands count once the second session's registration is through.
    auto registrations = [&] {
        const std::string out = d.daemon->output();
        int n = 0;
        for (auto at = out.find(kRegistered); at != std::string::npos; at = out.find(kRegistered, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(ktest::eventually([&] { return registrations() == 2; }, 30s)) << d.daemon->output();
    const std::size_t from = d.fake.frames().size();
    ASSERT_TRUE(d.fake.send_command("7", "gameserver.files.list", {{"server_id", d.sid}}));
    ASSERT_TRUE(d.fake.wait_frame(
        [](const json& f) { return f.value("type", "") == "command_response" && f.value("id", "") == "7"; }, 20s,
        from))
        << d.daemon->output();

    // Session one's transfer ends now, successfully.
    {
        std::lock_guard lk(mu);
        Fake::HttpReply rep;
        rep.body = "held body";
        held.front()(rep);
    }
    ASSERT_TRUE(d.daemon->wait_for_output(
        "⚠️  Antwort verworfen (ID: 7), die Sitzung des Commands ist beendet: erfolgreich", 20s))
        << d.daemon->output();
    // A later command of the session is answered after it: the dropped reply
    // would have been written before.
    const json after = d.call("gameserver.files.list", {{"server_id", d.sid}});
    EXPECT_EQ(after["success"], true);

    int sevens = 0;
    for (const auto& f : d.fake.frames())
        if (f.conn == 2 && f.json.value("type", "") == "command_response" && f.json.value("id", "") == "7") {
            ++sevens;
            EXPECT_EQ(f.json["payload"].value("action", ""), "gameserver.files.list") << f.raw.substr(0, 200);
        }
    EXPECT_EQ(sevens, 1);
}

}  // namespace
