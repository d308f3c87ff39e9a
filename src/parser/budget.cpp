/*
 * Admits callers to a shared byte budget by ticket: each take draws the next number and sleeps
 * until that number is served and its bytes fit. A large request at the head therefore holds back
 * smaller ones behind it. The Charge handed out returns its bytes through give, which wakes the
 * waiters, so the budget must outlive its charges.
 */
#include "parser/budget.hpp"

#include <algorithm>

namespace korvane::parser {

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
    }
    return *this;
}

void ByteBudget::Charge::release() {
    if (budget_) budget_->give(bytes_);
    budget_ = nullptr;
}

// Needs budget_mutex_ held. With serving_ at 3 and tickets 3 and 4 abandoned, it stops at 5.
void ByteBudget::advance() {
    while (abandoned_.erase(serving_)) ++serving_;
}

Result<ByteBudget::Charge> ByteBudget::take(const Context& ctx, std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    std::unique_lock lk(budget_mutex_);
    const std::uint64_t ticket = next_++;
    ++waiting_;
    const auto stop = ctx.token();
    // The condition is tested once more when the context ends, so a turn that has already come is
    // still granted.
    const bool turn = freed_.wait(lk, stop, [&] { return serving_ == ticket && held_ + bytes <= capacity_; });
    --waiting_;
    if (!turn) {
        // Given up: the ones behind must not wait for this ticket.
        if (serving_ == ticket) ++serving_;
        else abandoned_.insert(ticket);
        advance();
        lk.unlock();
        freed_.notify_all();
        return fail(ctx.err());
    }
    held_ += bytes;
    ++serving_;
    advance();
    lk.unlock();
    // The next in line may fit beside this one.
    freed_.notify_all();
    return Charge(this, bytes);
}

void ByteBudget::give(std::size_t n) {
    {
        std::lock_guard lk(budget_mutex_);
        held_ -= std::min(held_, n);
    }
    // Wakes all, because only the holder of the served ticket can go on and a single wake-up might
    // reach another.
    freed_.notify_all();
}

std::size_t ByteBudget::held() const {
    std::lock_guard lk(budget_mutex_);
    return held_;
}

std::size_t ByteBudget::waiting() const {
    std::lock_guard lk(budget_mutex_);
    return waiting_;
}

}  // namespace korvane::parser
