// An install or a game update sent while the server's container runs,
// through the daemon binary and the real engine: refused with an error that
// names the server's state, the game runs on untouched, and a later stop
// still stops it.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Drives one daemon through the fake dashboard. What the daemon claims (replies and status events)
// is checked against what the engine itself says about the container, so a refusal that quietly
// stopped the game would still be noticed.
class InstallWhileRunning : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // A return inside the base SetUp does not end this one, so without the check a daemon
        // would be started for a test that is not going ahead.
        if (!Ready()) return;
        removeServerContainerAtEnd(sid);
        dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + (dir.path() / "volumes").string() +
                                     "\nsftp:\n  enabled: false\n");
        daemon = std::make_unique<ktest::DaemonProcess>(
            dir.path(), std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        // A fatal failure in SetUp keeps the test body from running, so no command is sent before
        // the daemon has reported its connection.
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }
    // Uses EXPECT because ASSERT needs a void function. Without an answer it returns a null json,
    // on which value() throws, so the test still fails.
    json command(const std::string& cmdID, const std::string& name, const json& payload) {
        EXPECT_TRUE(fake.send_command(cmdID, name, payload));
        auto r = fake.wait_response(cmdID, 60s);
        EXPECT_TRUE(r) << "no answer to " << name << "\n" << daemon->output();
        return r ? (*r)["payload"] : json();
    }
    // Callers take `from` before they send, so an event that arrives before this wait begins still
    // counts, while an older one with the same status does not.
    bool told(const std::string& status, std::size_t from) {
        return fake
            .wait_frame(
                [&](const json& f) {
                    // The action is compared first: `f` is const, and operator[] on a const json
                    // needs the key to exist.
                    return f.value("action", "") == "status_changed" && f["payload"].value("server_id", "") == sid &&
                           f["payload"].value("status", "") == status;
                },
                90s, from)
            .has_value();
    }
    // "true" / "false" as the engine says, or the inspection's failure.
    std::string containerRunning() {
        auto r = ktest::dockerCli({"inspect", "-f", "{{.State.Running}}", "kx-" + sid});
        if (!r || !r->success()) return "gone";
        // The engine ends its answer with a line break, so "true\n" has to become "true" before
        // the comparisons.
        std::string out = r->output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    const std::string sid = ktest::pidName("81");
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    // Declared last and so destroyed first: the daemon goes while its folder and the dashboard
    // still exist.
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(InstallWhileRunning, InstallAndUpdateAreRefusedAndTheGameRunsOn) {
    json start{{"server_id", sid},
               {"guild_id", "g1"},
               {"package", json::parse(ktest::kKxTestPackage)},
               {"game_data", {{"docker_image", testImage()},
                              {"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}}}}}};
    std::size_t from = fake.frames().size();
    // The default is the failing value, so a reply without the field fails too; the refusals below
    // use true for the same reason.
    ASSERT_EQ(command("start", "gameserver.start", start).value("success", false), true);
    ASSERT_TRUE(told("running", from)) << daemon->output();
    ASSERT_EQ(containerRunning(), "true");

    struct Case {
        const char* command;
        json payload;
        const char* then;
    };
    const Case cases[] = {
        {"gameserver.install",
         {{"server_id", sid}, {"guild_id", "g1"}, {"addon_slug", "kxtest"}, {"package", json::parse(ktest::kKxTestPackage)}},
         "installieren"},
        {"gameserver.update", {{"server_id", sid}, {"steam_app_id", "740"}}, "aktualisieren"},
    };
    // Taken once before both commands, so the scan after the loop covers the frames of both.
    from = fake.frames().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = command(std::string("c-") + c.command, c.command, c.payload);
        EXPECT_EQ(r.value("success", true), false) << r.dump();
        EXPECT_EQ(r.value("error", ""), "server " + sid + " läuft noch (running): erst stoppen, dann " + c.then)
            << r.dump();
        EXPECT_EQ(containerRunning(), "true") << daemon->output();
    }
    // Nothing of an install began: no install event, no install container.
    for (std::size_t i = from; i < fake.frames().size(); ++i)
        EXPECT_NE(fake.frames()[i].json.value("namespace", ""), "install") << fake.frames()[i].raw;
    EXPECT_EQ(ktest::dockerCli({"inspect", "kx-install-" + sid})->success(), false);

    // The stop still reaches the game, and its container ends.
    from = fake.frames().size();
    // The reply only says the stop is queued, so the end is awaited through the status event.
    EXPECT_EQ(command("stop", "gameserver.stop", {{"server_id", sid}}).value("task_status", ""), "queued");
    ASSERT_TRUE(told("stopped", from)) << daemon->output();
    // Holds for a stopped container ("false") as well as a removed one ("gone").
    EXPECT_NE(containerRunning(), "true");

    daemon->signal(SIGTERM);
    auto st = daemon->wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << daemon->output();
}

}  // namespace
