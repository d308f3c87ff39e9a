#include "gameserver/stop.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/console.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/server.hpp"
#include "gameserver/stop_bounds.hpp"

namespace korvane::gameserver {

using json = nlohmann::json;

Status waitTimeout(const Context& ctx, docker::Engine& engine, const std::string& containerID, int seconds) {
    // The wait is abandoned (its connection shut) when the child context ends.
    Context wctx = ctx.with_timeout(std::chrono::seconds(seconds < 0 ? 0 : seconds));
    auto r = docker::WaitForExit(wctx, engine, containerID);
    if (!r.error) return ok();
    if (ctx.done()) return fail(ctx.err());
    if (wctx.done()) return failf("timeout after {}s", seconds);
    return fail(*r.error);
}

std::string effectiveStopMode(const std::string& m) { return m.empty() ? "sigterm" : m; }

int effectiveStopTimeout(const std::string& m, int t) {
    if (m == "sigkill") return 0;
    return static_cast<int>(std::min<std::int64_t>(t > 0 ? t : kDefaultStopTimeoutSec, StopTimeoutCeiling()));
}

Status Server::stopContainer(const Context& cctx) {
    std::string sid, cid;
    GameDataRuntime rt;
    std::string before;
    {
        std::shared_lock lk(mu);
        sid = id;
        cid = run.ID();
        rt = setup->runtime.value_or(GameDataRuntime{});
        before = state;
    }
    if (cid.empty()) {
        log::linef("⚠️  [Server {}] Kein Container aktiv - direkt Offline setzen", sid);
        SetState(StateOffline);
        return ok();
    }
    auto rc = hasRuntime ? this->rt->runtimeClient : nullptr;
    if (!rc) return fail("docker runtime client not initialized");

    SetState(StateStopping);
    log::linef("🛑 [Server {}] StopContainer (mode: {}, container: {})", sid, rt.StopMode, short_id(cid));
    std::string mode = effectiveStopMode(rt.StopMode);
    int timeout = effectiveStopTimeout(mode, rt.StopTimeoutSec);
    std::string command = rt.StopCommand.empty() ? "stop" : rt.StopCommand;

    // Every engine stop failure is remembered: a stop is reported only when
    // the container really no longer runs.
    std::optional<Error> stopErr;
    bool done = false;
    if (mode == "console_command") {
        // Within the stop's own time-out: the game's end is then waited for
        // as long again. A game that still loads does not read its console
        // yet: the command waits for its readiness, within the same bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        bool heard = before != StateStarting || GameReady();
        if (!heard && ReadyNamed()) {
            log::linef("⏳ [Server {}] Spiel lädt noch – Stop-Command folgt, sobald es seine Console liest", sid);
            heard = awaitGameReady(cctx, cid, until);
            if (!heard)
                log::linef("⚠️  [Server {}] Bereitschaft nicht binnen {}s gesehen – Stop-Command trotzdem, vor dem "
                           "Force-Stop noch einmal",
                           sid, timeout);
        }
        log::linef("💬 [Server {}] Console-Stop-Command: {}", sid, quote(command));
        const auto left = std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                             std::chrono::seconds(1));
        if (!sendStopCommand(cctx, cid, command, left)) {
            log::linef("⚠️  [Server {}] Console-Command fehlgeschlagen, fallback SIGTERM: keine Console nahm den "
                       "Befehl binnen {}s",
                       sid, timeout);
            mode = "sigterm";
        } else {
            if (!waitTimeout(cctx, rc->engine(), cid, timeout)) {
                // Written while the game may not have read its console: once
                // more, before the forced path gives it its last seconds.
                if (!heard && !cctx.done())
                    if (auto console = run.Console(); console && console->SendCommand(command))
                        log::linef("💬 [Server {}] Console-Stop-Command erneut geschrieben", sid);
                log::linef("⚠️  [Server {}] Timeout nach Console-Stop – Force-Stop", sid);
                if (auto s = rc->Stop(cctx, cid, 5); !s) stopErr = s.error();
            }
            done = true;
        }
    }
    if (!done) {
        if (auto s = rc->Stop(cctx, cid, timeout); !s) {
            log::linef("⚠️  [Server {}] Container-Stop Fehler: {}", sid, s.error());
            stopErr = s.error();
        }
    }
    if (stopErr) {
        // Look at the container: gone or ended counts as stopped; one that
        // still runs (or cannot be looked at) is no stop.
        auto info = docker::InspectContainer(cctx.with_timeout(std::chrono::seconds(30)), rc->engine(), cid);
        bool ended = (!info && info.error().is(Errc::not_found)) || (info && !info->Running);
        if (!ended) {
            std::string why = info ? "Container läuft weiter" : info.error().text();
            log::linef("❌ [Server {}] Container nicht gestoppt ({}): {}", sid, why, *stopErr);
            SetState(before == StateStopping ? std::string(StateRunning) : before);
            return fail(Error::wrap(fmt::format("container stoppen fehlgeschlagen ({})", short_id(cid)), *stopErr));
        }
    }
    if (auto r = rc->Remove(cctx, cid, true); !r)
        log::linef("⚠️  [Server {}] Container-Remove Fehler: {}", sid, r.error());
    run.CloseConsole();
    BeendeAgentListener(*this);
    // Console viewers of this container: their source has ended.
    Emitter().CloseTopic(events::TopicConsoleOutput);
    run.SetID("");
    SetState(StateOffline);
    log::linef("✅ [Server {}] Container gestoppt und entfernt", sid);
    return ok();
}

bool Server::awaitGameReady(const Context& cctx, const std::string& cid, std::chrono::steady_clock::time_point until) {
    while (!GameReady()) {
        // Ended meanwhile (its exit watch let go of it): nothing to wait for.
        if (run.ID() != cid || std::chrono::steady_clock::now() >= until) return false;
        if (!cctx.sleep_for(std::chrono::milliseconds(100))) return false;
    }
    return true;
}

bool Server::sendStopCommand(const Context& cctx, const std::string& cid, const std::string& command,
                             std::chrono::nanoseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    auto engine = hasRuntime ? rt->engine : nullptr;
    std::shared_ptr<docker::ConsoleStream> failed;  // the console whose write failed
    bool waiting = false;
    for (;;) {
        auto console = run.Console();
        if (console && console != failed) {
            auto w = console->SendCommand(command);
            if (w) {
                if (waiting) log::linef("✅ [Server {}] Console-Stop-Command über die neue Console geschrieben", id);
                return true;
            }
            if (!waiting)
                log::linef("⚠️  [Server {}] Console-Command fehlgeschlagen ({}) – warte auf die Console", id, w.error());
            waiting = true;
            failed = console;
            continue;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero() || cctx.done()) return false;
        if (engine) {
            // The reader attaches again after its own pause: the stop need
            // not wait for it once the engine answers.
            auto cs = docker::AttachConsoleWithin(ctx, *engine, cid,
                                                  std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(5)));
            if (cs) {
                auto fresh = std::make_shared<docker::ConsoleStream>(std::move(*cs));
                bool placed = false;
                if (console) {
                    placed = run.ReplaceConsoleIf(console, fresh);
                } else if (!run.Console()) {
                    // None attached (its attach failed): the power lock this
                    // stop holds keeps a start from attaching meanwhile.
                    run.SetConsole(fresh);
                    placed = true;
                }
                if (placed) {
                    if (console) console->Close();
                    log::linef("🔌 [Server {}] Console für den Stop neu angehängt", id);
                    Go([this, fresh] { streamConsoleOutput(fresh, {}); });
                } else {
                    fresh->Close();  // the reader attached it meanwhile
                }
                continue;
            }
            // A container that ended (or went) takes no command and needs none.
            auto info = docker::InspectContainer(cctx.with_timeout(std::chrono::seconds(5)), *engine, cid);
            if ((!info && info.error().is(Errc::not_found)) || (info && !info->Running)) return true;
        }
        if (!cctx.sleep_for(std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                              std::chrono::milliseconds(250))))
            return false;
    }
}

bool Server::EndUnwatched(std::string_view from, const std::string& cid, bool clean) {
    if (cid.empty()) return false;
    // A container its exit watch follows is told by that watch (also while it
    // waits for the engine); holding the watch's place meanwhile keeps one
    // that begins now from telling the same end again.
    if (!run.BeginFollow(ContainerRun::Follower::exitWatch, cid)) return false;
    OnExit endFollow{[&] { run.EndFollow(ContainerRun::Follower::exitWatch, cid); }};
    if (!transitionIf(from, cid, clean ? StateOffline : StateCrashed)) return false;
    run.CloseConsole();
    BeendeAgentListener(*this);
    Emitter().CloseTopic(events::TopicConsoleOutput);
    if (auto db = rt->store.updater) (void)db->UpdateServerStatus(id, clean ? "stopped" : "crashed", std::nullopt);
    return true;
}

void Server::watchContainerExit(std::string watched) {
    const std::string sid = id;
    auto engine = hasRuntime ? rt->engine : nullptr;
    if (!engine) {
        log::linef("👁️  [Server {}] Container-Exit-Watcher gestartet", sid);
        log::linef("ℹ️  [Server {}] Container-Watcher beendet (ctx: {})", sid, "docker client not initialized");
        return;
    }
    // One exit watch per container: a further re-attach of a container that
    // is followed already adds none.
    if (!run.BeginFollow(ContainerRun::Follower::exitWatch, watched)) {
        log::linef("ℹ️  [Server {}] Container-Exit-Watcher läuft bereits für Container {}", sid, short_id(watched));
        return;
    }
    OnExit endFollow{[&] { run.EndFollow(ContainerRun::Follower::exitWatch, watched); }};
    log::linef("👁️  [Server {}] Container-Exit-Watcher gestartet", sid);
    auto ignored = [&] {
        log::linef("ℹ️  [Server {}] Container-Watcher ignoriert (Container {} nicht mehr aktiv, aktiv: {})", sid,
                   short_id(watched), quote(ContainerID()));
    };

    RetryPause pause;
    std::int64_t code = -1;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        auto r = docker::WaitForExit(ctx, *engine, watched);
        if (ContainerID() != watched) return ignored();
        if (!r.error) {
            code = r.code;
            break;
        }
        if (ctx.done()) {
            log::linef("ℹ️  [Server {}] Container-Watcher beendet (ctx: {})", sid, *r.error);
            return;
        }
        // A wait that held long worked: a break after it starts the pauses anew.
        if (std::chrono::steady_clock::now() - began >= pause.Most()) pause.Reset();
        // The wait broke (the engine's connection, a restart of the engine)
        // while the container may still run: what became of it is asked
        // once the engine answers again.
        log::linef("⚠️  [Server {}] Container-Watcher unterbrochen ({}) – warte auf Docker", sid, *r.error);
        auto seen = awaitContainer(*this, watched, pause, "Container-Watcher");
        if (seen.kind == Rejoin::left) {
            if (ContainerID() != watched) return ignored();
            log::linef("ℹ️  [Server {}] Container-Watcher beendet (ctx: {})", sid, ctx.err());
            return;
        }
        if (seen.kind == Rejoin::running) {
            log::linef("🔄 [Server {}] Container-Watcher wieder verbunden (Container {} läuft)", sid,
                       short_id(watched));
            continue;
        }
        if (seen.kind == Rejoin::gone)
            log::linef("⚠️  [Server {}] Container {} ist nicht mehr da (entfernt, während Docker nicht erreichbar war)",
                       sid, short_id(watched));
        code = seen.exitCode;
        break;
    }
    std::string before = State();
    log::linef("📦 [Server {}] Container beendet mit ExitCode {} (State war: {})", sid, code, before);
    run.CloseConsole();
    BeendeAgentListener(*this);
    // Console viewers of this container: their source has ended.
    Emitter().CloseTopic(events::TopicConsoleOutput);
    run.ClearIDIf(watched);
    const bool expected = before == StateStopping || before == StateOffline;
    if (auto db = rt->store.updater)
        (void)db->UpdateServerStatus(sid, code != 0 && !expected ? "crashed" : "stopped", std::nullopt);

    if ((before == StateRunning || before == StateStarting) && code != 0) {
        auto now = std::chrono::system_clock::now();
        std::chrono::system_clock::time_point old;
        {
            std::unique_lock lk(mu);
            old = lastCrashAt;
            lastCrashAt = now;
        }
        if (old != std::chrono::system_clock::time_point{} && now - old < std::chrono::seconds(60)) {
            double secs = std::chrono::duration<double>(now - old).count();
            log::linef("⚠️  [Server {}] Crash-Loop erkannt (letzter Crash vor {:.0f}s) — kein Auto-Restart", sid, secs);
        }
        log::linef("💥 [Server {}] CRASH erkannt (ExitCode: {})", sid, code);
        SetState(StateCrashed);
        (void)rt->events->Send("gameserver", "crashed",
                               json{{"server_id", sid},
                                    {"error", fmt::format("Process exited with code {}", code)},
                                    {"exit_code", code},
                                    {"timestamp", unix_seconds()}});
        return;
    }
    if (expected) return;
    log::linef("🔌 [Server {}] Container sauber beendet (ExitCode: 0)", sid);
    SetState(StateOffline);
    (void)events::sendStatus(*rt->events, Context::background(), sid, "stopped", {.timestamp = unix_seconds()});
}

}  // namespace korvane::gameserver
