#pragma once
// The one way the daemon makes a thread. A host that gives no more threads (a
// unit's TasksMax, a pids cgroup, RLIMIT_NPROC, no memory for a stack) is an
// outcome the caller handles, never an exception that ends the process.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.hpp"

namespace korvane {

// Starts `body(args...)` (or `body(stop_token, args...)`) on a new std::jthread.
// `what` names the thread in the error: "no thread for <what>: <cause>", with
// Errc::busy, so that a caller can tell "try again later" from a fault.
template <class F, class... Args>
Result<std::jthread> startThread(std::string_view what, F&& body, Args&&... args) noexcept {
    try {
        return std::jthread(std::forward<F>(body), std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        return fail(Error("no thread for " + std::string(what) + ": " + e.what(), Errc::busy));
    } catch (const std::bad_alloc&) {
        return fail(Error("no thread for " + std::string(what) + ": out of memory", Errc::busy));
    } catch (...) {
        // Copying the callable threw: the same outcome, the thread was not made.
        return fail(Error("no thread for " + std::string(what), Errc::busy));
    }
}

// startThread tried again with a growing pause (from 50 ms) while the host
// gives no thread, for at most `within`: for a thread the daemon cannot do
// without, where a task that ends meanwhile frees one. body is copied per try.
inline constexpr std::chrono::milliseconds kThreadPatience{5000};  // the usual `within`
template <class F>
Result<std::jthread> startThreadWithin(std::string_view what, std::chrono::milliseconds within, const F& body) noexcept {
    const auto until = std::chrono::steady_clock::now() + within;
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
        auto made = startThread(what, body);
        if (made || std::chrono::steady_clock::now() + pause > until) return made;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace korvane
