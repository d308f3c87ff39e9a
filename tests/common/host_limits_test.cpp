/*
 * Changes this process's own descriptor and process limits and checks that the usage readings
 * follow at once.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "common/host_limits.hpp"

using namespace korvane;

// A limit lowered while the process runs is seen at the next reading, and
// the descriptors counted are the ones held.
TEST(HostLimits, ReadAfreshAndCountWhatIsHeld) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const Usage before = openFiles();
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Usage held = openFiles();
    // Exactly five more: whatever a reading opens for itself must not shift the difference.
    EXPECT_EQ(held.inUse, before.inUse + 5);
    // Only the soft limit drops; keeping the hard one lets the process raise it again afterwards.
    // Ten above the held count makes free() return 10.
    rlimit lowered{held.inUse + 10, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(openFiles().limit, held.inUse + 10);
    EXPECT_EQ(openFiles().free(), 10u);
    // The limit applies to the whole process, so it is put back for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fds) ::close(fd);

    rlimit nproc{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &nproc), 0);
    rlimit tight{100000, nproc.rlim_max == RLIM_INFINITY || nproc.rlim_max >= 100000 ? nproc.rlim_max : nproc.rlim_max};
    if (nproc.rlim_max == RLIM_INFINITY || nproc.rlim_max >= 100000) {
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &tight), 0);
        const auto t = tasks();
        ASSERT_TRUE(t.has_value());
        EXPECT_LE(t->limit, 100000u);
        EXPECT_GE(t->inUse, 1u);
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &nproc), 0);
    }
    EXPECT_GE(cores(), 1u);
}
