// "gameserver.install" by package end to end: fake dashboard, client, manager
// and the real engine with the install test image.
#include <gtest/gtest.h>

#include <filesystem>

#include "gameserver/install_image.hpp"
#include "support/runtime_setup.hpp"
#include "harness.hpp"

using namespace korvane;
using namespace wstest;
namespace fs = std::filesystem;

namespace {

// Runs the command against a real engine; the volume root lies in the harness's temporary
// directory, so the test can look at the installed files from the host.
class InstallCommandDocker : public ktest::DockerTest<ktest::InstallImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        // A return or skip in the base SetUp does not end this one, so Ready() is checked here
        // before engine_ is used.
        if (!Ready()) return;
        ktest::connectTestDocker(*h.services, engine_, h.tmp / "volumes");
        // make() comes first because the sender takes the client's pointer, and the sender is
        // bound before start() so that it is in place when commands arrive.
        h.make();
        h.services->events->Bind(korvane::events::clientSender(h.client.get()));
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }

    Harness h;
};

TEST_F(InstallCommandDocker, PackageInstallReportsProgressAndCompletes) {
    const std::string id = ktest::pidName("ws");
    ASSERT_TRUE(h.ports->RegisterPortPool("3", 31000, 31010));
    // The image name is cut at its first colon: "name:tag" gives ref "name" and tag "tag", so a
    // colon earlier in the name would break the pair.
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", testImage().substr(0, testImage().find(':'))}, {"tag", testImage().substr(testImage().find(':') + 1)}}},
             {"install",
              {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}},
                                       {"script", "echo x > \"$KX_GAME_DIR/a\""}},
                                      {{"type", "steamcmd"}, {"app", 5}}})}}}};
    ASSERT_TRUE(h.fake.send_command("c1", "gameserver.install",
                                    {{"server_id", id},
                                     {"rootserver_id", "3"},
                                     {"guild_id", "g1"},
                                     {"addon_slug", "kxgame"},
                                     {"ports", {{"game", {{"port", 7777}}}}},
                                     {"package", pkg}}));
    auto reply = reply_payload(h.fake, "c1");
    EXPECT_EQ(reply["success"], true);
    // The payload asks for 7777, but the reply names 31000, the first port of the pool.
    EXPECT_EQ(reply["allocated_ports"], (json{{"game", 31000}}));

    // Either closing action ends the wait, so a failed install shows its payload below instead of
    // running into the 120 second limit.
    auto done = h.fake.wait_frame(
        [&](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   (f.value("action", "") == "completed" || f.value("action", "") == "failed");
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["action"], "completed") << done->dump();
    EXPECT_EQ((*done)["payload"], (json{{"server_id", id}, {"addon_slug", "kxgame"}, {"install_path", id + "-kxgame"}}));

    // Status events without "step" are left out; the package has two steps, hence 2.
    int steps = 0;
    for (const auto& f : h.fake.frames_of_type("event"))
        if (f["action"] == "status" && f["payload"].contains("step")) ++steps;
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(fs::exists(h.tmp / "volumes" / id / "serverfiles" / "game" / "steam-app.txt"));
    EXPECT_FALSE(h.manager.IsInstalling(id));
}

}  // namespace
