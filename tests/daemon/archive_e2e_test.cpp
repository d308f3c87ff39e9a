// Backups, restores and migration restores through the daemon binary on a
// base folder as the daemon lays it out: a Steam-shaped tree (links in and
// out, an absolute link, a FIFO, a sparse file, 601 levels of folders) makes
// the round trip, and archives the daemon did not pack never make a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// A raw ustar header; size is what it declares.
std::string header(const std::string& name, char type, std::size_t size, unsigned major = 0, unsigned minor = 0) {
    char h[512] = {};
    // Writes a number as len - 1 zero-padded octal digits and a NUL, so octal(124, 12, 512) stores
    // "00000001000". A value with more digits than fit would be cut at its end.
    auto octal = [&](int off, int len, unsigned long long v) { std::snprintf(h + off, len, "%0*llo", len - 1, v); };
    // A name of 100 bytes or more fills the field without a closing NUL, which ustar allows;
    // anything past 100 bytes is dropped.
    std::strncpy(h, name.c_str(), 100);
    octal(100, 8, 0666);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h[156] = type;
    // The literal is split because "\000" would be read as a single octal escape. In two pieces it
    // gives the 8 bytes ustar wants: the magic with its NUL, then version "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    octal(329, 8, major);
    octal(337, 8, minor);
    // The checksum is taken with its own field counted as spaces, so this follows every other
    // field and comes before the sum. A field changed afterwards would make the header invalid.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned char, so a byte above 127 adds its value and not a negative one.
    for (unsigned char c : std::string(h, 512)) sum += c;
    // Writes six digits and a NUL; the eighth byte keeps its space from the memset.
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, 512);
}

void writeGz(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    gzFile g = gzopen(p.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
}

// Lists each device, FIFO and socket below dir. lstat looks at a link itself, and the iterator
// does not descend into linked folders, so nothing outside dir is counted. A missing dir gives an
// empty list.
std::vector<std::string> specialFiles(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 &&
            (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            out.push_back(it->path().string());
    }
    return out;
}

TEST(ArchiveE2E, SteamTreesRoundTripAndForeignArchivesMakeNoDevices) {
    std::string why;
    if (!ktest::ensure_korvane_user(&why)) GTEST_SKIP() << "system user korvane missing: " << why;
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    // Digits only, since the registry reply below turns it into a number with std::stoll. The
    // process ID keeps runs side by side apart.
    const std::string sid = "92" + std::to_string(::getpid());
    const fs::path base = dir.path() / "volumes";
    const fs::path root = base / sid / "serverfiles";
    dir.write("volumes/" + sid + "/serverfiles/game/cfg/server.cfg", "hostname x");
    dir.write("volumes/" + sid + "/serverfiles/steamcmd/linux64/steamclient.so", "so");
    fs::create_directories(root / ".steam");
    // None of the links needs a target that exists: later checks compare the stored text.
    // "../shared" leads out of serverfiles and is never created here.
    fs::create_symlink("/home/container/steamcmd/linux64", root / ".steam/sdk64");
    fs::create_symlink("../game/cfg", root / "steamcmd/cfg");
    fs::create_symlink("../shared", root / "shared");
    // A plain blocking open of this pipe for reading would wait for a writer, and none ever comes.
    ASSERT_EQ(::mkfifo((root / "game/console.pipe").c_str(), 0600), 0);
    {
        korvane::UniqueFd f(::open((root / "game/world.db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::pwrite(f.get(), "x", 1, 1 << 30), 1);  // 1 GiB of hole, one block of data
        korvane::UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Each folder is made and opened relative to the one before, so cur ends at the deepest
        // level, where bottom.txt is written.
        for (int i = 0; i < 601; ++i) {
            ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
            cur = korvane::UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(korvane::write_file_atomic_at(cur.get(), "bottom.txt", "deep", {}, "bottom.txt"));
    }
    // Registers sid as the one server. The wait for "1 autorisierte Server" below depends on it,
    // and no command is sent before that line appears.
    fake.on_register([&](const json&, int) {
        return std::optional<json>(json{{"type", "registered"},
                                        {"serverRegistry", json::array({json{{"server_id", std::stoll(sid)}}})}});
    });
    dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + base.string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), std::vector<std::string>{},
                                std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Server-Registry validiert: 1 autorisierte Server", 60s)) << daemon.output();

    int n = 0;
    // Sends one command under a fresh ID ("a1", "a2", ...) and returns its reply's payload. With
    // no reply in 120 s it records a failure and returns null, so a following check of "success"
    // fails too.
    auto call = [&](const std::string& name, json payload) {
        const std::string id = "a" + std::to_string(++n);
        EXPECT_TRUE(fake.send_command(id, name, payload));
        auto r = fake.wait_response(id, 120s);
        EXPECT_TRUE(r) << name << "\n" << daemon.output();
        return r ? (*r)["payload"] : json();
    };

    auto backup = call("gameserver.backup", {{"server_id", sid}, {"backup_name", "steam"}});
    ASSERT_EQ(backup["success"], true) << backup;
    // The pipe is left out and named, yet the backup as a whole succeeds.
    EXPECT_EQ(backup["data"]["skipped"], json::array({"./game/console.pipe (FIFO)"})) << backup;
    EXPECT_LT(fs::file_size(base / "backups" / sid / "steam.tar.gz"), 1u << 20);
    EXPECT_TRUE(daemon.wait_for_output("Nicht gesichert: ./game/console.pipe (FIFO)", 5s));

    // What is checked under game/ afterwards can only come from the archive. This also removes the
    // pipe, which the archive lacks; otherwise the specialFiles(base) checks below would find it.
    fs::remove_all(root / "game");
    auto restored = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "steam"}});
    ASSERT_EQ(restored["success"], true) << restored << daemon.output();
    EXPECT_EQ(fs::read_symlink(root / ".steam/sdk64"), "/home/container/steamcmd/linux64");
    EXPECT_EQ(fs::read_symlink(root / "steamcmd/cfg"), "../game/cfg");
    EXPECT_EQ(fs::read_symlink(root / "shared"), "../shared");
    EXPECT_EQ(korvane::read_file(root / "game/cfg/server.cfg").value(), "hostname x");
    struct stat w{};
    ASSERT_EQ(::stat((root / "game/world.db").c_str(), &w), 0);
    EXPECT_EQ(w.st_size, (1ll << 30) + 1);
    // st_blocks counts units of 512 bytes. Written out in full, the file would take about
    // 2,097,152 of them; the limit here is 2,048.
    EXPECT_LT(w.st_blocks * 512, 1 << 20) << "holes became data";
    std::string rel;
    for (int i = 0; i < 601; ++i) rel += "d/";
    EXPECT_EQ(korvane::read_file(root / (rel + "bottom.txt")).value(), "deep");

    // Archives the daemon did not pack: a device hidden in a folder header's
    // data, and a plain device member (refused, files untouched).
    std::string hidden = header("./d/", '5', 512) + header("./disk", '3', 0, 1, 3) + std::string(1024, '\0');
    // The folder header declares 512 bytes of data, and the device header fills exactly those. A
    // reader that honours the size skips it, while one that takes folders to have no data would
    // meet it as the next member. The 1024 zero bytes are the two blocks that end a tar.
    writeGz(base / "backups" / sid / "hidden.tar.gz", hidden);
    // ok.txt stands before the device, so a restore that unpacked while still reading would leave
    // it behind. Its absence is checked at the end.
    writeGz(base / "backups" / sid / "device.tar.gz",
            header("./ok.txt", '0', 0) + header("./disk", '3', 0, 1, 3) + std::string(1024, '\0'));
    writeGz(base / "incoming" / "device.tar.gz", header("./disk", '3', 0, 1, 3) + std::string(1024, '\0'));
    auto h = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "hidden"}});
    EXPECT_EQ(h["success"], false) << h;
    EXPECT_NE(h["error"].get<std::string>().find("ist ein Gerät"), std::string::npos) << h;
    EXPECT_EQ(specialFiles(base), std::vector<std::string>{});
    auto dev = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "device"}});
    EXPECT_EQ(dev["success"], false);
    EXPECT_NE(dev["error"].get<std::string>().find("ist ein Gerät"), std::string::npos) << dev;
    auto mig = call("gameserver.migrate.restore", {{"server_id", sid},
                                                   {"backup_path", (base / "incoming" / "device.tar.gz").string()},
                                                   {"target_path", "/x"}});
    EXPECT_EQ(mig["success"], false) << mig;
    // Checked over the whole base folder, so a device left in a staging place there would be found
    // as well.
    EXPECT_EQ(specialFiles(base), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / "ok.txt"));
    // The link from the good restore is still there, so the refused ones did not clear the
    // server's folder.
    EXPECT_EQ(fs::read_symlink(root / ".steam/sdk64"), "/home/container/steamcmd/linux64");
}

}  // namespace
