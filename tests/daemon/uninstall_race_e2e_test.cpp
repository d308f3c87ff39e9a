// An uninstall sent while a start of the same server is under way, through
// the daemon binary: the uninstall is refused, or it leaves neither the
// server's container nor its folder behind, whatever the start does after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Says it is ready, then idles until it is killed.
const char* kIdleGame = "#!/bin/sh\necho \"Server is Ready\"\nexec sleep 600\n";

// Enough files that the start's walk of the folder (its owner check) is
// still under way when the first uninstall arrives.
constexpr int kFiles = 20000;

void fillFolder(const fs::path& dir) {
    for (int d = 0; d < kFiles / 500; ++d) {
        const fs::path sub = dir / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 500; ++f) std::ofstream(sub / ("f" + std::to_string(f))) << 'x';
    }
}

bool containerExists(const std::string& sid) {
    auto r = ktest::dockerCli({"container", "inspect", "kx-" + sid});
    return r && r->success();
}

using UninstallRaceE2E = ktest::DaemonTest<>;

TEST_F(UninstallRaceE2E, AnUninstallDuringAStartIsRefusedOrLeavesNothing) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    const std::string image = removeImageAtEnd(ktest::pidName("korvane-test/kxidle:p"));
    ASSERT_TRUE(ktest::scriptImage(image, kIdleGame, &why)) << why;
    struct Case {
        std::chrono::milliseconds delay;
        std::string sid;
    };
    const std::vector<Case> cases = {{100ms, ktest::pidName("61")}, {300ms, ktest::pidName("62")},
                                     {600ms, ktest::pidName("63")}};
    for (const auto& c : cases) removeServerContainerAtEnd(c.sid);

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    const fs::path base = dir / "volumes";
    dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-uninstall-race", "11111111-2222-3333-4444-555555555561",
                                                     fake.url(), dir.path()));
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon.output();

    // The start's outcome: its last status event ("running" or "error").
    auto startEnded = [&](const std::string& sid, std::chrono::milliseconds wait) {
        return fake.wait_frame(
            [&](const json& f) {
                const std::string st = ktest::statusOf(f, sid);
                return st == "running" || st == "error";
            },
            wait);
    };

    std::string table = "delay | uninstall | container after | folder after\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        fillFolder(base / c.sid / "serverfiles" / "game");
        ASSERT_TRUE(fake.send_command("start" + c.sid, "gameserver.start", ktest::testStartPayload(c.sid, image)));
        auto accepted = fake.wait_response("start" + c.sid, 20s);
        ASSERT_TRUE(accepted) << daemon.output();
        ASSERT_EQ((*accepted)["payload"]["success"], true) << *accepted;
        std::this_thread::sleep_for(c.delay);
        ASSERT_TRUE(fake.send_command("u" + c.sid, "gameserver.uninstall",
                                      {{"server_id", c.sid}, {"rootserver_id", 1}, {"addon_slug", "game"}}));
        auto r = fake.wait_response("u" + c.sid, 120s);
        ASSERT_TRUE(r) << daemon.output();
        const json p = (*r)["payload"];
        const bool container = containerExists(c.sid);
        const bool folder = fs::exists(base / c.sid);
        table += fmt::format("{} ms | {} | {} | {}\n", c.delay.count(),
                             p["success"] == true ? "success" : "refused: " + p.value("error", ""),
                             container ? "exists" : "none", folder ? "exists" : "gone");
        if (p["success"] == true) {
            EXPECT_FALSE(container) << daemon.output();
            EXPECT_FALSE(folder);
            // Nor does one come later: the start had ended, or it is refused.
            std::this_thread::sleep_for(2s);
            EXPECT_FALSE(containerExists(c.sid)) << daemon.output();
            EXPECT_FALSE(fs::exists(base / c.sid));
        } else {
            const std::string err = p.value("error", "");
            EXPECT_TRUE(err.find("Löschung später erneut versuchen") != std::string::npos ||
                        err.find("läuft bereits eine Löschung") != std::string::npos)
                << err;
            // Once the start is over, the uninstall goes through and takes everything.
            ASSERT_TRUE(startEnded(c.sid, 60s)) << daemon.output();
            ASSERT_TRUE(fake.send_command("again" + c.sid, "gameserver.uninstall",
                                          {{"server_id", c.sid}, {"rootserver_id", 1}, {"addon_slug", "game"}}));
            auto again = fake.wait_response("again" + c.sid, 120s);
            ASSERT_TRUE(again) << daemon.output();
            EXPECT_EQ((*again)["payload"]["success"], true) << *again;
            EXPECT_FALSE(containerExists(c.sid)) << daemon.output();
            EXPECT_FALSE(fs::exists(base / c.sid));
        }
    }
    std::cout << table;
}

}  // namespace
