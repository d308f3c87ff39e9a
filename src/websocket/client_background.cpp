/*
 * Bounds background work by lane. A caller offers a task to admit, which gives it a slot, hands it
 * to a lingering runner, queues it or refuses it. A runner whose task has ended asks next for more
 * and keeps its slot until next returns nothing. One mutex guards the queue and its counters, so
 * they change together, while reports of dropped tasks run after it is released. ReplyGate
 * separately holds a task back until its gate opens or its context ends.
 */
#include "websocket/client_background.hpp"

#include <unistd.h>

#include <exception>
#include <thread>

#include "common/host_limits.hpp"
#include "common/log.hpp"

namespace korvane::websocket {

// The result is at least 1 for a non-zero divisor, because a lane reads 0 as no memory bound. With
// the size unknown, the divisor cancels out: 1 GiB * 8 / 8 leaves 1 GiB.
std::size_t hostMemoryShare(std::size_t divisor) {
    if (divisor == 0) return 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // Unknown: a share of a small host's memory, 1 GiB.
    const std::size_t total = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                                    : (std::size_t{1} << 30) * divisor;
    return std::max<std::size_t>(total / divisor, 1);
}

// With running 4 and runningPerCore 2, one core gives 4 and eight cores give 16.
std::size_t runningOf(const BackgroundKind& k) {
    if (k.runningPerCore == 0) return k.running;
    return std::max<std::size_t>(k.running, k.runningPerCore * korvane::cores());
}

BackgroundLane::Admission BackgroundLane::admit(const std::string& key, Task& task) {
    std::unique_lock lk(mu_);
    if (closed_) return Admission::refused;
    // Entries already queued are spoken for by idle runners: with two idle and one entry queued,
    // one more can be handed over, the next cannot.
    if (idle_ > queue_.size()) {
        queue_.push_back(Entry{key, std::move(task), false});
        lk.unlock();
        cv_.notify_one();
        return Admission::handed;
    }
    if (running_ < maxRunning_) {
        ++running_;
        return Admission::run;
    }
    // Held memory first: no place of any key lets waiting payloads pass it.
    if (maxHeld_ > 0 && task.bytes > 0 && waiting_ > 0 && held_ + task.bytes > maxHeld_) return Admission::refused;
    // Its key's own place first, so that the shared ones stay for the keys
    // that have used theirs.
    auto it = perKeyWaiting_.find(key);
    const std::size_t mine = it == perKeyWaiting_.end() ? 0 : it->second;
    // With perKey_ 1, a key's first waiting task uses its own place and its second takes a shared
    // one.
    const bool own = !key.empty() && mine < perKey_;
    if (!own && shared_ >= maxWaiting_) return Admission::refused;
    if (!own) ++shared_;
    ++waiting_;
    held_ += task.bytes;
    ++perKeyWaiting_[key];
    queue_.push_back(Entry{key, std::move(task), true});
    return Admission::queued;
}

BackgroundLane::Task BackgroundLane::popLocked() {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    // A handed entry never entered these counts, so subtracting it would make them wrap below
    // zero.
    if (e.counted) {
        --waiting_;
        held_ -= e.task.bytes;
        auto it = perKeyWaiting_.find(e.key);
        // The key's tasks beyond its own places are the shared ones, whichever of them leaves.
        if (e.key.empty() || it->second > perKey_) --shared_;
        if (--it->second == 0) perKeyWaiting_.erase(it);
    }
    return std::move(e.task);
}

std::optional<BackgroundLane::Task> BackgroundLane::next(const Context& ctx, std::chrono::milliseconds linger) {
    std::unique_lock lk(mu_);
    if (queue_.empty() && linger > std::chrono::milliseconds::zero() && !ctx.done()) {
        ++idle_;
        // The wait's result is ignored because the queue decides: a task handed over just as the
        // linger runs out or ctx ends is still taken.
        cv_.wait_for(lk, ctx.token(), linger, [this] { return !queue_.empty() || closed_; });
        --idle_;
    }
    if (queue_.empty()) {
        if (running_ > 0) --running_;
        return std::nullopt;
    }
    // running_ stays as it is, since the slot passes to the next task.
    return popLocked();
}

void BackgroundLane::report(std::deque<Entry>& gone, const std::string& why) {
    for (auto& e : gone) {
        // Caught per entry, so one failing callback does not keep the remaining tasks from
        // reporting.
        try {
            if (e.task.dropped) e.task.dropped(why);
            else
                log::linef("⚠️  [Hintergrund] Auftrag verworfen: {}", why);
        } catch (const std::exception& ex) {
            log::linef("❌ [Hintergrund] Meldung eines verworfenen Auftrags fehlgeschlagen: {}", ex.what());
        } catch (...) {
            log::line("❌ [Hintergrund] Meldung eines verworfenen Auftrags fehlgeschlagen");
        }
        e.task = Task();  // what it holds goes now, in order
    }
}

void BackgroundLane::unrun(const std::string& why) {
    std::deque<Entry> gone;
    {
        std::lock_guard lk(mu_);
        if (running_ > 0) --running_;
        if (running_ == 0)
            while (!queue_.empty()) gone.push_back(Entry{"", popLocked(), false});
    }
    report(gone, why);
}

void BackgroundLane::drop(const std::string& why) {
    std::deque<Entry> gone;
    {
        std::lock_guard lk(mu_);
        // The first reason stands when drop is called again. Closing under the same lock that
        // empties the queue lets no admission slip in between.
        if (!closed_) closed_ = why;
        while (!queue_.empty()) gone.push_back(Entry{"", popLocked(), false});
    }
    cv_.notify_all();  // idle runners of a closed lane wait for nothing
    // Outside the lock: reports send and log, and captures may be large or take locks.
    report(gone, why);
}

std::optional<std::string> BackgroundLane::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

void BackgroundLane::reopen() {
    std::lock_guard lk(mu_);
    closed_.reset();
}

std::size_t BackgroundLane::busy() const {
    std::lock_guard lk(mu_);
    // A lingering runner still holds its slot, so it is subtracted here.
    return running_ - std::min(idle_, running_);
}

std::size_t BackgroundLane::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

std::size_t BackgroundLane::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
}

std::size_t BackgroundLane::waiting(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = perKeyWaiting_.find(key);
    return it == perKeyWaiting_.end() ? 0 : it->second;
}

std::size_t BackgroundLane::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::size_t BackgroundLane::idle() const {
    std::lock_guard lk(mu_);
    return idle_;
}

void ReplyGate::open() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard lk(mu_);
        open_ = true;
    }
    cv_.notify_all();
}

bool ReplyGate::wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    // Returns the flag itself, so an open gate yields true even when ctx has ended.
    return cv_.wait(lk, ctx.token(), [this] { return open_; });
}

}  // namespace korvane::websocket
