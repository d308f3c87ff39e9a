/*
 * Bounds how many arenas glibc malloc may create and returns free heap memory to the system from a
 * periodic thread. Each pass compares the current heap figures with those recorded after the last
 * trim, under one mutex, and skips a heap that has barely changed. The thread and its owning
 * object share a state with the stop flag; the destructor sets the flag, wakes the thread and
 * joins it.
 */
#include "common/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/host_limits.hpp"
#include "common/thread.hpp"

namespace korvane::memory {

namespace {

bool boundByAdministrator() {
    if (std::getenv("MALLOC_ARENA_MAX")) return true;
    const char* t = std::getenv("GLIBC_TUNABLES");
    return t && std::string_view(t).find("glibc.malloc.arena_max") != std::string_view::npos;
}

// The heap as it was after the last give-back.
std::mutex g_mu;
Heap g_last;

}  // namespace

int BoundArenas() {
    if (boundByAdministrator()) return 0;
    // At least one core is assumed, so the bound is never below 2; eight cores give 16.
    const int bound = static_cast<int>(std::max(1u, cores())) * 2;
    if (::mallopt(M_ARENA_MAX, bound) != 1) return 0;
    return bound;
}

Heap Figures() {
    const struct mallinfo2 m = ::mallinfo2();
    return {m.uordblks, m.fordblks};
}

bool GiveBackIfMuchFree() {
    std::lock_guard l(g_mu);
    const Heap now = Figures();
    if (now.free < kMuchFree) return false;
    // The smaller value is subtracted from the larger because unsigned subtraction would wrap. The
    // threshold is 8 MiB / 8 = 1 MiB.
    auto moved = [](std::size_t a, std::size_t b) { return (a > b ? a - b : b - a) >= kMuchFree / 8; };
    if (!moved(now.inUse, g_last.inUse) && !moved(now.free, g_last.free)) return false;
    ::malloc_trim(0);
    g_last = Figures();
    return true;
}

struct GiveBack::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::jthread thread;
};

Result<std::unique_ptr<GiveBack>> GiveBack::Start(std::chrono::milliseconds every) {
    auto s = std::make_shared<State>();
    auto t = startThread("memory give-back", [s, every] {
        std::unique_lock l(s->mu);
        while (!s->cv.wait_for(l, every, [&] { return s->stop; })) {
            // Released during the trim, so the destructor can set stop meanwhile; wait_for tests
            // the flag again before sleeping.
            l.unlock();
            GiveBackIfMuchFree();
            l.lock();
        }
    });
    if (!t) return fail(t.error());
    s->thread = std::move(*t);
    return std::unique_ptr<GiveBack>(new GiveBack(std::move(s)));
}

GiveBack::GiveBack(std::shared_ptr<State> s) : state_(std::move(s)) {}

GiveBack::~GiveBack() {
    {
        std::lock_guard l(state_->mu);
        state_->stop = true;
    }
    state_->cv.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace korvane::memory
