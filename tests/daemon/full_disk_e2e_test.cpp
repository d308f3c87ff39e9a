// The daemon binary with its base folder on a file system that fills up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/loop_mount.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using FullDiskE2E = ktest::DaemonTest<>;

// Killed while the disk filled, the daemon comes up again and registers, so
// that the dashboard can reach it to free space.
TEST_F(FullDiskE2E, RestartOnAFullDiskRegisters) {
    // Declared first and so destroyed last, after the daemon processes that use the mount have
    // ended.
    ktest::LoopMount disk("tmpfs");
    if (!disk.why.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << disk.why;
    // Just the base folder lies on the small disk; daemon.yaml and the daemon's working folder
    // stay in dir.
    const fs::path base = disk.dir() / "volumes";
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: setup-token\ndashboard:\n  url: " +
                                 fake.url() + "\nfilesystem:\n  base_directory: " + base.string() +
                                 "\nsftp:\n  enabled: false\n");
    const std::map<std::string, std::string> env{{"SSL_CERT_FILE", fake.ca_file().string()}};
    {
        ktest::DaemonProcess first(dir.path(), {}, env);
        ASSERT_TRUE(first.wait_for_output("Registrierung erfolgreich", 60s)) << first.output();
        // SIGKILL cannot be caught, so the daemon gets no chance to tidy up before the second
        // start.
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait(20s));
    }

    int fd = ::open((base / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 'x');
    // Writes until the first failure, with a ceiling of 1024 blocks of 64 KiB, which is 64 MiB.
    for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);

    ktest::DaemonProcess second(dir.path(), {}, env);
    ASSERT_TRUE(second.wait_for_output("Registrierung erfolgreich", 60s)) << second.output();
    const auto out = second.output();
    // A full disk and missing write permission both make a write fail. The log has to name the
    // full disk and must not blame permissions.
    EXPECT_NE(out.find("Gameserver-Verzeichnis " + base.string() + " ist voll"), std::string::npos) << out;
    EXPECT_EQ(out.find("keine Schreib-Rechte"), std::string::npos) << out;
}

}  // namespace
