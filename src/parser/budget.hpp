#pragma once
// One byte budget for every patch of the process. Each patch charges what
// its text, tree and write-back can cost before it reads anything and gives
// it back when done; a patch that does not fit waits (under its Context) for
// the ones ahead of it, in the order they came. So eight or sixteen patches at
// once (starts, applies) hold no more memory than the budget, however large
// the files their games wrote.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::parser {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Bytes taken from a budget; given back when it goes.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
        Charge& operator=(Charge&& o) noexcept;
        ~Charge() { release(); }
        std::size_t bytes() const { return bytes_; }

    private:
        friend class ByteBudget;
        Charge(ByteBudget* b, std::size_t n) : budget_(b), bytes_(n) {}
        void release();
        ByteBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Waits until bytes fit beside what the others hold, first come first
    // served; a charge above the capacity is cut to it, so a lone patch always
    // runs. Fails only when ctx ends while waiting.
    Result<Charge> take(const Context& ctx, std::size_t bytes);

    std::size_t capacity() const { return capacity_; }
    std::size_t held() const;
    std::size_t waiting() const;

private:
    void give(std::size_t n);
    // The next ticket's turn; tickets whose holders gave up are passed over.
    void advance();
    const std::size_t capacity_;
    mutable std::mutex budget_mutex_;  // guards held_, the tickets and waiting_
    std::condition_variable_any freed_;
    std::size_t held_ = 0;
    std::uint64_t next_ = 0, serving_ = 0;  // tickets: the order of arrival
    std::set<std::uint64_t> abandoned_;     // tickets whose context ended while waiting
    std::size_t waiting_ = 0;
};

// The budget of the process's patches: an eighth of the host's physical
// memory, and never less than one patch of the largest file costs.
ByteBudget& patchBudget();
// For tests: the process's budget gets this capacity from now on (0: the
// host's figure again). Only while no patch runs.
void setPatchBudgetForTesting(std::size_t capacity);

}  // namespace korvane::parser
