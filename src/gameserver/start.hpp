#pragma once
// Starting a server: the container environment of a game server and the
// patch environment of its configuration files, and the one start flow for
// every caller (the start command, the task executors, the plain action and
// recovery): the settings applied to the server (got or made), then
// "starting", the start and the wait for its readiness, and the outcome told
// apart by its error code. What each caller tells, and to whom, is its
// StartReport: the command events only, a task the state row as well, the
// plain action nothing but its reply.
//
// The flow is written over the runtime's interface (a registry M with
// GetOrCreate, its server type with State, SetState, Configure, Start and
// WaitForReady), so that the executors' tests can drive it with fakes. The
// real server's side of it (Server::Configure, Start, WaitForReady, the
// container start and the readiness fallback) is defined in start.cpp.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

// "NAME=value" entries: the environment variables but the host-only ones
// (protocol::IsHostOnlyVariable), one "<PORT NAME>_PORT" per
// port with a usable value, and one "SERVER_PORT" (the "game" or "main" port
// right after its own entry, else the first usable port). Either table may be
// null. Object keys are walked in sorted order.
std::vector<std::string> buildDockerEnvSlice(const nlohmann::json* env, const nlohmann::json* ports);

// Each name once, with the value and at the place of its last occurrence.
std::vector<std::string> deduplicateEnvVars(const std::vector<std::string>& entries);

// The same content as buildDockerEnvSlice as a table (later names replace
// earlier ones), without "SERVER_IP".
std::map<std::string, std::string> buildEnvMap(const nlohmann::json* env, const nlohmann::json* ports);

// The five entries that make a Proton start run headless.
const std::vector<std::string>& protonHeadlessEnv();

// --- the start flow ---

enum class Readiness {
    ready,     // the server became ready (or no wait was asked for)
    timedOut,  // the wait ran out with the server still up: report running anyway
    down,      // the server went down, or the wait ended otherwise: not running
};

// Why a start did not happen.
enum class StartRefusal {
    alreadyUp,  // the server already runs or starts (Errc::already)
    notTried,   // the power lock was held, the daemon ends, or the start was cancelled
    failed,     // tried and failed: no image, no package, the engine refused, ...
};

StartRefusal startRefusalOf(const Context& ctx, const Error& e);

// What a caller tells along a start; the defaults tell nothing and give the
// start's own result.
class StartReport {
public:
    virtual ~StartReport() = default;
    // Before the start.
    virtual void starting() {}
    // The start went through; the readiness wait begins.
    virtual void started() {}
    // The server counts as running: ready, or its wait ran out with it up
    // (how). The result is the flow's.
    virtual Status running(Readiness /*how*/) { return ok(); }
    // The start did not happen. The result is the flow's.
    virtual Status notStarted(StartRefusal /*why*/, const Error& e) { return fail(e); }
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

template <class S>
Readiness readinessOf(S& srv, const std::string& id, const StartAwaitOptions& opts, const Status& ready, bool limit);

// Starts srv and waits for it to become ready, with the one rule for a wait
// that runs out: a server that is still up (neither "crashed" nor "offline")
// counts as running anyway, one that went down never does. onStarted runs
// between the start and the wait.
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
    out.readiness = readinessOf(srv, id, opts, ready, limit);
    return out;
}

// What an ended readiness wait means, with its log lines: ready, or (limit:
// its time ran out) still up and so running anyway, or down. A server that
// went down (also one whose end was published before the wait listened) is
// never reported as running.
template <class S>
Readiness readinessOf(S& srv, const std::string& id, const StartAwaitOptions& opts, const Status& ready, bool limit) {
    if (ready) return Readiness::ready;
    const std::string now = srv.State();
    if (!limit || now == StateCrashed || now == StateOffline) {
        log::linef("{}⚠️  {} Server {} beendet/crashed während Start: {}", opts.indent, opts.tag, id, ready.error());
        return Readiness::down;
    }
    log::linef("{}⚠️  {} WaitForReady Timeout für {} – sende trotzdem running", opts.indent, opts.tag, id);
    return Readiness::timedOut;
}

// The start of srv as the caller's report tells it. A server that went down
// during the wait is reported by its exit watch, not here: ok, nothing told.
template <class S>
Status startServer(const Context& ctx, S& srv, const std::string& id, const StartAwaitOptions& opts,
                   StartReport& report) {
    report.starting();
    auto run = startAndAwait(ctx, srv, id, opts, [&] { report.started(); });
    if (!run.started) return report.notStarted(startRefusalOf(ctx, run.started.error()), run.started.error());
    if (run.readiness == Readiness::down) return ok();
    return report.running(run.readiness);
}

// How a caller gets the server that it starts.
struct StartTarget {
    std::string_view command;   // the settings' log lines ("gameserver.start", "server_start")
    std::string createdNotice;  // logged when the registry makes the server
    // A server that the registry held already and that is "crashed" or
    // "stopping" goes "offline" first (the task executor's rule), logged.
    bool resetDown = false;
};

// The server of settings.id from the registry, made when missing, with the
// settings applied (the disk limit is left to its start). Null when the
// registry could not hold it.
template <class M>
auto prepareStart(M& manager, const ServerSpec& settings, const StartTarget& how)
    -> decltype(manager.GetOrCreate(settings.id, how.createdNotice).server) {
    auto got = manager.GetOrCreate(settings.id, how.createdNotice);
    auto srv = got.server;
    if (!srv) return srv;
    if (how.resetDown && !got.created) {
        log::linef("   ♻️  Server {} existiert bereits - aktualisiere Daten", settings.id);
        const std::string state = srv->State();
        if (state == StateCrashed || state == StateStopping) {
            log::linef("   🔄 Server war {} - setze auf Offline für Neustart", state);
            srv->SetState(StateOffline);
        }
    }
    srv->Configure(settings, how.command);
    return srv;
}

}  // namespace korvane::gameserver
