/*
 * Keeps undelivered events in order within a byte bound. Hold appends and, past the bound, lets
 * shed drop old streamed events; Release takes events off the front and puts one back if it is
 * declined. Both work on q_, bytes_ and releasing_ under mu_.
 */
#include "events/held.hpp"

#include <map>

namespace korvane::events {

HeldEvents::Held HeldEvents::Hold(HeldEvent e) {
    Held out;
    std::lock_guard lk(mu_);
    // Must be read before the push, or it would always be false.
    out.wasEmpty = q_.empty() && !releasing_;
    bytes_ += e.bytes;
    q_.push_back(std::move(e));
    if (bytes_ > bound_) shed(out);
    return out;
}

// Down to nine tenths of the bound, the oldest streamed events first; the
// newest of each kept group stays.
void HeldEvents::shed(Held& out) {
    // A bound of 1000 gives a target of 900, so the next few events fit without shedding again.
    const std::size_t target = bound_ - bound_ / 10;
    std::map<std::string, std::size_t> newest;  // key -> index of its newest event
    // Later indexes overwrite earlier ones, leaving the newest of each key.
    for (std::size_t i = 0; i < q_.size(); ++i)
        if (q_[i].streamed && !q_[i].newestKept.empty()) newest[q_[i].newestKept] = i;
    std::deque<HeldEvent> kept;
    std::size_t i = 0;
    for (; i < q_.size() && bytes_ > target; ++i) {
        HeldEvent& e = q_[i];
        const bool newestOfGroup = !e.newestKept.empty() && newest[e.newestKept] == i;
        if (e.streamed && !newestOfGroup) {
            bytes_ -= e.bytes;
            ++out.shed;
        } else {
            kept.push_back(std::move(e));
        }
    }
    for (; i < q_.size(); ++i) kept.push_back(std::move(q_[i]));
    q_.swap(kept);
    out.overBound = bytes_ > bound_;
}

std::size_t HeldEvents::Release(const std::function<bool(const HeldEvent&)>& take) {
    // Held for the whole loop, so take must not call Release on the same object.
    std::lock_guard release(releaseMu_);
    std::size_t taken = 0;
    for (;;) {
        HeldEvent e;
        {
            std::lock_guard lk(mu_);
            if (q_.empty()) return taken;
            e = std::move(q_.front());
            q_.pop_front();
            // While out with take, the event is not counted in bytes_ and cannot be shed.
            bytes_ -= e.bytes;
            releasing_ = true;
        }
        bool took = false;
        try {
            took = take(e);
        } catch (...) {
            std::lock_guard lk(mu_);
            releasing_ = false;
            bytes_ += e.bytes;
            // Back at the front, ahead of events held meanwhile, so the order survives the
            // exception.
            q_.push_front(std::move(e));
            throw;
        }
        std::lock_guard lk(mu_);
        releasing_ = false;
        if (!took) {
            bytes_ += e.bytes;
            q_.push_front(std::move(e));
            return taken;
        }
        ++taken;
    }
}

bool HeldEvents::Empty() const {
    std::lock_guard lk(mu_);
    return q_.empty() && !releasing_;
}

std::size_t HeldEvents::Size() const {
    std::lock_guard lk(mu_);
    return q_.size() + (releasing_ ? 1 : 0);
}

std::size_t HeldEvents::Bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

}  // namespace korvane::events
