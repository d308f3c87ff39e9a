#pragma once
// Cancellation and deadlines for every operation that can block.
// A Context is a cheap handle; children are cancelled with their parent,
// and a deadline cancels the context when it passes (code Errc::timeout).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/error.hpp"

namespace korvane {

class Context {
public:
    using clock = std::chrono::steady_clock;

    // A root context that is never cancelled on its own.
    static Context background();

    // Child contexts. The child ends when the parent ends.
    Context with_cancel() const;
    Context with_timeout(clock::duration d) const;
    Context with_deadline(clock::time_point tp) const;

    // Ends this context and all its children. Idempotent.
    void cancel() const;

    bool done() const;
    // Error of an ended context: "context canceled" or "context deadline exceeded".
    Error err() const;
    std::optional<clock::time_point> deadline() const;
    // Time left until the deadline (nullopt: none).
    std::optional<clock::duration> remaining() const;

    // Stop token that is requested when the context ends (cancel or deadline).
    std::stop_token token() const;

    // Sleeps for d or until the context ends. Returns false if the context ended.
    bool sleep_for(clock::duration d) const;

    // Runs cb once when the context ends (at once if it already has). The
    // callback runs on whichever thread ends the context; keep it short.
    // Destroying the returned handle unregisters the callback.
    class Callback;
    [[nodiscard]] std::unique_ptr<Callback> on_done(std::function<void()> cb) const;

    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Context() : Context(background()) {}

private:
    std::shared_ptr<State> s_;
};

class Context::Callback {
public:
    explicit Callback(std::stop_token t, std::function<void()> f) : cb_(std::move(t), std::move(f)) {}

private:
    std::stop_callback<std::function<void()>> cb_;
};

}  // namespace korvane
