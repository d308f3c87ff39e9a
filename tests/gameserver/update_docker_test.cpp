// The game update against the real engine with the stand-in SteamCMD of the
// install test image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/config.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/install_container.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/update.hpp"
#include "install_image.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

std::string gImage;
std::string gSkip;

class UpdateDocker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gImage = ktest::makeInstallImage(&gSkip); }
    static void TearDownTestSuite() { ktest::removeInstallImage(gImage); }

    void SetUp() override {
        if (!gSkip.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << gSkip;
        engine = *docker::Client::FromEnv();
        cfg->Filesystem.BaseDirectory = tmp.path().string();
        cfg->System.UID = 4242;
        cfg->System.GID = 4243;
        mgr.SetConfig(cfg);
        mgr.SetDockerClient(engine, "korvane", {}, tmp.path().string());
    }
    void TearDown() override {
        if (engine) (void)engine->ContainerRemove(Context::background(), installContainerName(id), true);
    }
    Status update(GameserverUpdateRequest req) {
        GameUpdate up(mgr);
        return up.UpdateGameserverViaDocker(Context::background().with_timeout(std::chrono::seconds(60)),
                                            [this](std::string_view l) {
                                                std::lock_guard lk(mu);
                                                lines.emplace_back(l);
                                            },
                                            std::move(req));
    }
    std::string joined() {
        std::lock_guard lk(mu);
        std::string s;
        for (auto& l : lines) s += l + "\n";
        return s;
    }

    std::shared_ptr<docker::Engine> engine;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    Manager mgr;
    ktest::TempDir tmp;
    std::string id = "up" + std::to_string(::getpid());
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(UpdateDocker, RunsSteamCmdWithTheRequestsWordsAndHandsTheFilesBack) {
    fs::create_directories(tmp / (id + "/serverfiles/game"));
    GameserverUpdateRequest req;
    req.target_dir = "/mnt/server/game";
    req.server_id = id;
    req.steam_app_id = "740";
    req.branch = "beta";
    req.branch_password = "pw word";
    req.validate = true;
    req.image = gImage;
    req.env = {{"STEAM_USER", "ANONYMOUS"}, {"STEAM_PASS", "secret"}};
    auto st = update(req);
    ASSERT_TRUE(st) << st.error().text() << "\n" << joined();

    auto out = joined();
    // Anonymous in capitals with a password: anonymous, the password unused.
    EXPECT_NE(out.find("steamcmd-standin: +force_install_dir /mnt/server/game +login anonymous +app_update 740 "
                       "-beta beta -betapassword pw word validate +quit"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("[pull]"), std::string::npos);  // the image is on the host already
    EXPECT_NE(out.find(">>> Update abgeschlossen"), std::string::npos);
    const auto game = tmp / (id + "/serverfiles/game");
    EXPECT_TRUE(fs::is_directory(game / "steamapps"));
    EXPECT_TRUE(fs::exists(game / "steam-app.txt"));
    struct stat s{};
    ASSERT_EQ(::stat((tmp / (id + "/serverfiles")).c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, 4242u);  // the whole serverfiles folder, not only the game folder
    EXPECT_FALSE(mgr.IsInstalling(id));
}

TEST_F(UpdateDocker, ScriptFailureIsTheContainersExitCode) {
    fs::create_directories(tmp / (id + "/serverfiles"));
    GameserverUpdateRequest req;
    req.server_id = id;
    req.steam_app_id = "740";
    req.image = gImage;
    // A target folder that cannot be made ends the script under set -e.
    std::ofstream(tmp / (id + "/serverfiles/blocker")) << "file";
    req.target_dir = "/mnt/server/blocker/x";
    auto st = update(req);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("update container fehlgeschlagen: install-script fehlgeschlagen (exit code: "))
        << st.error().text();
    EXPECT_FALSE(mgr.IsInstalling(id));
}

}  // namespace
