/*
 * Implements contexts as a tree of shared states that end by cancellation or by deadline. A child
 * holds its parent and hangs a stop callback on the parent's token, so an end travels down the
 * tree but never up. Deadlines are fired by one timer thread, and done() and sleep_for also notice
 * a passed deadline themselves. Where a deadline ends a state, the reason is recorded under the
 * state's mutex before the stop is requested, and a state already stopped keeps its first reason.
 */
#include "common/context.hpp"
#include "common/thread.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>


namespace korvane {

struct Context::State {
    std::stop_source src;
    std::optional<clock::time_point> deadline;
    // Guards timed_out and serves the waits on cv. It must not be held across request_stop, whose
    // callbacks lock it to read the reason.
    std::mutex m;
    std::condition_variable_any cv;
    bool timed_out = false;
    // Keeps the link to the parent alive: cancels us when the parent ends.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
    std::shared_ptr<State> parent;  // keeps parent state alive while we live
};

namespace {

// One process-wide thread that fires deadlines.
class DeadlineTimer {
public:
    static DeadlineTimer& get() {
        static DeadlineTimer t;
        return t;
    }
    // Takes a weak pointer so a queued deadline does not keep its context alive; the entry of a
    // dead context is dropped when its time comes.
    void add(Context::clock::time_point tp, std::weak_ptr<Context::State> s) {
        {
            std::lock_guard lk(m_);
            q_.emplace(tp, std::move(s));
            // Made with the first deadline. Without a thread (the host's
            // limit) the deadline stays queued for the next add to try
            // again; meanwhile done() and sleep_for see it passed themselves.
            if (!thr_.joinable())
                if (auto t = startThread("deadlines", [this](std::stop_token st) { run(st); })) thr_ = std::move(*t);
        }
        cv_.notify_all();
    }

private:
    DeadlineTimer() = default;
    void run(std::stop_token st) {
        std::unique_lock lk(m_);
        while (!st.stop_requested()) {
            if (q_.empty()) {
                cv_.wait(lk, st, [&] { return !q_.empty(); });
                continue;
            }
            auto it = q_.begin();
            auto now = Context::clock::now();
            if (it->first > now) {
                auto tp = it->first;
                // Wakes early only for a sooner deadline: while waiting for one 10 s away, a new
                // one at 5 s ends the wait, one at 20 s does not.
                cv_.wait_until(lk, st, tp, [&] { return !q_.empty() && q_.begin()->first < tp; });
                continue;
            }
            auto w = it->second;
            q_.erase(it);
            // request_stop runs callbacks on this thread, and one that creates a new deadline
            // would call add() and deadlock on m_.
            lk.unlock();
            if (auto s = w.lock()) {
                {
                    std::lock_guard sl(s->m);
                    if (!s->src.stop_requested()) s->timed_out = true;
                }
                s->src.request_stop();
                s->cv.notify_all();
            }
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable_any cv_;
    std::multimap<Context::clock::time_point, std::weak_ptr<Context::State>> q_;
    // Declared last so it is destroyed first: it stops and joins while the mutex, the condition
    // and the queue still exist.
    std::jthread thr_;
};

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent) {
    auto s = std::make_shared<Context::State>();
    if (parent) {
        s->parent = parent;
        // Inherited, so a child without a limit of its own still reports the parent's and expires
        // by it.
        s->deadline = parent->deadline;
        // The child owns this callback, so a shared pointer in it would keep the child alive
        // forever.
        std::weak_ptr<Context::State> w = s;
        // If the parent has already ended, the callback runs right here and the child is born
        // ended.
        s->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
            parent->src.get_token(), std::function<void()>([w, p = parent.get()] {
                if (auto c = w.lock()) {
                    bool to;
                    {
                        // The raw parent pointer is valid because the locked child holds its
                        // parent. The two mutexes are taken in turn, never together.
                        std::lock_guard pl(p->m);
                        to = p->timed_out;
                    }
                    {
                        std::lock_guard cl(c->m);
                        if (!c->src.stop_requested()) c->timed_out = to;
                    }
                    c->src.request_stop();
                    c->cv.notify_all();
                }
            }));
    }
    return s;
}

}  // namespace

Context Context::background() {
    static auto root = std::make_shared<State>();
    return Context(root);
}

Context Context::with_cancel() const { return Context(make_child(s_)); }

Context Context::with_deadline(clock::time_point tp) const {
    auto s = make_child(s_);
    // A child can only shorten the limit: with 5 s left in the parent, asking for 10 s keeps 5 s.
    if (!s->deadline || tp < *s->deadline) s->deadline = tp;
    // A time already past ends the context before it is returned, without the timer.
    if (tp <= clock::now()) {
        {
            std::lock_guard lk(s->m);
            if (!s->src.stop_requested()) s->timed_out = true;
        }
        s->src.request_stop();
    } else {
        DeadlineTimer::get().add(tp, s);
    }
    return Context(s);
}

Context Context::with_timeout(clock::duration d) const { return with_deadline(clock::now() + d); }

void Context::cancel() const {
    if (s_ == background().s_) return;  // the root is never cancelled
    s_->src.request_stop();
    s_->cv.notify_all();
}

namespace {
// Ends a context whose deadline has passed (the timer may not have fired yet).
bool expire_if_due(Context::State& s) {
    if (!s.deadline || Context::clock::now() < *s.deadline) return false;
    {
        std::lock_guard lk(s.m);
        if (!s.src.stop_requested()) s.timed_out = true;
    }
    s.src.request_stop();
    s.cv.notify_all();
    return true;
}
}  // namespace

// Not a pure query: it may itself end the context and so run its callbacks on the calling thread.
bool Context::done() const { return s_->src.stop_requested() || expire_if_due(*s_); }

Error Context::err() const {
    // Meaningful only once the context has ended; a live one also gets the cancelled error.
    std::lock_guard lk(s_->m);
    if (s_->timed_out) return Error("context deadline exceeded", Errc::timeout);
    return Error("context canceled", Errc::cancelled);
}

std::optional<Context::clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::clock::duration> Context::remaining() const {
    if (!s_->deadline) return std::nullopt;
    auto r = *s_->deadline - clock::now();
    return r < clock::duration::zero() ? clock::duration::zero() : r;
}

std::stop_token Context::token() const { return s_->src.get_token(); }

// Returns true only if the full time passed and the context is still live.
bool Context::sleep_for(clock::duration d) const {
    std::unique_lock lk(s_->m);
    auto tok = s_->src.get_token();
    auto until = clock::now() + d;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    // The predicate is constantly false, so only a stop or the time limit ends the wait, not a
    // stray wakeup.
    s_->cv.wait_until(lk, tok, until, [] { return false; });
    if (tok.stop_requested()) return false;
    // expire_if_due locks the same mutex, which is not recursive.
    lk.unlock();
    return !expire_if_due(*s_);
}

std::unique_ptr<Context::Callback> Context::on_done(std::function<void()> cb) const {
    return std::make_unique<Callback>(s_->src.get_token(), std::move(cb));
}

}  // namespace korvane
