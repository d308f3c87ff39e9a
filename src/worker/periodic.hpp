#pragma once
// The rhythm of the workers' loops.
#include <chrono>
#include <functional>

#include "common/context.hpp"

namespace korvane::worker::detail {

// Runs step once per interval until ctx ends (at once first when asked).
// Ticks are not made up: a step that outlasts the interval is followed by one
// step at once, and the rhythm then resumes on its old beat.
inline void run_periodic(const Context& ctx, std::chrono::milliseconds interval, bool first_at_once,
                         const std::function<void()>& step) {
    using clock = std::chrono::steady_clock;
    if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
    auto next = clock::now() + interval;
    bool due = first_at_once;
    for (;;) {
        if (!due) {
            auto now = clock::now();
            if (next > now && !ctx.sleep_for(next - now)) return;
            next += interval;
        }
        due = false;
        if (ctx.done()) return;
        step();
        auto now = clock::now();
        if (next <= now) {
            due = true;
            while (next <= now) next += interval;
        }
    }
}

}  // namespace korvane::worker::detail
