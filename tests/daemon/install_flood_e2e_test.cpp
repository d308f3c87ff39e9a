// An install whose step floods its output with long lines, through the daemon
// binary: the dashboard gets a bounded number of cut "output" events and the
// count of the dropped lines, the log stays small, and the install completes.
#include <gtest/gtest.h>

#include <string>

#include "files_daemon.hpp"
#include "gameserver/install_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

using InstallFloodE2E = ktest::DaemonTest<>;

TEST_F(InstallFloodE2E, OutputLinesAreBoundedCountedAndCut) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-install-flood\n  daemon_id: 11111111-2222-3333-4444-55555555555a\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n"
                                 "ports:\n  default_start: 32020\n  default_end: 32030\n");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s));

    // 3000 lines of 5000 bytes: 15 MB of output.
    const std::string script = "L=$(printf '%05000d' 0); i=0; while [ $i -lt 3000 ]; do echo \"$L\"; i=$((i+1)); done";
    const std::string id = ktest::pidName("flood");
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install",
              {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}}, {"script", script}}})}}}};
    ASSERT_TRUE(fake.send_command("i1", "gameserver.install",
                                  {{"server_id", id}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                   {"addon_slug", "kxgame"}, {"ports", {{"game", {{"port", 7777}}}}},
                                   {"package", pkg}}));
    auto done = fake.wait_frame(
        [&](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   (f.value("action", "") == "completed" || f.value("action", "") == "failed");
        },
        180s);
    ASSERT_TRUE(done) << p.output().substr(0, 20000);
    EXPECT_EQ((*done)["action"], "completed") << done->dump();

    const std::string cut = std::string(4096, '0') + " … [gekürzt]";
    const std::string notice = "[KorvDaemon] Install-Output gedrosselt — ";
    int passed = 0, dropped = 0, uncut = 0;
    for (const auto& f : fake.frames_of_type("event")) {
        if (f.value("namespace", "") != "install" || f.value("action", "") != "output") continue;
        const std::string line = f["payload"].value("line", "");
        if (line.starts_with(notice)) {
            dropped += std::stoi(line.substr(notice.size()));
        } else if (line.size() >= 4096) {
            ++passed;
            if (line != cut) ++uncut;
        }
    }
    EXPECT_EQ(uncut, 0) << "lines not cut at 4 KiB";
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(passed + dropped, 3000);
    const std::string out = p.output();
    EXPECT_NE(out.find("Ausgabezeilen verworfen (mehr als 100 je 1s)"), std::string::npos);
    // The dropped lines reach the log only as their count.
    EXPECT_LT(out.size(), 4u << 20) << "log of " << out.size() << " bytes";
}

}  // namespace
