/*
 * Carries a container's console output and statistics to the server's event emitter and sends
 * heartbeats while the server runs. streamConsoleOutput cuts the raw bytes into lines, ConsoleGate
 * decides which are published, and HeldLineLog sums up the held ones in the log. When a console or
 * statistics stream breaks, awaitContainer tells its reader whether to connect again or to end.
 * ReattachRunningContainer starts the readers for a container that already runs and needs its id
 * stored beforehand. The settings in the unnamed namespace are shared by all servers and copied
 * out under their mutexes.
 */
#include "gameserver/console.hpp"

#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"

namespace korvane::gameserver {

using json = nlohmann::json;

namespace {
std::mutex timings_mu;  // guards timings
HeartbeatTimings timings;
std::mutex budget_mu;  // guards budget
ConsoleByteBudget budget;
std::mutex retry_mu;  // guards retry
EngineRetry retry;
constexpr const char* kThrottleNotice = "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Zeilen pro Sekunde";
constexpr const char* kByteThrottleNotice =
    "[KorvDaemon] Console-Output wurde gedrosselt — zu viele Bytes pro Sekunde";
// Room for the line that tells how many lines a reply left out.
constexpr std::size_t kOmittedLineBytes = 128;
}  // namespace

void SetConsoleByteBudgetForTesting(ConsoleByteBudget b) {
    std::lock_guard lk(budget_mu);
    budget = b;
}
// Returns a copy made under the lock, so a later change does not reach a caller that already has
// its budget.
ConsoleByteBudget consoleByteBudget() {
    std::lock_guard lk(budget_mu);
    return budget;
}

std::size_t jsonTextBytes(std::string_view s) {
    std::size_t n = 0, ascii = 0;
    for (unsigned char c : s) {
        if (c >= 0x80) continue;
        ++ascii;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    // Pure ASCII is done here and avoids the copy that sanitize_utf8 makes.
    if (ascii == s.size()) return n;
    // Beyond ASCII the text goes out as valid UTF-8: what sanitize_utf8 makes of it.
    return n + sanitize_utf8(s).size() - ascii;
}

// Windows do not follow a fixed grid: a new one opens with the first line after the old one has
// ended, and the notice may then be given again.
bool ConsoleByteMeter::Allow(std::size_t bytes, Clock::time_point now) {
    if (now > windowEnd_) {
        used_ = 0;
        windowEnd_ = now + budget_.window;
        warned_ = false;
    }
    // The first line of a window passes at any size, else a line larger than the whole budget
    // could never go out. With a budget of 100, a line of 150 passes and the following ones are
    // held. A refused line is not charged, so at 90 used a line of 20 is held but one of 10 still
    // passes.
    if (used_ != 0 && used_ + bytes > budget_.bytes) return false;
    used_ += bytes;
    return true;
}

// Asking also sets the flag: the first call in a window returns false and later ones true. It
// therefore belongs only on the path where a line is refused.
bool ConsoleByteMeter::Warned() {
    if (warned_) return true;
    warned_ = true;
    return false;
}

// The line limit is asked first, so a line it refuses is not charged to the byte budget. Notice
// and reason are filled only for the first refusal of a window; later ones return just "not
// passed".
ConsoleGate::Verdict ConsoleGate::Check(std::string_view line, ConsoleByteMeter::Clock::time_point now) {
    if (!lines_.Allow()) {
        if (lines_.Warned()) return {false};
        return {false, kThrottleNotice, "Limit überschritten"};
    }
    // Few lines can still be too many bytes for the dashboard link.
    if (!bytes_.Allow(jsonTextBytes(line), now)) {
        if (bytes_.Warned()) return {false};
        return {false, kByteThrottleNotice, "Byte-Limit überschritten"};
    }
    return {};
}

// The first held line is logged at once and opens an interval; the following ones are only
// counted. If 41 lines are held in one interval, the log shows the first at once and a count of 40
// later.
void HeldLineLog::Held(std::string_view reason, Clock::time_point now) {
    // Closes an interval that has run out before this line is counted. After a quiet interval this
    // line is thus logged at once again.
    Tick(now);
    // The gate gives a reason only with its first refusal in a window, so an empty one keeps the
    // last known reason.
    if (!reason.empty()) reason_ = reason;
    if (!intervalEnd_) {
        log::linef("⚠️  [Server {}] Console-Output gedrosselt ({})", serverID_, reason_);
        intervalEnd_ = now + interval_;
        counted_ = now;
        return;
    }
    ++held_;
}

// Called for passed lines too, so a pending count is written even when nothing more is held. After
// a count the next interval begins at now, which limits the log to one count per interval.
void HeldLineLog::Tick(Clock::time_point now) {
    if (!intervalEnd_ || now < *intervalEnd_) return;
    if (held_ == 0) {
        intervalEnd_.reset();  // a quiet interval: the next held line is logged at once
        return;
    }
    sayCount(now);
    intervalEnd_ = now + interval_;
}

// Writes the lines still counted when the stream ends before the interval does.
void HeldLineLog::Finish(Clock::time_point now) {
    if (held_ > 0) sayCount(now);
    intervalEnd_.reset();
}

// The time span runs from the first held line or the previous count and is rounded to whole
// seconds.
void HeldLineLog::sayCount(Clock::time_point now) {
    log::linef("⚠️  [Server {}] Console-Output: {} Zeilen gedrosselt in {} ({})", serverID_, held_,
               format_duration(std::chrono::round<std::chrono::seconds>(now - counted_)), reason_);
    held_ = 0;
    counted_ = now;
}

// Goes from the newest line to the oldest and keeps what fits. With maxBytes 1024 the room beside
// the notice is 896: of three lines costing 400 bytes each, the two newest make 800 and stay, and
// the notice reports one left out. With 128 bytes or less the room is 0, and any non-empty history
// shrinks to the notice alone.
std::vector<std::string> boundHistory(std::vector<std::string> lines, std::size_t maxBytes) {
    const std::size_t room = maxBytes > kOmittedLineBytes ? maxBytes - kOmittedLineBytes : 0;
    std::size_t total = 0;
    std::size_t first = lines.size();  // the oldest line that stays beside the notice
    for (std::size_t i = lines.size(); i > 0; --i) {
        auto& l = lines[i - 1];
        if (l.size() >= kMaxConsoleLine) l.resize(kMaxConsoleLine - 1);
        // With the quotes and the comma between the lines.
        total += jsonTextBytes(l) + 3;
        // The total only grows, so first stops moving once the room is used up.
        if (total <= room) first = i - 1;
        // A total between room and maxBytes does not end the loop, because the whole history may
        // still fit without a notice.
        if (total > maxBytes) break;
    }
    // Reached with every line counted, so the lines go back complete, apart from overlong ones cut
    // above.
    if (total <= maxBytes) return lines;
    std::vector<std::string> out;
    out.reserve(lines.size() - first + 1);
    out.push_back(fmt::format("[KorvDaemon] {} ältere Console-Zeilen ausgelassen (Antwort auf {} KiB begrenzt)", first,
                              maxBytes / 1024));
    std::move(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), std::back_inserter(out));
    return out;
}

void SetEngineRetryForTesting(EngineRetry r) {
    std::lock_guard lk(retry_mu);
    retry = r;
}
EngineRetry engineRetry() {
    std::lock_guard lk(retry_mu);
    return retry;
}

// Asks the engine until it gives a clear answer: running, ended with its exit code, or gone. An
// empty Rejoin comes back when there is no engine or id, the server's context ends or the server
// has another container. The pause belongs to the caller, so its back-off carries over to the next
// outage unless the caller resets it.
Rejoin awaitContainer(Server& s, const std::string& cid, RetryPause& pause, std::string_view who) {
    const Context sctx = s.Ctx();
    auto engine = s.HasRuntime() ? s.services().engine : nullptr;
    if (!engine || cid.empty()) return {};
    bool told = false;
    for (;;) {
        if (!sctx.sleep_for(pause.Next())) return {};
        if (s.ContainerID() != cid) return {};
        // Each inspection has its own time limit, so an engine that hangs does not hold the loop.
        const Context attempt = sctx.with_timeout(pause.Attempt());
        auto info = docker::InspectContainer(attempt, *engine, cid);
        attempt.cancel();
        // Checked again after the inspection: a new start may have stored another id meanwhile,
        // and the answer would then concern an old container.
        if (sctx.done() || s.ContainerID() != cid) return {};
        if (info) {
            if (told) log::linef("✅ [Server {}] {}: Docker antwortet wieder", s.ID(), who);
            if (info->Running) return {Rejoin::running};
            return {Rejoin::ended, info->ExitCode};
        }
        // Only not_found is final; other errors are tried again without a limit on the number of
        // attempts.
        if (info.error().is(Errc::not_found)) return {Rejoin::gone};
        // Once per outage: the follower goes on trying.
        if (!told)
            log::linef("⚠️  [Server {}] {}: Docker antwortet nicht ({}) – neuer Versuch mit Back-off", s.ID(), who,
                       info.error());
        told = true;
    }
}

void SetHeartbeatTimingsForTesting(HeartbeatTimings t) {
    std::lock_guard lk(timings_mu);
    timings = t;
}
HeartbeatTimings heartbeatTimings() {
    std::lock_guard lk(timings_mu);
    return timings;
}

// Reads one console connection after the other until the container ends, the server's context ends
// or another console takes over. Each line goes through sanitizing, the gate and the history
// before it is compared with the ready texts.
void Server::streamConsoleOutput(std::shared_ptr<docker::ConsoleStream> stream, std::vector<std::string> readyTexts) {
    const std::string sid = id;
    log::linef("📺 [Server {}] Console-Stream gestartet (TTY-Modus, done_string: {})", sid,
               quote(readyTexts.empty() ? std::string() : readyTexts.front()));
    ReadyCondition cond;
    cond.texts = std::move(readyTexts);
    if (!stream || !stream->Reader) {
        log::linef("📴 [Server {}] Console-Stream beendet", sid);
        return;
    }
    ConsoleGate gate(*consoleThrottle);
    HeldLineLog heldLog(sid);
    auto onLine = [&](const std::string& raw, bool cut) {
        if (raw.empty()) return;
        if (cut) log::linef("⚠️  [Server {}] Console-Zeile über 64 KiB gekürzt", sid);
        // Game output may hold any bytes; the bus and the dashboard carry UTF-8 text.
        std::string line = sanitize_utf8(raw);
        if (auto v = gate.Check(line); v.pass) {
            (void)emitter->Publish(events::TopicConsoleOutput, line);
            consoleBuffer->Push(line);
            heldLog.Tick();
        } else {
            // A held line still goes into the history.
            consoleBuffer->Push(line);
            heldLog.Held(v.reason);
            // The notice goes out in place of the first line held in a window; it is published but
            // not put into the history.
            if (!v.notice.empty()) (void)emitter->Publish(events::TopicConsoleOutput, std::string(v.notice));
        }
        // The raw line is compared, as the game wrote it. MarkRunningIfStarting stands last
        // because it changes the state; only the call that succeeds starts the statistics reader.
        if (!cond.texts.empty() && cond.matches(raw) && MarkRunningIfStarting()) {
            log::linef("✅ [Server {}] done_string gefunden → State: running ({})", sid, quote(cond.texts.front()));
            // The start stores the container id right after the engine start;
            // a done text can be quicker than that.
            std::string cid = ContainerID();
            // Waits at most 100 times 20 ms, about two seconds, and reads no further console
            // output meanwhile.
            for (int i = 0; cid.empty() && i < 100 && ctx.sleep_for(std::chrono::milliseconds(20)); ++i)
                cid = ContainerID();
            Go([this, cid] { streamDockerStats(cid); });
        }
    };
    // The start and the re-attach store the container id before they attach.
    const std::string cid = ContainerID();
    auto engine = hasRuntime ? rt->engine : nullptr;
    ConsoleLineSplitter splitter;
    std::vector<char> buf(kMaxConsoleLine);  // one buffer per reader, allocated once
    RetryPause pause;
    for (;;) {
        bool carried = false;
        for (;;) {
            auto n = stream->Reader->Read(buf);
            if (!n) {
                if (!ctx.done()) log::linef("📴 [Server {}] Console-Scanner-Fehler: {}", sid, n.error());
                break;
            }
            // Zero bytes mean the end of the stream; unlike an error, this is not logged here.
            if (*n == 0) break;
            carried = true;
            splitter.Feed(std::string_view(buf.data(), *n), onLine);
        }
        // Hands over a last line without a line end, so it does not run into the first output of
        // the next connection.
        splitter.Finish(onLine);
        // Reset only when bytes arrived; an attach that succeeds but delivers nothing keeps its
        // back-off.
        if (carried) pause.Reset();
        // Closed by a stop, the exit watch or a new start: this reader is done.
        if (ctx.done() || !engine || run.Console() != stream) break;
        // Otherwise the container ended, or the engine's connection broke
        // while it runs: then the console is attached again, input included.
        log::linef("📴 [Server {}] Console-Verbindung zu Ende – prüfe, ob Container {} noch läuft", sid, short_id(cid));
        std::shared_ptr<docker::ConsoleStream> next;
        while (!next) {
            if (awaitContainer(*this, cid, pause, "Console").kind != Rejoin::running) break;
            auto cs = docker::AttachConsoleWithin(ctx, *engine, cid, pause.Attempt());
            if (!cs) {
                log::linef("⚠️  [Server {}] Reattach Console-Attach fehlgeschlagen: {}", sid, cs.error());
                // Back to awaitContainer, which pauses and asks again whether the container still
                // runs.
                continue;
            }
            next = std::make_shared<docker::ConsoleStream>(std::move(*cs));
        }
        if (!next) break;
        // Replaces the console only while the old stream is still the registered one, so a console
        // set by a new start is not overwritten.
        if (!run.ReplaceConsoleIf(stream, next)) {
            // A stop or a new start took the console meanwhile.
            next->Close();
            break;
        }
        stream->Close();
        stream = std::move(next);
        log::linef("✅ [Server {}] Console reattached", sid);
    }
    heldLog.Finish();
    log::linef("📴 [Server {}] Console-Stream beendet", sid);
}

// Reads statistics for one container until it ends, gets replaced or the server ends. Each sample
// updates the server's own values, is published and, where there is a heartbeater, is stored as a
// heartbeat.
void Server::streamDockerStats(std::string cid) {
    const std::string sid = id;
    log::linef("📊 [Server {}] Stats-Stream gestartet", sid);
    auto engine = hasRuntime ? rt->engine : nullptr;
    if (!engine) {
        log::linef("📉 [Server {}] Stats-Stream beendet: {}", sid, "docker client not initialized");
        return;
    }
    // One statistics reader per container, however many paths start one.
    if (!cid.empty() && !run.BeginFollow(ContainerRun::Follower::stats, cid)) {
        log::linef("ℹ️  [Server {}] Stats-Stream läuft bereits für Container {}", sid, short_id(cid));
        return;
    }
    // Set up only after BeginFollow succeeded, so a second reader that was turned away does not
    // release the claim of the first.
    OnExit endFollow{[&] {
        if (!cid.empty()) run.EndFollow(ContainerRun::Follower::stats, cid);
    }};
    auto hb = rt->store.heartbeater;
    RetryPause pause;
    for (;;) {
        bool sampled = false;
        auto st = docker::StreamStats(
            ctx, *engine, cid, sid,
            [&](const docker::StatsSample& s) {
                sampled = true;
                UpdateResourceStats(static_cast<std::int64_t>(s.MemUsage), static_cast<std::int64_t>(s.MemLimit),
                                    s.CPUPercent);
                (void)emitter->Publish(events::TopicStats, json{{"server_id", sid},
                                                                {"cpu_absolute", s.CPUPercent},
                                                                {"memory_bytes", s.MemUsage},
                                                                {"memory_limit", s.MemLimit},
                                                                {"network_rx", s.NetRx},
                                                                {"network_tx", s.NetTx}});
                // The heartbeat takes memory in MiB: 536870912 bytes become 512.
                if (hb)
                    (void)hb->UpdateServerHeartbeat(sid, s.CPUPercent,
                                                    static_cast<std::int64_t>(s.MemUsage / 1048576));
            },
            pause.Attempt());
        if (!st) log::linef("📉 [Server {}] Stats-Stream beendet: {}", sid, st.error());
        // Without a container id there is nothing awaitContainer could ask about, so the first
        // stream is also the last.
        if (ctx.done() || cid.empty()) return;
        if (sampled) pause.Reset();
        // The stream ends with its container, and also when the engine's
        // connection broke while the container runs: then it is opened again.
        if (awaitContainer(*this, cid, pause, "Stats").kind != Rejoin::running) return;
        log::linef("🔄 [Server {}] Stats-Stream wird neu verbunden (Container {})", sid, short_id(cid));
    }
}

// Works in two phases: it polls while the server is starting, then sends one heartbeat per
// interval while it is running. A state other than these two ends the loop, and it does not start
// itself again.
void Server::heartbeatLoop() {
    const std::string sid = id;
    const auto t = heartbeatTimings();
    log::linef("💓 [Server {}] Heartbeat-Loop wartet auf State=running...", sid);
    for (;;) {
        auto st = State();
        if (st == StateRunning) break;
        if (st != StateStarting) {
            log::linef("💔 [Server {}] Heartbeat-Loop cancelled (State: {})", sid, st);
            return;
        }
        if (!ctx.sleep_for(t.startingPoll)) {
            log::linef("💔 [Server {}] Heartbeat-Loop beendet", sid);
            return;
        }
    }
    log::linef("💓 [Server {}] Heartbeat-Loop gestartet (30s interval)", sid);
    // The first heartbeat comes one full interval after the server was seen running.
    auto next = std::chrono::steady_clock::now() + t.interval;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (!ctx.sleep_for(next > now ? next - now : std::chrono::nanoseconds(0))) {
            log::linef("💔 [Server {}] Heartbeat-Loop beendet", sid);
            return;
        }
        // Counts on from the planned time and not from now, so slow updates do not shift the
        // rhythm: with 30 s the times stay 30, 60 and 90 even if one update takes 2 s. If the loop
        // is late, the next sleep is zero.
        next += t.interval;
        // The state is read after the sleep, so a server stopped during the wait gets no further
        // heartbeat.
        if (State() != StateRunning) {
            log::linef("💔 [Server {}] Nicht mehr running - Heartbeat-Loop beendet", sid);
            return;
        }
        if (!hasRuntime || !rt->store.owner) continue;
        if (auto hb = rt->store.heartbeater) {
            // Sends zeros as a plain sign of life; the measured values come from
            // streamDockerStats.
            if (auto r = hb->UpdateServerHeartbeat(sid, 0, 0); r)
                log::linef("💚 [Server {}] Heartbeat gesendet", sid);
            else
                log::linef("⚠️  [Server {}] Heartbeat-Update fehlgeschlagen: {}", sid, r.error());
        } else {
            log::linef("⚠️  [Server {}] Database Type-Assertion fehlgeschlagen", sid);
        }
    }
}

// The id is read at the call and carried by value. If a reader for that container already runs,
// BeginFollow turns the new one away.
void Server::FollowStats() {
    Go([this, cid = ContainerID()] { streamDockerStats(cid); });
}

// Failure to attach the console is only logged; history search, statistics, exit watch and
// heartbeat start regardless.
void Server::ReattachRunningContainer() {
    std::string sid, cid;
    {
        // The lock covers only the two copies and is released before the engine is called.
        std::shared_lock lk(mu);
        sid = id;
        cid = run.ID();
    }
    if (cid.empty()) {
        log::linef("⚠️  [Server {}] ReattachRunningContainer: Kein Container-ID gesetzt", sid);
        return;
    }
    log::linef("🔄 [Server {}] Reattach: Console + Stats + ExitWatcher für Container {}", sid, short_id(cid));
    auto engine = hasRuntime ? rt->engine : nullptr;
    // An attached console already has its reader, so only this step is skipped.
    if (hasRuntime && run.Console()) {
        log::linef("↩️  [Server {}] Console bereits angehängt – Reattach übersprungen", sid);
    } else if (!engine) {
        log::linef("⚠️  [Server {}] Reattach Console-Attach fehlgeschlagen: {}", sid, "docker client not initialized");
    } else if (auto cs = docker::AttachConsole(ctx, *engine, cid); !cs) {
        log::linef("⚠️  [Server {}] Reattach Console-Attach fehlgeschlagen: {}", sid, cs.error());
    } else {
        auto stream = std::make_shared<docker::ConsoleStream>(std::move(*cs));
        // Stored before the reader starts, because streamConsoleOutput compares run.Console() with
        // its own stream and would not reconnect if they differed.
        run.SetConsole(stream);
        // Without ready texts this reader never marks the server running.
        Go([this, stream] { streamConsoleOutput(stream, {}); });
        log::linef("✅ [Server {}] Console reattached", sid);
    }
    // What the game printed before: its console history.
    Go([this, cid] { findReadyInLog(*this, cid, {}, true); });
    Go([this, cid] { streamDockerStats(cid); });
    Go([this, cid] { watchContainerExit(cid); });
    // Safe to start while the server is still starting, since the loop first waits for the running
    // state.
    Go([this] { heartbeatLoop(); });
    log::linef("✅ [Server {}] Reattach komplett (Console + Stats + ExitWatcher + Heartbeat)", sid);
}

}  // namespace korvane::gameserver
