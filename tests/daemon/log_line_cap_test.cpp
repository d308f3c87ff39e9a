// Lines of the log file are bounded: one long line neither fills the file
// nor rotates the copies before it away.
#include <gtest/gtest.h>

#include <string>

#include "common/fs.hpp"
#include "daemon/logging.hpp"
#include "support/support.hpp"

namespace {

using korvane::daemon::RotatingFileWriter;
using korvane::daemon::RotationLimits;

TEST(RotatingFileWriter, LongLinesAreCutAndRotateNothing) {
    ktest::TempDir dir;
    RotationLimits lim;
    lim.max_bytes = 1000;
    lim.max_line_bytes = 100;
    {
        RotatingFileWriter w(dir / "daemon.log", lim);
        w.write("first\n");
        w.write(std::string(100, 'a') + "\n");   // 101 bytes: cut
        w.write(std::string(1 << 20, 'b') + "\n");  // far past the rotation size
        w.write("last\n");
        w.wait_idle();
    }
    EXPECT_EQ(ktest::names_in(dir.path()).size(), 1u) << "no rotation";
    EXPECT_EQ(korvane::read_file(dir / "daemon.log").value_or(""),
              "first\n" + std::string(100, 'a') + "… (gekürzt, 101 Bytes)\n" + std::string(100, 'b') +
                  "… (gekürzt, 1048577 Bytes)\nlast\n");
}

}  // namespace
