/*
 * Checks the removal of systemd units whose numeric id is not in a given list, and the handling of
 * one server's own unit. Each FakeSystemd owns a temporary folder with a script in place of
 * systemctl, the listing it prints, a unit folder and a call log, and its opts point the tested
 * code there. The tests then compare returned counts and errors, the unit files left on disk and
 * the exact order of systemctl calls.
 */
#include "gameserver/orphans.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

// A systemctl stand-in: "list-units" prints the listing, every call is
// appended to calls.log, and "stop" of gameserver-13.service fails.
struct FakeSystemd {
    ktest::TempDir tmp;
    SystemdOptions opts;

    explicit FakeSystemd(const std::string& listing) {
        tmp.write("listing", listing);
        fs::create_directories(tmp / "units");
        const fs::path script = tmp / "systemctl";
        // The call is logged before the case is decided, so a failing stop still shows up in
        // calls.log. For another unit the bracket test is false and control falls through to exit
        // 0.
        tmp.write("systemctl", "#!/bin/sh\n"
                               "echo \"$*\" >> '" + (tmp / "calls.log").string() + "'\n"
                               "case \"$1\" in\n"
                               "  list-units) cat '" + (tmp / "listing").string() + "' ;;\n"
                               "  stop) [ \"$2\" = gameserver-13.service ] && { echo 'unit busy'; exit 5; } ;;\n"
                               "esac\n"
                               "exit 0\n");
        ::chmod(script.c_str(), 0755);
        opts.systemctl = script.string();
        opts.unitDir = tmp / "units";
    }
    // Gives an empty string when nothing was called yet, because the log file then does not exist
    // and the stream reads nothing.
    std::string calls() const {
        std::ifstream in(tmp / "calls.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void unit(const std::string& name) const { tmp.write("units/" + name, "[Unit]\n"); }
};

TEST(OrphanCleanup, RemovesOnlyUnitsOfUnknownIDs) {
    ktest::LogCapture logs;
    FakeSystemd sd("gameserver-12.service loaded active running Game 12\n"
                   "gameserver-13.service loaded active running Game 13\n"
                   "gameserver-14.service loaded inactive dead Game 14\n"
                   "gameserver-0.service loaded inactive dead\n"
                   "gameserver-web.service loaded active running\n"
                   "gameserver-15-alt.service loaded active running\n"
                   "korvane-gs-abc.service loaded active running\n"
                   "ssh.service loaded active running\n"
                   "\n");
    for (const char* u : {"gameserver-12.service", "gameserver-13.service", "gameserver-0.service",
                          "gameserver-web.service", "korvane-gs-abc.service"})
        sd.unit(u);

    // 12 and 14 are the known ids, so 13 and 0 are the orphans; id 0 gets no exemption. The
    // expected 6 matches the listed names that start with gameserver-, including web and 15-alt,
    // which yield no id and are therefore kept.
    auto r = CleanupOrphanedUnits({12, 14}, true, sd.opts);
    EXPECT_EQ(r.checked_systemd, 6);
    EXPECT_EQ(r.removed_systemd, 2);  // 0 (file gone) and 13 (stop failed, removed anyway)
    EXPECT_EQ(r.removed_directories, 0);
    EXPECT_TRUE(r.errors.empty()) << r.Text();
    EXPECT_TRUE(fs::exists(sd.tmp / "units/gameserver-12.service"));
    EXPECT_FALSE(fs::exists(sd.tmp / "units/gameserver-13.service"));
    EXPECT_FALSE(fs::exists(sd.tmp / "units/gameserver-0.service"));
    EXPECT_TRUE(fs::exists(sd.tmp / "units/gameserver-web.service"));
    EXPECT_TRUE(fs::exists(sd.tmp / "units/korvane-gs-abc.service"));
    // The whole log is compared, so a call for a kept unit would fail here too. Orphans are
    // handled in listing order, each with its own daemon-reload, and the failed stop of 13 does
    // not skip the steps after it.
    EXPECT_EQ(sd.calls(),
              "list-units --type=service --all --plain --no-legend\n"
              "stop gameserver-13.service\ndisable gameserver-13.service\ndaemon-reload\n"
              "stop gameserver-0.service\ndisable gameserver-0.service\ndaemon-reload\n");
    EXPECT_TRUE(logs.has("⚠️  [Manager] systemctl stop gameserver-13.service: exit status 5 (Output: unit busy)"));
    EXPECT_TRUE(logs.has("⚠️  [Manager] Verwaister systemd-Service gefunden: gameserver-0.service (mysql_id=0)"));
    EXPECT_TRUE(logs.has("ℹ️  [Manager] File-Cleanup für gameserver-13.service übersprungen (TODO)"));
    EXPECT_TRUE(logs.has("[Manager] ✅ Cleanup abgeschlossen: 0 SQLite-Einträge, 2 systemd-Services entfernt"));
    EXPECT_EQ(r.ToJson(), (nlohmann::json{{"checked_sqlite", 0},
                                          {"removed_sqlite", 0},
                                          {"checked_systemd", 6},
                                          {"removed_systemd", 2},
                                          {"removed_directories", 0},
                                          {"errors", nlohmann::json::array()}}));
}

TEST(OrphanCleanup, ListingFailsWithoutSystemd) {
    SystemdOptions o;
    o.systemctl = "korvane-no-such-systemctl";
    auto r = CleanupOrphanedUnits({}, false, o);
    EXPECT_EQ(r.checked_systemd, 0);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Fehler beim Auflisten der systemd-Services: systemctl list-units failed: "))
        << r.errors[0];

    // A systemctl that exists but finds no running systemd fails the same way.
    FakeSystemd sd("");
    // No chmod follows this rewrite, so the expected exit status 1 depends on the file staying
    // executable. The text on stderr is not part of the expected error.
    sd.tmp.write("systemctl", "#!/bin/sh\necho 'System has not been booted with systemd' >&2\nexit 1\n");
    auto r2 = CleanupOrphanedUnits({}, false, sd.opts);
    ASSERT_EQ(r2.errors.size(), 1u);
    EXPECT_EQ(r2.errors[0], "Fehler beim Auflisten der systemd-Services: systemctl list-units failed: exit status 1");
}

TEST(OrphanCleanup, HangingSystemctlIsBounded) {
    FakeSystemd sd("");
    // With exec the sleep replaces the shell, so the started process itself hangs and no child of
    // a shell is left holding its output.
    sd.tmp.write("systemctl", "#!/bin/sh\nexec sleep 30\n");
    sd.opts.listTimeout = std::chrono::milliseconds(100);
    auto r = CleanupOrphanedUnits({}, false, sd.opts);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("timed out"), std::string::npos) << r.errors[0];
}

TEST(OrphanCleanup, UnitNames) {
    struct Fall {
        const char* name;
        std::optional<std::int64_t> id;
    };
    // The text between the prefix and .service must be one whole signed 64-bit number. A sign is
    // accepted, so gameserver--3 gives -3, while 12-alt fails on what follows the digits. Twenty
    // nines exceed the maximum of about 9.2e18 and give no id instead of a clipped one. Zero is a
    // real id, hence the optional.
    for (const auto& f : std::vector<Fall>{{"gameserver-12.service", 12},
                                           {"gameserver--3.service", -3},
                                           {"gameserver-+4.service", 4},
                                           {"gameserver-0.service", 0},
                                           {"gameserver-web.service", std::nullopt},
                                           {"gameserver-12-alt.service", std::nullopt},
                                           {"gameserver-.service", std::nullopt},
                                           {"gameserver-99999999999999999999.service", std::nullopt}})
        EXPECT_EQ(mysqlIDOfUnit(f.name), f.id) << f.name;
}

TEST(SystemdServiceManager, UnitOfOneServer) {
    FakeSystemd sd("");
    SystemdServiceManager m(sd.opts.unitDir, sd.opts);
    sd.unit("korvane-gs-abc.service");
    EXPECT_TRUE(m.ServiceExists("abc"));
    EXPECT_FALSE(m.ServiceExists("def"));
    ASSERT_TRUE(m.DeleteService("abc"));
    EXPECT_FALSE(m.ServiceExists("abc"));
    // Already gone: still reloads and succeeds.
    ASSERT_TRUE(m.DeleteService("abc"));
    // Deleting a single server's unit makes no disable call, unlike the orphan cleanup.
    EXPECT_EQ(sd.calls(), "stop korvane-gs-abc.service\ndaemon-reload\nstop korvane-gs-abc.service\ndaemon-reload\n");

    // A slash names no unit: nothing outside the unit folder is looked at or run.
    sd.tmp.write("units/korvane-gs-x/y.service", "");
    // The file written above lies where joining folder, prefix and x/y would point, so a plain
    // existence check would answer true.
    EXPECT_FALSE(m.ServiceExists("x/y"));
    EXPECT_FALSE(m.StopService("x/y"));
    EXPECT_FALSE(m.DeleteService("x/y"));
    EXPECT_TRUE(fs::exists(sd.tmp / "units/korvane-gs-x/y.service"));
}

}  // namespace
