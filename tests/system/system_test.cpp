/*
 * Runs the start-up checks against throw-away folders and against /proc, then reads the hardware
 * figures of the machine the tests run on. Each checker test lays out its files first, starts a
 * log capture next and calls RunChecks last, because the assertions read the German log lines that
 * run left behind along with its result and the file modes. The host's figures differ from machine
 * to machine, so they are held to bounds and relations between fields, not to fixed values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "system/checks.hpp"
#include "system/hardware.hpp"

using namespace korvane;
using namespace korvane::system;
namespace fs = std::filesystem;

namespace {

using ktest::mode_of;

// The ASSERT inside leaves only this helper, so a failed chmod marks the test as failed while its
// body goes on.
void make_file(const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written before
    // the mode changes.
    std::ofstream(p) << "#!/bin/sh\n";
    // chmod sets the mode exactly, whereas the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

}  // namespace

TEST(Checker, CreatesBaseAndPassesWithoutSteamCMD) {
    ktest::TempDir tmp;
    ktest::LogCapture cap;
    // None of the three levels exists yet, so the check has to create the parents too.
    auto base = tmp / "a/b/volumes";
    ASSERT_TRUE(Checker(base.string(), "").RunChecks());
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_FALSE(fs::exists(base / ".write_test"));
    auto out = cap.text();
    EXPECT_NE(out.find("🔍 System-Check gestartet..."), std::string::npos);
    EXPECT_NE(out.find("SteamCMD nicht installiert – wird bei Bedarf automatisch eingerichtet"), std::string::npos);
    EXPECT_NE(out.find("   ✅ Permissions OK"), std::string::npos);
    EXPECT_NE(out.find("✅ System-Check abgeschlossen"), std::string::npos);
}

TEST(Checker, FailuresStopAtTheFailingCheck) {
    ktest::TempDir tmp;
    tmp.write("plain", "x");
    struct Case {
        std::string base, name, cause_prefix;
    } cases[] = {
        {(tmp / "plain/volumes").string(), "Verzeichnis-Struktur",
         "base-directory " + (tmp / "plain/volumes").string() + " erstellen fehlgeschlagen: "},
        // /proc exists but takes no new files, even for root.
        {"/proc", "Permissions", "keine Schreib-Rechte im Gameserver-Verzeichnis: "},
    };
    for (const auto& c : cases) {
        ktest::LogCapture cap;
        auto s = Checker(c.base, "").RunChecks();
        ASSERT_FALSE(s) << c.base;
        // rfind with position 0 is a starts-with test. The system's own reason follows the prefix
        // and is left open.
        EXPECT_EQ(s.error().text().rfind(c.name + " fehlgeschlagen: " + c.cause_prefix, 0), 0u) << s.error().text();
        EXPECT_NE(cap.text().find("   ❌ " + c.name + ": "), std::string::npos);
        EXPECT_EQ(cap.text().find("System-Check abgeschlossen"), std::string::npos);
        // The folder check comes before the SteamCMD one, so its failure must keep that line out
        // of the log. The /proc row gets past the folder check and claims nothing here.
        if (c.name == "Verzeichnis-Struktur") {
            EXPECT_EQ(cap.text().find("⏳ SteamCMD"), std::string::npos);
        }
    }
}

// 0644 has no execute bit and becomes 0755. 0700 has the owner's bit, so it must stay 0700 and not
// be widened for group and others.
TEST(Checker, RepairsOnlyFilesWithoutAnyExecuteBit) {
    ktest::TempDir tmp;
    auto dir = tmp / "steam";
    make_file(dir / "steamcmd.sh", 0644);
    make_file(dir / "linux32/steamcmd", 0700);
    // steamerrorreporter missing: left alone.
    ktest::LogCapture cap;
    ASSERT_TRUE(Checker(tmp.path().string(), "steam").RunChecks());
    EXPECT_EQ(mode_of(dir / "steamcmd.sh"), 0755u);
    EXPECT_EQ(mode_of(dir / "linux32/steamcmd"), 0700u);
    EXPECT_NE(cap.text().find("   🔧 chmod +x gesetzt: " + (dir / "steamcmd.sh").string()), std::string::npos);
    EXPECT_NE(cap.text().find("   ✅ SteamCMD: 1 Executable-Bit(s) repariert"), std::string::npos);

    // The second run starts from the modes the first one left, 0755 and 0700, so there is nothing
    // to repair and the message changes from a count to OK.
    ktest::LogCapture again;
    ASSERT_TRUE(Checker(tmp.path().string(), "steam").RunChecks());
    EXPECT_NE(again.text().find("   ✅ SteamCMD: Permissions OK"), std::string::npos);
}

// Units are cut off, not rounded, and minutes drop out once there are days: 90000 = 86400 + 3600
// gives 1 day and 1 hour, while 86399 loses its last 59 seconds.
TEST(Hardware, FormatUptime) {
    struct Case {
        std::uint64_t s;
        const char* want;
    } cases[] = {{0, "0 minutes"},         {59, "0 minutes"},        {3600, "1 hours, 0 minutes"},
                 {3660, "1 hours, 1 minutes"}, {90000, "1 days, 1 hours"}, {86399, "23 hours, 59 minutes"}};
    for (const auto& c : cases) EXPECT_EQ(formatUptime(c.s), c.want) << c.s;
}

TEST(Hardware, FiguresOfThisHostAreSane) {
    auto hw = GetHardwareStats("/");
    ASSERT_TRUE(hw) << hw.error().text();
    EXPECT_GE(hw->cpu.cores, 1);
    EXPECT_GE(hw->cpu.threads, hw->cpu.cores);
    EXPECT_GE(hw->cpu.usage_percent, 0.0);
    EXPECT_LE(hw->cpu.usage_percent, 100.0);

    EXPECT_GT(hw->ram.total, 0u);
    EXPECT_LE(hw->ram.used, hw->ram.total);
    EXPECT_LE(hw->ram.free, hw->ram.total);
    EXPECT_LE(hw->ram.available, hw->ram.total);
    // total_gb counts units of 1024^3 bytes and must be unrounded: with a tolerance of one byte,
    // rounding to two decimals could already miss by about 5 million.
    EXPECT_NEAR(hw->ram.total_gb * 1024.0 * 1024.0 * 1024.0, static_cast<double>(hw->ram.total), 1.0);

    EXPECT_EQ(hw->disk.mount_point, "/");
    EXPECT_GT(hw->disk.total, 0u);
    // At most, not equal, since a file system may hold back blocks that count as neither used nor
    // free to ordinary users.
    EXPECT_LE(hw->disk.used + hw->disk.free, hw->disk.total);
    EXPECT_GE(hw->disk.used_percent, 0.0);
    EXPECT_LE(hw->disk.used_percent, 100.0);

    bool loopback = false;
    for (const auto& i : hw->network.interfaces) {
        EXPECT_FALSE(i.addresses.empty()) << i.name;
        // Addresses are bare, without a prefix length such as /8.
        for (const auto& a : i.addresses) EXPECT_EQ(a.find('/'), std::string::npos) << a;
        if (i.is_loopback) {
            loopback = true;
            EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "127.0.0.1"), i.addresses.end());
        }
    }
    EXPECT_TRUE(loopback);
    // An empty public_ip passes as well; only a loopback address is ruled out.
    EXPECT_NE(hw->network.public_ip.rfind("127.", 0), 0u) << hw->network.public_ip;

    EXPECT_EQ(hw->system.os, "linux");
    EXPECT_FALSE(hw->system.hostname.empty());
    EXPECT_FALSE(hw->system.kernel_version.empty());
    EXPECT_FALSE(hw->system.architecture.empty());
    EXPECT_GT(hw->system.uptime, 0u);
    // Both fields must come from one reading, or a minute passing in between would make them
    // differ.
    EXPECT_EQ(hw->system.uptime_human, formatUptime(hw->system.uptime));

    auto j = ToJson(*hw);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // This order is not alphabetical, so ToJson has to keep insertion order. A plain
    // nlohmann::json would yield cpu, disk, network, ram, system.
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "ram", "disk", "network", "system"}));
    EXPECT_TRUE(j["ram"]["total"].is_number_unsigned());
    EXPECT_TRUE(j["cpu"]["cores"].is_number_integer());
    EXPECT_TRUE(j["ram"]["used_percent"].is_number_float());
    EXPECT_EQ(j["disk"]["mount_point"], "/");
}

TEST(Hardware, MissingPathFailsWithDiskStats) {
    auto hw = GetHardwareStats("/no/such/path/here");
    ASSERT_FALSE(hw);
    EXPECT_EQ(hw.error().text().rfind("Disk-Stats: ", 0), 0u) << hw.error().text();
}
