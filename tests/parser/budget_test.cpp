// The patches of the process share one byte budget and wait for it under
// their context; a stop or the shutdown ends a patch without touching the
// file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "parser/budget.hpp"
#include "parser/patcher.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using namespace korvane::parser;
using korvane::Context;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded only against a hang) until cond holds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 60000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
}

TEST(ByteBudget, HoldsNoMoreThanItsCapacityAndServesInOrder) {
    ByteBudget budget(100);
    const auto ctx = Context::background();
    {
        // Many takers at once never hold more than the capacity together.
        std::atomic<std::size_t> now{0}, most{0};
        std::vector<std::jthread> takers;
        for (int i = 0; i < 16; ++i)
            takers.emplace_back([&, i] {
                auto c = budget.take(ctx, 30 + static_cast<std::size_t>(i % 3) * 10);
                ASSERT_TRUE(c);
                const std::size_t n = now += c->bytes();
                for (std::size_t m = most; n > m && !most.compare_exchange_weak(m, n);) {}
                std::this_thread::yield();
                now -= c->bytes();
            });
        takers.clear();
        EXPECT_LE(most.load(), 100u);
        EXPECT_EQ(budget.held(), 0u);
    }

    // First come, first served: a small charge that would fit waits behind a
    // large one that does not, so the large one is never starved.
    auto first = budget.take(ctx, 60);
    ASSERT_TRUE(first);
    std::atomic<int> served{0};
    std::jthread large([&] {
        auto c = budget.take(ctx, 50);
        ++served;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::jthread small([&] {
        auto c = budget.take(ctx, 10);
        ++served;
    });
    // Both wait, though 40 bytes are free.
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(served.load(), 0);
    first = {};
    large.join();
    small.join();
    EXPECT_EQ(served.load(), 2);

    // A charge above the capacity is cut to it: it runs alone, never refused.
    auto whole = budget.take(ctx, 1000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes(), 100u);
}

TEST(ByteBudget, AWaiterWhoseContextEndsLeavesTheQueue) {
    ByteBudget budget(100);
    auto held = budget.take(Context::background(), 100);
    ASSERT_TRUE(held);
    auto gone = Context::background().with_cancel();
    korvane::Result<ByteBudget::Charge> lost = korvane::fail("not run");
    std::jthread waiter([&] { lost = budget.take(gone, 10); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::atomic<bool> served{false};
    std::jthread behind([&] {
        auto c = budget.take(Context::background(), 10);
        served = bool(c);
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    gone.cancel();
    waiter.join();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), "context canceled");
    // The one behind it is served once the budget is free.
    held = {};
    behind.join();
    EXPECT_TRUE(served);
}

struct BudgetFixture : ::testing::Test {
    ktest::TempDir tmp;
    fs::path base = tmp / "srv";
    ktest::LogCapture logs;
    void SetUp() override {
        fs::create_directories(base);
        setPatchBudgetForTesting(1);  // every patch takes all of it
    }
    void TearDown() override { setPatchBudgetForTesting(0); }
};

// A patch that waits on the budget ends when its context does, and leaves
// the file as it was; one that waits on, runs once the budget is free.
TEST_F(BudgetFixture, PatchesWaitOnTheBudgetUnderTheirContext) {
    tmp.write("srv/a.properties", "port=1\n");
    const json files = {{"a.properties", {{"parser", "properties"}, {"find", {{"port", 2}}}}}};
    auto hold = patchBudget().take(Context::background(), 1);
    ASSERT_TRUE(hold);

    auto stop = Context::background().with_cancel();
    std::vector<std::string> failed;
    std::jthread stopped([&] { failed = ParseConfigFiles(stop, files, base.string(), {}); });
    ASSERT_TRUE(eventually([] { return patchBudget().waiting() == 1; }));
    stop.cancel();
    stopped.join();
    EXPECT_EQ(failed, std::vector<std::string>{"a.properties"});
    EXPECT_EQ(korvane::read_file(base / "a.properties").value(), "port=1\n");
    EXPECT_NE(logs.text().find("Fehler bei a.properties: nicht gepatcht: " + (base / "a.properties").string() +
                               ": context canceled"),
              std::string::npos)
        << logs.text();

    std::jthread waits([&] { failed = ParseConfigFiles(Context::background(), files, base.string(), {}); });
    ASSERT_TRUE(eventually([] { return patchBudget().waiting() == 1; }));
    EXPECT_EQ(korvane::read_file(base / "a.properties").value(), "port=1\n");
    hold = {};
    waits.join();
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(korvane::read_file(base / "a.properties").value(), "port=2\n");
    EXPECT_EQ(patchBudget().held(), 0u);
}

// An ended context begins no file: all of them are named as not patched.
TEST_F(BudgetFixture, EndedContextPatchesNothing) {
    tmp.write("srv/a.ini", "[S]\nA=1\n");
    tmp.write("srv/b.ini", "[S]\nA=1\n");
    auto ctx = Context::background().with_cancel();
    ctx.cancel();
    const auto failed = ParseConfigFiles(ctx, json{{"a.ini", {{"parser", "ini"}, {"find", {{"S.A", 2}}}}},
                                                   {"b.ini", {{"parser", "ini"}, {"find", {{"S.A", 2}}}}}},
                                         base.string(), {});
    EXPECT_EQ(failed, (std::vector<std::string>{"a.ini", "b.ini"}));
    for (const char* f : {"a.ini", "b.ini"}) EXPECT_EQ(korvane::read_file(base / f).value(), "[S]\nA=1\n");
    EXPECT_NE(logs.text().find("Abgebrochen (context canceled), nicht gepatcht: a.ini, b.ini"), std::string::npos)
        << logs.text();
}

}  // namespace
