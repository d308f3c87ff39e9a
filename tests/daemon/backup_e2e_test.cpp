// Backups through the daemon binary on files a running game keeps writing and
// on sparse files of terabytes: what the dashboard is told, and what is left
// in the backup folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file of size bytes that is all hole; false where the file system takes none that large.
bool holeFile(const fs::path& p, off_t size) {
    korvane::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && ::ftruncate(fd.get(), size) == 0;
}

constexpr off_t kTiB = off_t{1} << 40;

using BackupE2E = ktest::DaemonTest<>;

TEST_F(BackupE2E, ChangingFilesFailBackupsAreNamedByMigrationsAndTerabytesOfHoleStayCheap) {
    ktest::FilesDaemon d("94");
    const fs::path base = d.dir.path() / "volumes";
    const fs::path backups = base / "backups" / d.sid;
    if (!holeFile(d.root / "prealloc.db", 3 * kTiB))
        GTEST_SKIP() << "*** ÜBERSPRUNGEN: das Dateisystem nimmt keine Datei von 3 TiB";
    {
        // 24 MiB gzip cannot shrink: reading it takes long enough to be written into meanwhile.
        std::mt19937 rng(9);
        std::string block(1 << 20, '\0');
        for (auto& c : block) c = static_cast<char>(rng());
        std::ofstream f(d.root / "world.bin", std::ios::binary);
        for (int i = 0; i < 24; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    d.dir.write("volumes/" + d.sid + "/serverfiles/server.cfg", "hostname x");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload, 120s); };

    // 3 TiB of hole: answered like any small backup, and packed to almost nothing of it.
    auto first = call("gameserver.backup", {{"server_id", d.sid}, {"backup_name", "daily"}});
    ASSERT_EQ(first["success"], true) << first;
    EXPECT_LT(first["size_bytes"].get<std::int64_t>(), 26 << 20) << first;
    const std::string before = slurp(backups / "daily.tar.gz");

    {
        // The game rewrites its world in place while the backups read it.
        korvane::UniqueFd fd(::open((d.root / "world.bin").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::jthread game([&](std::stop_token stop) {
            for (char round = 0; !stop.stop_requested(); ++round) {
                ASSERT_EQ(::pwrite(fd.get(), &round, 1, 8192), 1);
                std::this_thread::sleep_for(1ms);
            }
        });
        auto torn = call("gameserver.backup", {{"server_id", d.sid}, {"backup_name", "daily"}});
        EXPECT_EQ(torn["success"], false) << torn;
        EXPECT_TRUE(torn["error"].get<std::string>().starts_with("tar fehlgeschlagen: ./world.bin beim Lesen geändert"))
            << torn;
        EXPECT_EQ(slurp(backups / "daily.tar.gz"), before);
        EXPECT_EQ(entriesOf(backups), std::vector<std::string>{"daily.tar.gz"});

        const fs::path arc = base / "migrate" / (d.sid + ".tar.gz");
        auto mig = call("gameserver.migrate.backup", {{"server_id", d.sid}, {"backup_path", arc.string()}});
        EXPECT_EQ(mig["success"], true) << mig;
        EXPECT_EQ(mig["backup_size_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(arc)));
        EXPECT_TRUE(d.daemon->wait_for_output(
            "⚠️  [Migration-Backup] tar-Warnung (Exit 1) — Archiv trotzdem erstellt: " + arc.string(), 5s))
            << d.daemon->output();
        // The archive is kept, and the reply names the file it may hold torn.
        EXPECT_EQ(mig.value("changed", json()), json::array({"./world.bin (geändert)"})) << mig;
    }

    // One byte past the limit on the sizes of the files: refused, naming the file, the earlier archive kept.
    ASSERT_TRUE(holeFile(d.root / "reserve.db", kTiB + 1));
    auto over = call("gameserver.backup", {{"server_id", d.sid}, {"backup_name", "daily"}});
    EXPECT_EQ(over["success"], false) << over;
    EXPECT_EQ(over["error"], "tar fehlgeschlagen: scheinbare Größe der Dateien überschreitet die Grenze von 4 TiB "
                             "(4398046511104 Bytes) bei ./reserve.db")
        << over;
    EXPECT_EQ(slurp(backups / "daily.tar.gz"), before);
    EXPECT_EQ(entriesOf(backups), std::vector<std::string>{"daily.tar.gz"});
}

}  // namespace
