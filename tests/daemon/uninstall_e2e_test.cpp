// The daemon's own base folder through its binary: start-up removes what an
// earlier run left of its temporary work, the registry reconciliation
// deletes only real orphaned server folders (never the depot cache or the
// backups), and "gameserver.uninstall" removes a tree deeper than any fixed
// limit without following the link planted at its bottom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using UninstallE2E = ktest::DaemonTest<>;

TEST_F(UninstallE2E, OwnFoldersSurviveReconciliationAndDeepTreesUninstall) {
    ktest::FilesDaemon d("93");
    const auto& dir = d.dir;
    auto& fake = d.fake;
    const std::string& sid = d.sid;
    const std::string orphan = ktest::pidName("94");
    const fs::path base = dir.path() / "volumes";

    // The layout the daemon makes: server folders, the depot cache, the
    // backups (also those of a server whose id is "serverfiles").
    dir.write("volumes/" + sid + "/serverfiles/game/server.cfg", "x");
    dir.write("volumes/" + orphan + "/serverfiles/game/server.cfg", "x");
    dir.write("volumes/.steamcache/serverfiles/depot/manifest", "m");  // made by a package step
    dir.write("volumes/backups/serverfiles/weekly.tar.gz", "b");
    dir.write("volumes/backups/" + sid + "/daily.tar.gz", "b");
    // Leftovers of a run that ended mid-way.
    dir.write("volumes/" + sid + "/.serverfiles.restore-0badf00d/game/server.cfg", "old");
    dir.write("volumes/backups/" + sid + "/.daily.tar.gz.tmp-1234abcd", "half");
    // A link planted at the bottom of a tree far deeper than any fixed limit.
    dir.write("outside/keep", "k");
    // The server's run folder, as the game may leave it; another server's.
    fs::create_directory_symlink(dir.path() / "outside", base / ".run" / sid / "away");
    dir.write("volumes/.run/other/job.json", "{}");
    ktest::make_deep_tree(base / sid / "serverfiles" / "deep", 601, [&](int fd) {
        ASSERT_EQ(::symlinkat((dir.path() / "outside").c_str(), fd, "link"), 0);
        ASSERT_EQ(::mkfifoat(fd, "fifo", 0644), 0);
    });

    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto& daemon = *d.daemon;
    const std::string out = daemon.output();

    EXPECT_NE(out.find("Übrig gebliebene Restore-Kopie entfernt: " + (base / sid / ".serverfiles.restore-0badf00d").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Übrig gebliebene temporäre Datei entfernt: " +
                       (base / "backups" / sid / ".daily.tar.gz.tmp-1234abcd").string()),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(base / sid / ".serverfiles.restore-0badf00d"));
    EXPECT_FALSE(fs::exists(base / "backups" / sid / ".daily.tar.gz.tmp-1234abcd"));

    // Only the real orphan goes.
    EXPECT_FALSE(fs::exists(base / orphan));
    EXPECT_TRUE(fs::exists(base / ".steamcache/serverfiles/depot/manifest"));
    EXPECT_TRUE(fs::exists(base / "backups/serverfiles/weekly.tar.gz"));
    EXPECT_TRUE(fs::exists(base / "backups" / sid / "daily.tar.gz"));
    EXPECT_EQ(out.find("Server .steamcache"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server backups"), std::string::npos) << out;

    EXPECT_TRUE(fake.send_command("u1", "gameserver.uninstall",
                                  {{"server_id", sid}, {"rootserver_id", 1}, {"addon_slug", "game"}}));
    auto r = fake.wait_response("u1", 120s);
    ASSERT_TRUE(r) << daemon.output();
    const json p = (*r)["payload"];
    if (p["success"] != true && p.value("error", "").find("container liste fehlgeschlagen") != std::string::npos)
        GTEST_SKIP() << "*** ÜBERSPRUNGEN: Docker-Engine antwortet nicht: " << p.dump();
    ASSERT_EQ(p["success"], true) << p.dump() << "\n" << daemon.output();
    EXPECT_FALSE(fs::exists(base / sid));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / ".run" / sid)));  // its last job goes with it
    EXPECT_TRUE(fs::exists(base / ".run/other/job.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside/keep"));
    EXPECT_TRUE(fs::exists(base / "backups" / sid / "daily.tar.gz"));  // backups stay
}

}  // namespace
