// The systemd unit as `cmake --install` lays it out: systemd's own check
// passes on it, it restarts the daemon on failure, and its stop time-out is
// above the longest stop the daemon's shutdown waits for; and the install
// step makes the system user the configuration needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/process.hpp"
#include "gameserver/stop_bounds.hpp"
#include "support/support.hpp"
#include "worker/task_worker.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

korvane::Result<korvane::ProcessResult> run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    korvane::ProcessOptions o;
    o.timeout = 300s;
    o.env_extra = std::move(env);
    return korvane::run_process(korvane::Context::background(), argv, o);
}

std::string text(const korvane::Result<korvane::ProcessResult>& r) { return r ? r->output : r.error().text(); }

// systemd-analyze verify on a unit of a root folder (the system's own units
// copied in, for the targets a service is ordered against).
korvane::Result<korvane::ProcessResult> verify(const fs::path& root, const std::string& unit) {
    return run({"systemd-analyze", "verify", "--root=" + root.string(), unit});
}

TEST(SystemdUnit, InstalledBesideTheBinaryItPassesSystemdsCheckAndOutlastsTheShutdown) {
    const auto analyze = korvane::find_executable("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "SKIPPED LOUDLY: systemd-analyze missing (Debian package systemd)";

    ktest::TempDir root;
    auto installed = run({"cmake", "--install", ktest::build_dir().string(), "--prefix", "/opt/korvane-daemon"},
                         {"DESTDIR=" + root.path().string()});
    ASSERT_TRUE(installed && installed->success()) << text(installed);
    const fs::path home = root.path() / "opt/korvane-daemon";
    ASSERT_TRUE(fs::exists(home / "korvane-daemon")) << text(installed);
    ASSERT_TRUE(fs::exists(home / "korvane-daemon.service")) << text(installed);

    fs::create_directories(root.path() / "usr/lib/systemd");
    fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(root.path() / "etc/systemd/system");
    // Whether the check can run here at all: a plain service of the same root.
    std::ofstream(root.path() / "etc/systemd/system/korvane-probe.service")
        << "[Unit]\nDescription=probe\n[Service]\nExecStart=/opt/korvane-daemon/korvane-daemon\n";
    if (auto probe = verify(root.path(), "korvane-probe.service"); !probe || !probe->success() || !probe->output.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: systemd-analyze verify cannot run in this container: " << text(probe);
    fs::remove(root.path() / "etc/systemd/system/korvane-probe.service");

    // As `systemctl enable` would find it.
    fs::copy_file(home / "korvane-daemon.service", root.path() / "etc/systemd/system/korvane-daemon.service");
    auto checked = verify(root.path(), "korvane-daemon.service");
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->success()) << checked->output;
    EXPECT_EQ(checked->output, "");  // no warning either (an unknown key is only a warning)

    std::stringstream unit;
    unit << std::ifstream(home / "korvane-daemon.service").rdbuf();
    const std::string u = unit.str();
    EXPECT_NE(u.find("\nRestart=on-failure\n"), std::string::npos) << u;
    EXPECT_NE(u.find("\nExecStart=/opt/korvane-daemon/korvane-daemon\n"), std::string::npos) << u;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(u, m, std::regex("\nTimeoutStopSec=([0-9]+)\n"))) << u;
    // The daemon's own figure of the unit's stop time-out is the unit's, and
    // the shutdown fits in it: the stops within the default ceiling, beside
    // at most 30 s for open SFTP connections, the task worker's grace for
    // its running task and the shutdown's own steps.
    namespace gs = korvane::gameserver;
    EXPECT_EQ(std::chrono::seconds(std::stoi(m[1])), gs::kUnitStopTimeout);
    constexpr std::chrono::seconds kSftpStop{30};
    const auto others =
        kSftpStop + std::chrono::duration_cast<std::chrono::seconds>(korvane::worker::TaskWorkerOptions{}.stopGrace);
    EXPECT_LT(others, gs::kShutdownOtherWaits);
    gs::SetStopTimeoutCeiling(0);
    EXPECT_LE(gs::shutdownStopBudget() + gs::kShutdownOtherWaits, gs::kUnitStopTimeout);
    EXPECT_GE(gs::StopTimeoutCeiling(), 4 * 60) << "room for games that take minutes to save";
}


// `cmake --install` makes the system user korvane that the configuration
// needs, once, on the machine it installs on: through the build's install
// script, run here with stand-ins for getent and useradd that record their
// calls.
TEST(InstallStep, MakesTheSystemUserWhenMissingAndNeverInAStagedInstall) {
    const auto cmake = korvane::find_executable("cmake");
    ASSERT_TRUE(cmake);
    std::stringstream script;
    script << std::ifstream(ktest::build_dir() / "cmake_install.cmake").rdbuf();
    std::smatch m;
    const std::string installer = script.str();
    ASSERT_TRUE(std::regex_search(installer, m, std::regex("include\\(\"([^\"]*/create-user\\.cmake)\"\\)")))
        << "the install step runs no user script";
    const std::string userScript = m[1];

    struct Case {
        const char* name;
        int getent;         // its exit status: 0 the user exists, 2 it does not
        int useradd;        // its exit status (1: not root)
        bool staged;        // DESTDIR set
        std::string calls;  // what the stand-ins were asked
        bool warned;        // the install says how to make the user
    };
    const std::string made = "getent passwd korvane\nuseradd --system --no-create-home --shell /usr/sbin/nologin korvane\n";
    const Case cases[] = {
        {"missing", 2, 0, false, made, false},
        {"exists", 0, 0, false, "getent passwd korvane\n", false},
        {"staged", 2, 0, true, "", false},
        {"not made", 2, 1, false, made, true},
    };
    for (const auto& c : cases) {
        ktest::TempDir bin;
        const auto log = bin / "calls.log";
        bin.write("getent", "#!/bin/sh\necho \"getent $*\" >> " + log.string() + "\nexit " + std::to_string(c.getent) + "\n");
        bin.write("useradd", "#!/bin/sh\necho \"useradd $*\" >> " + log.string() + "\nexit " +
                                 std::to_string(c.useradd) + "\n");
        fs::permissions(bin / "getent", fs::perms::owner_all);
        fs::permissions(bin / "useradd", fs::perms::owner_all);
        std::vector<std::string> env{"PATH=" + bin.path().string() + ":/usr/bin:/bin"};
        if (c.staged) env.push_back("DESTDIR=" + (bin / "root").string());
        auto r = run({*cmake, "-P", userScript}, env);
        ASSERT_TRUE(r && r->success()) << c.name << ": " << text(r);
        std::stringstream calls;
        calls << std::ifstream(log).rdbuf();
        EXPECT_EQ(calls.str(), c.calls) << c.name;
        EXPECT_EQ(r->output.find("System user korvane not created") != std::string::npos, c.warned)
            << c.name << ": " << r->output;
    }
}

}  // namespace
