#include "websocket/client_background.hpp"

namespace korvane::websocket {

BackgroundLane::Admission BackgroundLane::admit(Task& task) {
    std::unique_lock lk(mu_);
    if (idle_ > queue_.size()) {
        queue_.push_back(std::move(task));
        lk.unlock();
        cv_.notify_one();
        return Admission::handed;
    }
    if (running_ < maxRunning_) {
        ++running_;
        return Admission::run;
    }
    if (waitingLocked() < maxWaiting_) {
        queue_.push_back(std::move(task));
        return Admission::queued;
    }
    return Admission::refused;
}

std::optional<BackgroundLane::Task> BackgroundLane::next(const Context& ctx, std::chrono::milliseconds linger) {
    std::unique_lock lk(mu_);
    if (queue_.empty() && linger > std::chrono::milliseconds::zero() && !ctx.done()) {
        ++idle_;
        cv_.wait_for(lk, ctx.token(), linger, [this] { return !queue_.empty(); });
        --idle_;
    }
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
    return waitingLocked();
}

void ReplyGate::open() {
    {
        std::lock_guard lk(mu_);
        open_ = true;
    }
    cv_.notify_all();
}

bool ReplyGate::wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, ctx.token(), [this] { return open_; });
}

std::size_t BackgroundLane::idle() const {
    std::lock_guard lk(mu_);
    return idle_;
}

}  // namespace korvane::websocket
