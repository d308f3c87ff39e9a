#include "websocket/client_background.hpp"

namespace korvane::websocket {

BackgroundLane::Admission BackgroundLane::admit(Task& task) {
    std::lock_guard lk(mu_);
    if (running_ < maxRunning_) {
        ++running_;
        return Admission::run;
    }
    if (queue_.size() < maxWaiting_) {
        queue_.push_back(std::move(task));
        return Admission::queued;
    }
    return Admission::refused;
}

std::optional<BackgroundLane::Task> BackgroundLane::next() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
        if (running_ > 0) --running_;
        return std::nullopt;
    }
    Task t = std::move(queue_.front());
    queue_.pop_front();
    return t;
}

void BackgroundLane::drop() {
    std::deque<Task> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(queue_);
    }
    // Destroyed outside the lock: their captures may be large or take locks.
}

std::size_t BackgroundLane::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

std::size_t BackgroundLane::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

}  // namespace korvane::websocket
