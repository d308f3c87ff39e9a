// The plain actions on a game server ("start", "stop", "restart") through the
// daemon binary: they run beside the message loop, which answers other
// commands meanwhile, and each is answered once it is done.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// The daemon's container of the server and the program's image go when the
// fixture ends, after the daemon.
class PlainActions : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        removeServerContainerAtEnd(id);
        dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + (dir.path() / "volumes").string() +
                                     "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
        daemon = std::make_unique<ktest::DaemonProcess>(
            dir.path(), std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }
    // Starts the server through the start command and waits until it runs.
    void startServer(const json& runtime) {
        const std::size_t from = fake.frames().size();
        json payload = {{"server_id", id},
                        {"guild_id", "g1"},
                        {"package", json::parse(ktest::kKxTestPackage)},
                        {"game_data", {{"docker_image", testImage()}, {"runtime", runtime}}}};
        ASSERT_TRUE(fake.send_command("start-cmd", "gameserver.start", payload));
        ASSERT_TRUE(fake.wait_frame(
            [&](const json& f) {
                return f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == id &&
                       f["payload"].value("status", "") == "running";
            },
            90s, from))
            << daemon->output();
    }
    bool answered(const std::string& cmdID) { return fake.wait_response(cmdID, 0ms).has_value(); }

    const std::string id = ktest::pidName("78");
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// The shell that stands in for the game runs as the container's first
// process and so ignores SIGTERM: the stop waits out its whole time-out.
TEST_F(PlainActions, AStopThatWaitsOnTheGameLeavesTheLoopAnswering) {
    startServer({{"stop_mode", "sigterm"}, {"stop_timeout_sec", 8}});
    ASSERT_TRUE(fake.send_command("stop-1", "stop", {{"server_id", id}}));
    ASSERT_TRUE(daemon->wait_for_output("StopContainer (mode: sigterm", 20s)) << daemon->output();

    // Another server's command is answered while the stop still waits.
    ASSERT_TRUE(fake.send_command("other", "start", {{"server_id", ktest::pidName("77")}}));
    auto other = fake.wait_response("other", 20s);
    ASSERT_TRUE(other) << daemon->output();
    EXPECT_EQ((*other)["payload"].value("error", ""), "Gameserver nicht gefunden");
    EXPECT_FALSE(answered("stop-1")) << "the stop was answered before the other command";

    auto stopped = fake.wait_response("stop-1", 60s);
    ASSERT_TRUE(stopped) << daemon->output();
    EXPECT_EQ((*stopped)["payload"].value("action", ""), "stop");
    EXPECT_EQ((*stopped)["payload"].value("server_id", ""), id);
    EXPECT_TRUE((*stopped)["payload"].value("success", false)) << stopped->dump();

    // The plain start answers the same way once done; a second start is the
    // runtime's refusal, in the reply's error.
    ASSERT_TRUE(fake.send_command("start-1", "start", {{"server_id", id}}));
    auto started = fake.wait_response("start-1", 90s);
    ASSERT_TRUE(started) << daemon->output();
    EXPECT_TRUE((*started)["payload"].value("success", false)) << started->dump();
    ASSERT_TRUE(fake.send_command("start-2", "start", {{"server_id", id}}));
    auto again = fake.wait_response("start-2", 30s);
    ASSERT_TRUE(again) << daemon->output();
    EXPECT_FALSE((*again)["payload"].value("success", true));
    EXPECT_TRUE((*again)["payload"].value("error", "").starts_with("server is already")) << again->dump();
}

}  // namespace
