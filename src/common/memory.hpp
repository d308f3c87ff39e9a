#pragma once
// What malloc holds for the daemon. glibc gives every thread that allocates
// while the others hold their arenas one of its own, up to eight per core,
// and keeps what a burst freed in them: a console flood on many servers
// (a reader and a subscriber per server) leaves the process far above what
// it uses. The arenas are bounded at start, and a periodic of the daemon's
// own gives back what is free once it is much.
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/error.hpp"

namespace korvane::memory {

// The arenas malloc may make: two per core this process may run on. An
// administrator's own bound (MALLOC_ARENA_MAX, GLIBC_TUNABLES) stays. Call
// before the first thread starts. Returns the bound set, 0 when none was.
int BoundArenas();

struct Heap {
    std::size_t inUse = 0;  // bytes handed out
    std::size_t free = 0;   // bytes malloc holds free in its arenas
};
Heap Figures();

// Free memory at or above this is given back.
inline constexpr std::size_t kMuchFree = 8u << 20;

// Gives back to the system what malloc holds free when it is at least
// kMuchFree and the heap moved by an eighth of that since the last time (a
// free heap already given back is not walked again). Returns whether it gave back.
bool GiveBackIfMuchFree();

// The periodic: GiveBackIfMuchFree every `every` on a thread of its own,
// until the object goes. A thread that cannot be made is the error.
class GiveBack {
public:
    static Result<std::unique_ptr<GiveBack>> Start(std::chrono::milliseconds every = std::chrono::minutes(1));
    ~GiveBack();
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;

private:
    struct State;
    explicit GiveBack(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

}  // namespace korvane::memory
