// The installer container against the real engine: leftover removal, output
// lines as the dashboard gets them, exit codes, the staging folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "gameserver/docker/engine.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/install_container.hpp"
#include "install_image.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

// Runs short scripts through RunInstallContainer and checks the returned Status, the lines
// collected and what is left on disk and in the engine. SetUp points TMPDIR at a fresh folder, so
// the staging area korvane-install appears under tmp, and tmp/server is what the script sees as
// /mnt/server. A test calls run, which sends the spec from vorgabe and gathers output in lines,
// then looks for the container by the name derived from id.
class InstallContainerDocker : public ktest::DockerTest<ktest::InstallImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so readiness
        // is asked again before engine_ is used.
        if (!Ready()) return;
        ASSERT_TRUE(docker::EnsureNetwork(Context::background(), *engine_, "korvane"));
        removeContainerAtEnd(installContainerName(id));
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        fs::create_directories(tmp / "server");
    }
    // The environment belongs to the whole process; left set, TMPDIR would carry this test's
    // folder into the next one.
    void TearDown() override {
        ::unsetenv("TMPDIR");
    }
    // A is given twice and the first test expects "env 2", so the later entry has to win.
    InstallSpec vorgabe(const std::string& script) {
        return InstallSpec{id, "g1", testImage(), "/bin/bash", script, {"INSTALL_DIR=/mnt/server", "A=1", "A=2"},
                           (tmp / "server").string(), "korvane"};
    }
    Status run(const std::string& script) {
        return RunInstallContainer(Context::background().with_timeout(std::chrono::seconds(60)), *engine_,
                                   [this](std::string_view l) {
                                       // Guards lines against callbacks from another thread; the
                                       // tests read lines without the lock, but only after the run
                                       // has returned.
                                       std::lock_guard lk(mu);
                                       lines.emplace_back(l);
                                   },
                                   vorgabe(script));
    }
    // A failed inspect turns into false, which is how a missing container shows.
    bool containerExists() {
        return static_cast<bool>(engine_->ContainerInspect(Context::background(), installContainerName(id)));
    }

    ktest::TempDir tmp;
    std::string id = ktest::pidName("ic");
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(InstallContainerDocker, LeftoverGoesOutputArrivesAsLinesContainerGoesAfterwards) {
    // A container left under the same name by an interrupted run.
    auto old = ktest::dockerCli({"create", "--name", installContainerName(id), testImage(), "/bin/true"});
    ASSERT_TRUE(old && old->success());

    // Each command checks one rule. "\r\n" ends one line, blank lines vanish ("c\n\n\nd" gives c
    // and d), and a bare "\r" also ends a line, so the progress text arrives as three. The 70000 x
    // arrive cut to kInstallMaxLine, and "after-long" directly after them shows that the rest is
    // dropped rather than sent as more lines.
    auto st = run(
        "printf 'a\\r\\nb\\n'\n"
        "printf 'c\\n\\n\\nd\\n'\n"
        "printf '10%%\\r20%%\\r30%%\\n'\n"
        "if read -r x; then echo stdin-open; else echo stdin-eof; fi\n"
        "echo \"env $A $INSTALL_DIR\"\n"
        "echo made > /mnt/server/made.txt\n"
        "if echo x >> /mnt/install/install.sh; then echo script-writable; else echo script-ro; fi 2>/dev/null\n"
        "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
        "echo after-long\n"
        "printf 'tail-without-newline'\n");
    ASSERT_TRUE(st) << st.error().text();

    std::vector<std::string> want = {"a", "b", "c", "d", "10%", "20%", "30%", "stdin-eof", "env 2 /mnt/server",
                                     "script-ro", std::string(kInstallMaxLine, 'x'), "after-long",
                                     "tail-without-newline"};
    // Fatal on purpose of the loop below, which indexes lines by the positions of want.
    ASSERT_EQ(lines.size(), want.size()) << "last: " << (lines.empty() ? "" : lines.back().substr(0, 40));
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(lines[i], want[i]) << "line " << i << " of " << lines[i].size() << " bytes";
    EXPECT_TRUE(fs::exists(tmp / "server" / "made.txt"));
    EXPECT_FALSE(containerExists()) << "the container is removed once its output and code are read";
    EXPECT_TRUE(fs::is_empty(tmp / "korvane-install"));
    // The parent folder stays after the run, empty and open to its owner alone.
    struct stat sb{};
    ASSERT_EQ(::stat((tmp / "korvane-install").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST_F(InstallContainerDocker, ExitCodeDecidesAndStagingIsGone) {
    auto st = run("echo failing\nexit 3\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "install-script fehlgeschlagen (exit code: 3)");
    EXPECT_EQ(lines, std::vector<std::string>{"failing"});
    EXPECT_TRUE(fs::is_empty(tmp / "korvane-install"));
    EXPECT_FALSE(containerExists());

    // Without a callback the run still reads the stream and ends by the code.
    auto quiet = RunInstallContainer(Context::background().with_timeout(std::chrono::seconds(60)), *engine_, {},
                                     vorgabe("seq 1 2000\nexit 0\n"));
    EXPECT_TRUE(quiet) << quiet.error().text();
}

TEST_F(InstallContainerDocker, CancelledContextEndsTheContainer) {
    // Cancelled once the script runs, however long getting there takes; the
    // deadline only bounds a hang.
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    // The sleep is shorter than the deadline: if the cancel had no effect, the script would end
    // with code 0 after 60 seconds and the run would succeed, failing the test.
    auto st = RunInstallContainer(
        ctx, *engine_, [&](std::string_view line) { if (line == "started") ctx.cancel(); },
        vorgabe("echo started\nsleep 60\n"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("install-container wait fehlgeschlagen: ")) << st.error().text();
    EXPECT_FALSE(containerExists());
    EXPECT_TRUE(fs::is_empty(tmp / "korvane-install"));
}

TEST_F(InstallContainerDocker, StagingAreaOfSomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: handing a folder to another user needs root";
    fs::create_directories(tmp / "korvane-install");
    // The area now belongs to a uid other than the caller's, so the run has to stop before the
    // script prints anything.
    ASSERT_EQ(::chown((tmp / "korvane-install").c_str(), 4242, 4242), 0);
    auto st = run("echo never\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("install-script-verzeichnis erstellen fehlgeschlagen: "))
        << st.error().text();
    EXPECT_TRUE(lines.empty());
}

}  // namespace
