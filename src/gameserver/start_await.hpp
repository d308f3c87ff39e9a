#pragma once
// The start of a server followed by the wait for its readiness, with the one
// rule for a wait that runs out: a server that is still up (neither "crashed"
// nor "offline") is reported running anyway, one that went down never is.
// The start command and the task executors start servers through here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "gameserver/server.hpp"

namespace korvane::gameserver {

enum class Readiness {
    ready,     // the server became ready (or no wait was asked for)
    timedOut,  // the wait ran out with the server still up: report running anyway
    down,      // the server went down, or the wait ended otherwise: not running
};

struct StartAwaitOptions {
    // How long to wait for readiness; none: no wait (the start alone).
    std::optional<std::chrono::nanoseconds> readyTimeout;
    // The callers' log lines: indent, then the emoji, then tag ("[gameserver.start]").
    std::string_view indent;
    std::string_view tag;
};

struct StartAwaited {
    Status started;                        // the start's result; a failed start is not waited for
    Readiness readiness = Readiness::down;  // with a good start
};

// Starts srv (any type with Start, WaitForReady and State) and waits for it
// to become ready. onStarted runs between the start and the wait.
template <class S, class OnStarted>
StartAwaited startAndAwait(const Context& ctx, S& srv, const std::string& id, const StartAwaitOptions& opts,
                           OnStarted&& onStarted) {
    StartAwaited out;
    out.started = srv.Start(ctx);
    if (!out.started) return out;
    onStarted();
    if (!opts.readyTimeout) {
        out.readiness = Readiness::ready;
        return out;
    }
    const Context wait = ctx.with_timeout(*opts.readyTimeout);
    const Status ready = srv.WaitForReady(wait);
    const bool limit = !ready && wait.done() && !ctx.done() && wait.err().is(Errc::timeout);
    wait.cancel();
    if (ready) {
        out.readiness = Readiness::ready;
        return out;
    }
    // A server that went down (also one whose end was published before the
    // wait listened) is never reported as running.
    const std::string now = srv.State();
    if (!limit || now == StateCrashed || now == StateOffline) {
        log::linef("{}⚠️  {} Server {} beendet/crashed während Start: {}", opts.indent, opts.tag, id, ready.error());
        out.readiness = Readiness::down;
        return out;
    }
    log::linef("{}⚠️  {} WaitForReady Timeout für {} – sende trotzdem running", opts.indent, opts.tag, id);
    out.readiness = Readiness::timedOut;
    return out;
}

}  // namespace korvane::gameserver
