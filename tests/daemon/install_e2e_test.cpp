// One package install through the real daemon binary: the pool comes from
// the ports section of daemon.yaml, the recipe runs against the engine.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "files_daemon.hpp"
#include "gameserver/install_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

using InstallE2E = ktest::DaemonTest<>;

TEST_F(InstallE2E, PackageInstallThroughTheDaemon) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-install\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n"
                                 "ports:\n  default_start: 32000\n  default_end: 32010\n");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s));

    const std::string id = ktest::pidName("e2e");
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install", {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}},
                                                  {"script", "echo ok > \"$KX_GAME_DIR/installed\""}}})}}}};
    ASSERT_TRUE(ktest::eventually(
        [&] {
            return fake.send_command("e1", "gameserver.install",
                                     {{"server_id", id}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                      {"addon_slug", "kxgame"}, {"ports", {{"game", {{"port", 7777}}}}},
                                      {"package", pkg}});
        },
        10s));
    auto reply = fake.wait_response("e1", 30s);
    ASSERT_TRUE(reply) << p.output();
    EXPECT_EQ((*reply)["payload"]["allocated_ports"], (json{{"game", 32000}})) << p.output();
    auto done = fake.wait_frame(
        [&](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   (f.value("action", "") == "completed" || f.value("action", "") == "failed");
        },
        120s);
    ASSERT_TRUE(done) << p.output();
    EXPECT_EQ((*done)["action"], "completed") << done->dump() << p.output();
    EXPECT_TRUE(fs::exists(dir / "volumes" / id / "serverfiles" / "game" / "installed"));

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.output();
}

// Four installs at once on a host whose shared network does not exist yet: the
// network is created once and every install completes. The network's name is
// new to this run (it is also the bridge's name: at most 15 characters) and is
// removed at the end.
TEST_F(InstallE2E, FourConcurrentInstallsOnAFreshNetwork) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;
    const std::string net = "kxn4-" + std::to_string(::getpid() % 10000000);
    (void)ktest::dockerCli({"network", "rm", net});
    removeNetworkAtEnd(net);

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-install4\n  daemon_id: 11111111-2222-3333-4444-555555555556\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\ndocker:\n  network: " + net +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n"
                                 "ports:\n  default_start: 32100\n  default_end: 32110\n");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s));

    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install", {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}},
                                                  {"script", "echo ok > \"$KX_GAME_DIR/installed\""}}})}}}};
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(ktest::pidName("e2en", "x" + std::to_string(i)));
    ASSERT_TRUE(ktest::eventually([&] { return fake.connected(); }, 10s));
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_TRUE(fake.send_command("n" + std::to_string(i), "gameserver.install",
                                      {{"server_id", ids[i]}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                       {"addon_slug", "kxgame"}, {"ports", {{"game", {{"port", 7777}}}}},
                                       {"package", pkg}}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto done = fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                       (f.value("action", "") == "completed" || f.value("action", "") == "failed") &&
                       f.contains("payload") && f["payload"].value("server_id", "") == ids[i];
            },
            180s);
        ASSERT_TRUE(done) << ids[i] << p.output();
        EXPECT_EQ((*done)["action"], "completed") << done->dump() << p.output();
        EXPECT_TRUE(fs::exists(dir / "volumes" / ids[i] / "serverfiles" / "game" / "installed")) << ids[i];
    }
    EXPECT_EQ(p.output().find("same bridge name"), std::string::npos) << p.output();

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.output();
    auto rm = ktest::dockerCli({"network", "rm", net});
    EXPECT_TRUE(rm && rm->success()) << "network " << net << " was not there to remove";
}

// An anonymous update on an image without SteamCMD runs the game's own
// /mnt/server/steamcmd/steamcmd.sh as root. That script is the tenant's: it
// runs without the capability to make device nodes and cannot gain any
// (no-new-privileges), so nothing it tries leaves a node in serverfiles for
// host-root code to open later.
TEST_F(InstallE2E, APlantedSteamCmdMakesNoDeviceNode) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    const std::string image = removeImageAtEnd(ktest::pidName("korvane-test/install-nosteam:p"));
    {
        ktest::TempDir img;
        img.write("bash", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
        fs::permissions(img / "bash", fs::perms(0755));
        ASSERT_TRUE(ktest::imageFromBusybox(image, {{(img / "bash").string(), "/bin/bash"}}, {}, &why)) << why;
    }
    ktest::FilesDaemon d("95");
    fs::create_directories(d.root / "steamcmd");
    d.dir.write("volumes/" + d.sid + "/serverfiles/steamcmd/steamcmd.sh",
                "#!/bin/sh\necho \"planted $(grep NoNewPrivs /proc/self/status)\"\n"
                "mknod /mnt/server/nulldev c 1 3 || echo planted: no char device\n"
                "mknod /mnt/server/loopdev b 7 0 || echo planted: no block device\n"
                "exit 0\n");
    fs::permissions(d.root / "steamcmd/steamcmd.sh", fs::perms(0755));
    ASSERT_TRUE(d.start()) << d.daemon->output();

    auto r = d.call("gameserver.update",
                    {{"server_id", d.sid}, {"steam_app_id", "740"}, {"install_image", image}, {"validate", false}});
    ASSERT_EQ(r["success"], true) << r;
    auto event = [&](const std::string& action) {
        return [&d, action](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   f.value("action", "") == action && f.contains("payload") &&
                   f["payload"].value("server_id", "") == d.sid;
        };
    };
    auto done = d.fake.wait_frame(
        [&](const json& f) { return event("completed")(f) || event("failed")(f); }, 120s);
    ASSERT_TRUE(done) << d.daemon->output();
    EXPECT_EQ((*done)["action"], "completed") << done->dump() << d.daemon->output();
    auto line = [&](const std::string& text) {
        return d.fake.wait_frame(
            [&](const json& f) { return event("output")(f) && f["payload"].value("line", "") == text; }, 5s);
    };
    EXPECT_TRUE(line(">>> SteamCMD: /mnt/server/steamcmd/steamcmd.sh")) << d.daemon->output();
    EXPECT_TRUE(line("planted NoNewPrivs:\t1")) << d.daemon->output();
    EXPECT_TRUE(line("planted: no char device")) << d.daemon->output();
    EXPECT_TRUE(line("planted: no block device")) << d.daemon->output();
    for (const char* name : {"nulldev", "loopdev"}) {
        struct stat st{};
        EXPECT_NE(::lstat((d.root / name).c_str(), &st), 0) << name << " was made";
    }
}

}  // namespace
