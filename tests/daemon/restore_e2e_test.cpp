// A restore that arrives while the server's install runs, through the daemon
// binary: it is refused, and the install's files reach the live folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "gameserver/install_image.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using RestoreE2E = ktest::DaemonTest<>;

TEST_F(RestoreE2E, RefusedWhileTheServersInstallRuns) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    ktest::FilesDaemon d("94");
    const std::string& sid = d.sid;
    d.dir.write("volumes/" + sid + "/serverfiles/old.txt", "old");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto backup = d.call("gameserver.backup", {{"server_id", sid}, {"backup_name", "before"}});
    ASSERT_EQ(backup["success"], true) << backup;
    const fs::path archive = d.dir.path() / "volumes" / "backups" / sid / "before.tar.gz";

    // The step sleeps first, so the restores arrive while it runs.
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install", {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}},
                                                  {"script", "sleep 8; echo ok > \"$KX_GAME_DIR/installed\""}}})}}}};
    auto installed = d.call("gameserver.install", {{"server_id", sid}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                                  {"addon_slug", "kxgame"}, {"package", pkg}},
                            30s);
    ASSERT_EQ(installed["success"], true) << installed << d.daemon->output();
    ASSERT_TRUE(d.daemon->wait_for_output("[PaketInstall] Installation aus Paket", 30s)) << d.daemon->output();

    const std::string refused = "server " + sid + " wird gerade installiert oder aktualisiert: erst abwarten, dann "
                                "wiederherstellen";
    auto restored = d.call("gameserver.restore", {{"server_id", sid}, {"backup_name", "before"}});
    EXPECT_EQ(restored["success"], false) << restored;
    EXPECT_EQ(restored["error"], refused) << restored;
    auto migrated = d.call("gameserver.migrate.restore",
                           {{"server_id", sid}, {"backup_path", archive.string()}, {"target_path", "/x"}});
    EXPECT_EQ(migrated["success"], false) << migrated;
    EXPECT_EQ(migrated["error"], refused) << migrated;

    auto done = d.fake.wait_frame(
        [&](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   (f.value("action", "") == "completed" || f.value("action", "") == "failed");
        },
        120s);
    ASSERT_TRUE(done) << d.daemon->output();
    EXPECT_EQ((*done)["action"], "completed") << done->dump() << d.daemon->output();
    EXPECT_EQ(korvane::read_file(d.root / "game" / "installed").value_or(""), "ok\n");

    // Once the install is over, the same restore goes through.
    auto after = d.call("gameserver.restore", {{"server_id", sid}, {"backup_name", "before"}});
    EXPECT_EQ(after["success"], true) << after;
    EXPECT_EQ(korvane::read_file(d.root / "old.txt").value_or(""), "old");

    d.daemon->signal(SIGTERM);
    auto st = d.daemon->wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << d.daemon->output();
}

}  // namespace
