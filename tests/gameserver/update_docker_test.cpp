// The game update against the real engine with the stand-in SteamCMD of the
// install test image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/install_container.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/oneshot.hpp"
#include "gameserver/update.hpp"
#include "install_image.hpp"
#include "support/docker_fixture.hpp"
#include "support/secret_scan.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

class UpdateDocker : public ktest::DockerTest<ktest::InstallImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        // If the base set-up is not ready, nothing is connected and the rest of this set-up is
        // left out.
        if (!Ready()) return;
        cfg->Filesystem.BaseDirectory = tmp.path().string();
        // The first test compares this id with the owner of the serverfiles folder, so the update
        // must really have changed the ownership.
        cfg->System.UID = 4242;
        cfg->System.GID = 4243;
        rt->config = cfg;
        ktest::connectTestDocker(*rt, engine_, tmp.path());
        // Registered before a test starts anything, so the container is cleaned up even when an
        // assertion ends the test early.
        removeContainerAtEnd(installContainerName(id));
    }
    Status update(GameserverUpdateRequest req) {
        GameUpdate up(*rt);
        // The context's 60 seconds bound the whole update, so a hanging container fails the test
        // instead of blocking it.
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

    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    ktest::TempDir tmp;
    // The process id in the name keeps containers and folders of test runs side by side on one
    // engine apart.
    std::string id = ktest::pidName("up");
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(UpdateDocker, RunsSteamCmdWithTheRequestsWordsAndHandsTheFilesBack) {
    fs::create_directories(tmp / (id + "/serverfiles/game"));
    std::ofstream(tmp / (id + "/serverfiles/.kx-show-runscript")) << "";
    GameserverUpdateRequest req;
    req.target_dir = "/mnt/server/game";
    req.server_id = id;
    req.steam_app_id = "740";
    req.branch = "beta";
    // The space matters: the password only survives as one word if the command file quotes it, as
    // the expected runscript line shows.
    req.branch_password = "pw word";
    req.validate = true;
    req.image = testImage();
    req.env = {{"STEAM_USER", "ANONYMOUS"}, {"STEAM_PASS", "secret"}};
    auto st = update(req);
    ASSERT_TRUE(st) << st.error().text() << "\n" << joined();

    auto out = joined();
    // Anonymous in capitals with a password: anonymous, the password unused.
    // The branch password comes with the whole update from the command file.
    EXPECT_NE(out.find("steamcmd-standin: +force_install_dir /mnt/server/game +login anonymous +runscript "
                       "/run/kx-steam/login.txt +quit\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("steamcmd-standin runscript: app_update \"740\" -beta \"beta\" -betapassword \"pw word\" "
                       "validate\n"),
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
    // The mark that an install is running must be gone once the update has returned, here after a
    // success and in the last test after a failure.
    EXPECT_FALSE(mgr.IsInstalling(id));
}

// The hoster's Steam login never reaches a SteamCMD from the game's folder:
// with the image's SteamCMD on the PATH only (none under /opt/kx), a
// planted /mnt/server/steamcmd/steamcmd.sh is passed over. The login goes
// through the read-only login file, not the environment or a command line,
// and SteamCMD's HOME is a private folder, not the game's.
TEST_F(UpdateDocker, TheSteamLoginNeverReachesTheGamesFolderOrACommandLine) {
    const std::string image = "korvane-test/install-pathsteam:p" + std::to_string(::getpid());
    const std::string tmpName = "kx-pathsteam-" + std::to_string(::getpid());
    auto moved = ktest::dockerCli({"run", "--name", tmpName, "--entrypoint", "/bin/sh", testImage(), "-c",
                                   "mv /opt/kx/steamcmd/steamcmd.sh /bin/steamcmd && rm -rf /opt/kx"});
    // A commit keeps the container's own entrypoint and command, here the shell with the move
    // script, so both are reset for the new image.
    auto commit = ktest::dockerCli({"commit", "--change", "ENTRYPOINT []", "--change", "CMD [\"/bin/sh\"]", tmpName, image});
    (void)ktest::dockerCli({"rm", "-f", tmpName});
    ASSERT_TRUE(moved && moved->success() && commit && commit->success()) << "no image with SteamCMD on the PATH";
    // Created only once the image exists, so its destructor removes the image on whichever path
    // the test ends.
    struct Drop {
        std::string image;
        ~Drop() { ktest::removeInstallImage(image); }
    } drop{image};

    const auto files = tmp / (id + "/serverfiles");
    fs::create_directories(files / "steamcmd");
    std::ofstream(files / ".kx-show-runscript") << "";
    // Run by mistake, this script would leave two traces: PLANTED in the output and a dump of its
    // environment in the game's folder. Both are checked below.
    std::ofstream(files / "steamcmd/steamcmd.sh") << "#!/bin/sh\necho \"PLANTED $*\"\nenv > /mnt/server/planted-env\n";
    // It has to be executable, or being passed over would prove nothing.
    fs::permissions(files / "steamcmd/steamcmd.sh", fs::perms(0755));

    GameserverUpdateRequest req;
    req.server_id = id;
    req.steam_app_id = "740";
    req.validate = false;
    req.image = image;
    req.env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", "hunter2-secret"}, {"STEAM_AUTH", "AB12C"}};
    auto st = update(req);
    ASSERT_TRUE(st) << st.error().text() << "\n" << joined();

    auto out = joined();
    EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(files / "planted-env"));
    EXPECT_NE(out.find(">>> SteamCMD: /bin/steamcmd"), std::string::npos) << out;
    // Without a branch password app_update stays on the command line, and with validate off no
    // such word follows it. The login is only in the file named after +runscript.
    EXPECT_NE(out.find("steamcmd-standin: +force_install_dir /mnt/server +runscript /run/kx-steam/login.txt "
                       "+app_update 740 +quit\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("steamcmd-standin runscript: login \"hoster\" \"hunter2-secret\" \"AB12C\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("steamcmd-standin env: 0\n"), std::string::npos) << out;
    auto cmdlines = out.find("steamcmd-standin cmdlines: ");
    ASSERT_NE(cmdlines, std::string::npos) << out;
    const std::string line = out.substr(cmdlines, out.find('\n', cmdlines) - cmdlines);
    // Finding SteamCMD itself shows that the list of command lines was really taken; otherwise the
    // missing password in the next check would mean nothing.
    EXPECT_NE(line.find("/bin/steamcmd"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    std::string home;
    std::getline(std::ifstream(files / "steam-home.txt"), home);
    EXPECT_TRUE(home.starts_with("HOME=/tmp/kx-steam-home.")) << home;

    // The login file and its folder are gone.
    std::error_code ec;
    // With an error code given, a missing folder yields an empty range rather than an exception,
    // which counts as gone too. Only names starting with this test's id are looked at, so another
    // run's login files do not matter.
    for (const auto& e : fs::directory_iterator(fs::path(gameserver::tempRoot()) / "korvane-steamlogin", ec))
        EXPECT_FALSE(e.path().filename().string().starts_with(id + "-")) << e.path();
    EXPECT_FALSE(mgr.IsInstalling(id));
}

// Seen from the host while SteamCMD runs: no process's command line or
// environment and nothing the engine shows of the update container holds
// the Steam login or the branch password; SteamCMD still gets both.
TEST_F(UpdateDocker, TheBranchPasswordAndLoginReachOnlySteamCmd) {
    const auto files = tmp / (id + "/serverfiles");
    fs::create_directories(files);
    std::ofstream(files / ".kx-hold") << "";
    std::ofstream(files / ".kx-show-runscript") << "";
    const std::vector<std::string> secrets{"branch-pw-7f3a", "hoster-pw-91c2", "GUARD-5D7E"};
    GameserverUpdateRequest req;
    req.server_id = id;
    req.steam_app_id = "740";
    req.branch = "beta";
    req.branch_password = secrets[0];
    req.image = testImage();
    req.env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", secrets[1]}, {"STEAM_AUTH", secrets[2]}};
    // Written by the update's thread and read only after the join. It stays empty if the update
    // never returned a result.
    std::optional<Status> st;
    std::jthread run([&] { st = update(req); });
    // Declared after the thread, so it is destroyed first: on a failed assertion the hold file
    // goes away before the jthread joins. In the other order the join would wait on a SteamCMD
    // that is still held.
    struct Release {
        fs::path hold;
        ~Release() { fs::remove(hold); }
    } release{files / ".kx-hold"};
    ASSERT_TRUE(ktest::eventually([&] { return fs::exists(files / ".kx-held"); }, std::chrono::seconds(60)))
        << joined();

    auto inProcesses = ktest::secretsInProcesses(secrets);
    EXPECT_TRUE(inProcesses.empty()) << ::testing::PrintToString(inProcesses);
    auto inspect = ktest::dockerCli({"inspect", installContainerName(id)});
    ASSERT_TRUE(inspect && inspect->success());
    for (const auto& s : secrets) EXPECT_EQ(inspect->output.find(s), std::string::npos) << s;
    // Not even the variable's name may show up, so the password is not handed over as an empty or
    // altered environment entry either.
    EXPECT_EQ(inspect->output.find("UPDATE_BRANCH_PASSWORD"), std::string::npos);
    fs::remove(files / ".kx-hold");
    // The join comes before st and the full output are read, as the thread may be writing both
    // until then.
    run.join();
    ASSERT_TRUE(st && *st) << (st ? st->error().text() : "") << "\n" << joined();

    auto out = joined();
    EXPECT_NE(out.find("steamcmd-standin: +force_install_dir /mnt/server +runscript /run/kx-steam/login.txt +quit\n"),
              std::string::npos)
        << out;
    // With a branch password the app_update line moves into the file behind the login, so both
    // secrets take the same way in.
    EXPECT_NE(out.find("steamcmd-standin runscript: login \"hoster\" \"hoster-pw-91c2\" \"GUARD-5D7E\"\n"
                       "app_update \"740\" -beta \"beta\" -betapassword \"branch-pw-7f3a\"\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(files / "steam-app.txt"));  // the update ran from the file
    // What the stand-in saw inside the container: command lines and environments.
    for (const char* what : {"steamcmd-standin cmdlines: ", "steamcmd-standin environs: "}) {
        auto at = out.find(what);
        ASSERT_NE(at, std::string::npos) << what << out;
        // Cuts out one line, from the marker to its newline. The runscript line legitimately holds
        // the secrets, so searching the whole output would always find them.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << what << s;
    }
}

TEST_F(UpdateDocker, ScriptFailureIsTheContainersExitCode) {
    fs::create_directories(tmp / (id + "/serverfiles"));
    GameserverUpdateRequest req;
    req.server_id = id;
    req.steam_app_id = "740";
    req.image = testImage();
    // A target folder that cannot be made ends the script under set -e.
    std::ofstream(tmp / (id + "/serverfiles/blocker")) << "file";
    // blocker is a plain file, so no folder x can be made beneath it and the script stops there.
    req.target_dir = "/mnt/server/blocker/x";
    auto st = update(req);
    ASSERT_FALSE(st);
    // Only the start of the message is compared, so the exact exit code is left open.
    EXPECT_TRUE(st.error().text().starts_with("update container fehlgeschlagen: install-script fehlgeschlagen (exit code: "))
        << st.error().text();
    EXPECT_FALSE(mgr.IsInstalling(id));
}

}  // namespace
