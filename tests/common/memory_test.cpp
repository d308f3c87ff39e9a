// malloc's arenas bounded by the cores, an administrator's bound kept; what a
// burst on several threads freed given back to the system (resident memory
// falls), and a heap already given back not walked again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/host_limits.hpp"
#include "common/memory.hpp"
#include "support/support.hpp"

using namespace korvane;

namespace {

// Under the sanitizers their allocator stands in for malloc: nothing to bound
// or give back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(Memory, ArenasBoundedByTheCoresUnlessTheAdministratorBoundThem) {
    if (kOwnAllocator) GTEST_SKIP() << "SKIPPED LOUDLY: the sanitizers' allocator stands in for malloc";
    struct Case {
        const char* what;
        const char* name;
        const char* value;
        int want;
    } cases[] = {
        {"no bound of the administrator", nullptr, nullptr, static_cast<int>(cores()) * 2},
        {"MALLOC_ARENA_MAX", "MALLOC_ARENA_MAX", "3", 0},
        {"GLIBC_TUNABLES", "GLIBC_TUNABLES", "glibc.malloc.arena_max=3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.name) ::setenv(c.name, c.value, 1);
        EXPECT_EQ(memory::BoundArenas(), c.want);
        if (c.name) ::unsetenv(c.name);
    }
}

TEST(Memory, WhatABurstFreedIsGivenBack) {
    if (kOwnAllocator) GTEST_SKIP() << "SKIPPED LOUDLY: the sanitizers' allocator stands in for malloc";
    // 8 threads, 8 MB each in blocks below the mmap threshold: they stay in
    // the arenas once freed. The last block of each stays, so the top of the
    // heap cannot simply shrink.
    constexpr std::size_t kBlock = 16 << 10, kPerThread = (8u << 20) / kBlock;
    std::vector<void*> kept;
    std::mutex mu;
    std::vector<std::thread> burst;
    for (int t = 0; t < 8; ++t)
        burst.emplace_back([&] {
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < kPerThread; ++i) {
                void* p = std::malloc(kBlock);
                std::memset(p, 0x5a, kBlock);
                blocks.push_back(p);
            }
            for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
            std::lock_guard l(mu);
            kept.push_back(blocks.back());
        });
    for (auto& t : burst) t.join();
    const long before = ktest::proc_status_kb(0, "VmRSS");
    ASSERT_GE(memory::Figures().free, memory::kMuchFree);
    EXPECT_TRUE(memory::GiveBackIfMuchFree());
    const long after = ktest::proc_status_kb(0, "VmRSS");
    EXPECT_LT(after, before - 32 * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_FALSE(memory::GiveBackIfMuchFree());  // nothing changed since
    for (void* p : kept) std::free(p);
}

}  // namespace
