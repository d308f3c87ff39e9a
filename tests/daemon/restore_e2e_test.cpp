// Work that replaces a server's files against work that reads them, through
// the daemon binary: a restore that arrives while the server's install, a
// backup or a migration archive of it runs is refused, and so is a backup or
// migration archive while a restore runs; what runs holds one whole tree.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/fs.hpp"
#include "common/process.hpp"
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

// A tree large enough that packing and unpacking it take seconds: 64 MiB
// that gzip cannot shrink and 2,000 small files; its entry count as tar lists it.
std::size_t bigTree(const fs::path& root) {
    std::mt19937 rng(5);
    std::string block(1 << 20, '\0');
    std::ofstream world(root / "world.bin", std::ios::binary);
    for (int i = 0; i < 64; ++i) {
        for (auto& c : block) c = static_cast<char>(rng());
        world.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (int r = 0; r < 20; ++r) {
        fs::create_directories(root / "region" / std::to_string(r));
        for (int i = 0; i < 100; ++i)
            std::ofstream(root / "region" / std::to_string(r) / (std::to_string(i) + ".dat")) << r << ' ' << i;
    }
    return 1 + 1 + 1 + 20 + 2000;  // ./, world.bin, region/, its folders, their files
}

std::size_t membersOf(const fs::path& archive) {
    auto listed = korvane::run_process(korvane::Context::background(), {"tar", "-tzf", archive.string()});
    if (!listed || !listed->success()) return 0;
    std::size_t n = 0;
    for (char c : listed->output) n += c == '\n';
    return n;
}

TEST_F(RestoreE2E, ReadersAndReplacersOfOneServersFilesExcludeEachOther) {
    ktest::FilesDaemon d("95");
    const std::string& sid = d.sid;
    const std::size_t members = bigTree(d.root);
    ASSERT_TRUE(d.start()) << d.daemon->output();
    const fs::path base = d.dir.path() / "volumes";
    auto backup = d.call("gameserver.backup", {{"server_id", sid}, {"backup_name", "big"}}, 120s);
    ASSERT_EQ(backup["success"], true) << backup;

    // A restore while a migration archive of the server is packed.
    const fs::path arc = base / "migrate" / (sid + ".tar.gz");
    const std::string packing = d.send("gameserver.migrate.backup", {{"server_id", sid}, {"backup_path", arc.string()}});
    ASSERT_TRUE(d.daemon->wait_for_output("[Migration-Backup] Starte Backup: Server " + sid, 20s)) << d.daemon->output();
    auto restored = d.call("gameserver.restore", {{"server_id", sid}, {"backup_name", "big"}});
    EXPECT_EQ(restored["success"], false) << restored;
    EXPECT_EQ(restored["error"], "auf Server " + sid + " läuft gerade ein Backup oder eine Migrationssicherung: erst "
                                 "abwarten, dann wiederherstellen")
        << restored;
    auto packed = d.wait(packing, 120s);
    ASSERT_EQ(packed["success"], true) << packed;
    EXPECT_FALSE(packed.contains("changed")) << packed;
    EXPECT_EQ(membersOf(arc), members);

    // A migration archive and a backup while a restore of the server runs.
    const std::string restoring = d.send("gameserver.restore", {{"server_id", sid}, {"backup_name", "big"}});
    ASSERT_TRUE(d.daemon->wait_for_output("[Restore] Starte Restore", 20s)) << d.daemon->output();
    const std::string busy = "server " + sid + " wird gerade wiederhergestellt: erst abwarten";
    auto mig = d.call("gameserver.migrate.backup", {{"server_id", sid}, {"backup_path", arc.string()}});
    EXPECT_EQ(mig["success"], false) << mig;
    EXPECT_EQ(mig["error"], busy) << mig;
    auto plain = d.call("gameserver.backup", {{"server_id", sid}, {"backup_name", "other"}});
    EXPECT_EQ(plain["success"], false) << plain;
    EXPECT_EQ(plain["error"], busy) << plain;
    auto done = d.wait(restoring, 120s);
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_EQ(membersOf(arc), members);  // the archive made before is whole
    EXPECT_FALSE(fs::exists(base / "backups" / sid / "other.tar.gz"));
}

}  // namespace
