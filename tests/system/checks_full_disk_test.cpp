// The start-up write test on real small file systems: a full one lets the
// daemon start with a warning, one that takes no writes at all stops it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loop_mount.hpp"
#include "system/checks.hpp"

namespace {

namespace fs = std::filesystem;

// Writes into a file until the file system is full.
void fill(const fs::path& dir) {
    int fd = ::open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 'x');
    for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
}

TEST(Checker, FullDiskWarnsOtherWriteFailuresStopTheStart) {
    struct Case {
        const char* name;
        std::string options;
        bool full;
        bool passes;
        std::string log;
    } cases[] = {
        {"full", "", true, true, "ist voll (write "},
        {"read-only", "ro", false, false, "keine Schreib-Rechte im Gameserver-Verzeichnis: open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::LoopMount m("tmpfs", c.options);
        if (!m.why.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << m.why;
        if (c.full) fill(m.dir());
        ktest::LogCapture cap;
        auto st = korvane::system::Checker(m.dir().string(), "").RunChecks();
        EXPECT_EQ(static_cast<bool>(st), c.passes) << (st ? "" : st.error().text());
        EXPECT_TRUE(cap.has(c.log)) << cap.text();
        EXPECT_EQ(cap.has("System-Check abgeschlossen"), c.passes) << cap.text();
        EXPECT_FALSE(fs::exists(m.dir() / ".write_test"));
    }
}

}  // namespace
