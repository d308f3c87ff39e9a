// Opening a file that another process holds with a lease: refused at once
// as in use, where a blocking open would wait out the lease-break time.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>

#include "common/fs.hpp"
#include "support/lease_holder.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace std::chrono_literals;

TEST(LeasedFile, IsRefusedAtOnceAndAnOrdinaryOneReadsAsBefore) {
    ktest::TempDir dir;
    dir.write("world/leased.dat", "held");
    dir.write("world/free.dat", "free");
    UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    ktest::LeaseHolder holder(dir / "world/leased.dat");
    if (!holder.held()) GTEST_SKIP() << "SKIPPED LOUDLY: no lease on this file system: " << holder.why();

    const auto t0 = std::chrono::steady_clock::now();
    auto leased = open_regular_beneath(root.get(), "world/leased.dat", LastLink::follow);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // far below a lease break
    ASSERT_FALSE(leased);
    EXPECT_TRUE(leased.error().is(Errc::in_use));
    EXPECT_EQ(leased.error().text(), "world/leased.dat: Datei wird gerade vom Spiel benutzt (Lease) — später erneut versuchen");

    // The lease still stands (its break is pending): asked again, again at once.
    auto again = open_regular_beneath(root.get(), "world/leased.dat", LastLink::follow);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(Errc::in_use));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // far below a lease break

    // A file nobody holds opens as before, for the ordinary blocking reads.
    auto free = open_regular_beneath(root.get(), "world/free.dat", LastLink::follow);
    ASSERT_TRUE(free) << free.error().text();
    ASSERT_TRUE(free->fd);
    EXPECT_EQ(::fcntl(free->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(read_fd(free->fd.get(), "free.dat").value_or(""), "free");
}
