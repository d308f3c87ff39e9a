#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/thread.hpp"

using namespace korvane;

namespace {
struct ThrowsOnCopy {
    ThrowsOnCopy() = default;
    ThrowsOnCopy(const ThrowsOnCopy&) { throw std::runtime_error("copy"); }
    ThrowsOnCopy(ThrowsOnCopy&&) noexcept(false) { throw std::runtime_error("move"); }
    void operator()() const {}
};
}  // namespace

// A thread made runs its body with its arguments and the stop token; one
// that cannot be made is an error naming what it was for, not a throw.
TEST(StartThread, RunsOrTellsWhyNot) {
    std::atomic<int> seen{0};
    auto t = startThread("test", [&](std::stop_token st, int v) { seen = st.stop_possible() ? v : -1; }, 7);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    t->join();
    EXPECT_EQ(seen.load(), 7);

    auto refused = startThread("the copy test", ThrowsOnCopy{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(Errc::busy));
    EXPECT_NE(refused.error().text().find("the copy test"), std::string::npos);
}
