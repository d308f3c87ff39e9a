#pragma once
// The in-memory object of one game server: identity, state, start settings,
// its own event bus, console history and throttle, the power lock that lets
// one start or stop run at a time, and its container run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "events/bus.hpp"
#include "events/sender.hpp"
#include "gameserver/container_run.hpp"

namespace korvane::pkgspec {
struct Paket;
}
namespace korvane::gameserver::docker {
class ConsoleStream;
}

namespace korvane::gameserver {

struct Runtime;
struct ServerSpec;
struct ReadyCondition;

// State text of a server. No transition table: SetState stores any text.
using ServerState = std::string;
inline constexpr std::string_view StateOffline = "offline";
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateStopping = "stopping";
inline constexpr std::string_view StateCrashed = "crashed";

// Stop and readiness settings of a game ("runtime" in a game's data).
struct GameDataRuntime {
    std::string StopMode;     // "sigterm", "sigkill" or "console_command"
    std::string StopCommand;  // console command of "console_command"
    int StopTimeoutSec = 0;   // 0: the stop's default
    std::string QueryType;
    std::string DoneString;   // console text that turns a starting server "running"
};

// Owner of a server's files; only the user name is known here.
struct SystemUser {
    std::string Username;
    std::uint32_t UID = 0;
    std::uint32_t GID = 0;
};

// "%d Sekunden" below a minute, "%d Minuten" below an hour, else "%.1f Stunden".
std::string dauerText(std::chrono::nanoseconds d);

// One start or stop at a time. A second operation is refused at once, never
// queued; the lock is a flag, so a long start blocks no other task.
class PowerLocker {
public:
    using Clock = std::chrono::steady_clock;
    // Error "%s laeuft bereits seit %s" while another operation holds it.
    Status Acquire(std::string_view operation);
    // The same, but while the holder is the operation `after` (a start that
    // was told to end), waits for it up to limit or until ctx ends.
    Status AcquireAfter(std::string_view operation, std::string_view after, const Context& ctx,
                        std::chrono::nanoseconds limit);
    void Release();
    bool Held() const;

private:
    Status refusal() const;  // with mu held
    mutable std::mutex mu;  // guards held, vorgang and seit
    std::condition_variable_any released;
    bool held = false;
    std::string vorgang;
    Clock::time_point seit{};
};

// Console history: the newest lines, oldest first.
class ConsoleRingBuffer {
public:
    explicit ConsoleRingBuffer(std::size_t max = 500) : max(max) {}
    void Push(std::string line);
    // Lines older than those held (a re-adopted game's log) put before
    // them, within the bound; where the newest of them are the first held
    // (read twice), those are not put in again.
    void Prepend(std::vector<std::string> older);
    // A copy: later pushes do not change it.
    std::vector<std::string> GetAll() const;
    std::size_t Len() const;
    void Clear();

private:
    mutable std::shared_mutex mu;
    std::deque<std::string> lines;
    std::size_t max;
};

// Bounds the console lines that reach the bus: maxLines per window; the window
// opens with the first line after a quiet spell.
class ConsoleThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunc = std::function<Clock::time_point()>;
    explicit ConsoleThrottle(int maxLines = 200, std::chrono::nanoseconds window = std::chrono::milliseconds(100),
                             NowFunc now = {});
    // Whether the next line may be published.
    bool Allow();
    // Whether this window's warning was already given; marks it given.
    bool Warned();

private:
    std::mutex mu;
    int maxLines;
    std::chrono::nanoseconds window;
    int count = 0;
    Clock::time_point windowEnd{};
    bool warned = false;
    NowFunc now;
};

// Cancel functions run when the server is destroyed.
class WebsocketBag {
public:
    void CancelAll();

private:
    std::mutex mu;
    std::map<std::string, std::function<void()>> conns;
};

// Intervals a server uses; the defaults are the daemon's, tests pass short ones.
struct ServerOptions {
    std::size_t historyLines = 500;
    int throttleLines = 200;
    std::chrono::nanoseconds throttleWindow = std::chrono::milliseconds(100);
    // Delay after which a start without done text counts as running.
    std::chrono::nanoseconds readyFallback = std::chrono::seconds(3);
    // Time limit of the automatic update before a start.
    std::chrono::nanoseconds autoUpdateTimeout = std::chrono::hours(1);
};

class Server {
public:
    // A new server in state "offline", over no services; not registered
    // anywhere. Manager::NewServer makes one over the manager's services.
    static std::shared_ptr<Server> NewServer(std::string id, std::string name, std::string gameType,
                                             ServerOptions opts = {});
    // rt may be null: the server then runs over no services (an empty set).
    Server(std::string id, std::string name, std::string gameType, std::shared_ptr<const gameserver::Runtime> rt,
           ServerOptions opts);
    // Cancels the server's context and joins its tasks (see Go).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // --- power operations ---
    // Each passes ctx to every engine call, so cancelling it ends a long
    // image pull or stop wait.
    // Power lock "Start", the disk limit Configure left, automatic update,
    // container start. Refused while the daemon shuts down or a tree
    // removal of the server runs.
    Status Start(const Context& ctx);
    // Power lock "Stop", container stop. Refused while a tree removal of
    // the server runs.
    Status Stop(const Context& ctx);
    // Stop, then Start; a failing stop does not start.
    Status Restart(const Context& ctx);
    // Cancels the context of a start under way and of a pending one (the
    // first step of a stop and of the shutdown).
    void CancelStart();
    // A start that the start command accepted and that has not yet made its
    // container (it may wait for the engine): at most one per server, so
    // what waits is bounded by the servers. Its context ends with
    // CancelStart (a stop, a restart, the shutdown), which also ends the
    // claim, so that a start accepted after that stop is a new one.
    struct StartClaim {
        Context ctx;
        std::uint64_t serial = 0;
    };
    // Nothing while a start of the server is pending already.
    std::optional<StartClaim> ClaimStart();
    // The claim of that serial ends (its start made the container, or will not).
    void EndStartClaim(std::uint64_t serial);
    // "server is not running" in every state but "running".
    Status SendCommand(std::string_view command);

    // --- state ---
    // "offline" and "crashed": a server in them will not become ready.
    static bool isDownState(std::string_view s) { return s == StateOffline || s == StateCrashed; }
    // Stores and, on an actual change, logs and publishes on "status".
    void SetState(std::string_view state);
    ServerState State() const;
    // "starting" -> "running" as one step (readiness from the done text or the
    // agent); true when it changed the state, so the caller starts the
    // statistics reader exactly once.
    bool MarkRunningIfStarting();
    // Whether the present run's game met its readiness condition (its
    // console is read from then on), whatever state a stop moved it to since.
    bool GameReady() const;
    // Whether the present run names a readiness condition: without one,
    // when its game reads its console cannot be known.
    bool ReadyNamed() const;
    // Success once the server is "running". Subscribes before it looks at the
    // state, so a change in between is not missed. No time-out of its own.
    Status WaitForReady(const Context& ctx);
    // Runs the bag's cancel functions, cancels the context, closes bus and sinks.
    void Destroy();
    // "Server[%s:%s:%s]" with id, name and state.
    std::string String() const;

    // --- getters (the settings are read through Setup()) ---
    std::string ID() const;
    std::string Name() const;
    std::string GameType() const;
    std::string ContainerID() const { return run.ID(); }
    ResourceFigures ResourceStats() const { return run.Stats(); }
    std::chrono::system_clock::time_point LastCrashAt() const;
    // The runtime's services (the given ones, else an empty set).
    const gameserver::Runtime& services() const { return *rt; }
    // False for a server made over no services (NewServer).
    bool HasRuntime() const { return hasRuntime; }

    // --- settings ---
    // The settings as one immutable value, read under the lock once; a
    // restart or an update of the settings replaces it whole.
    std::shared_ptr<const ServerSpec> Setup() const;
    // Replaces the settings whole (re-attach, tests); the id stays the server's.
    void SetSetup(ServerSpec vorgabe);
    // A new settings value of the present one with every field vorgabe
    // carries replaced, in one step.
    void Apply(const ServerSpec& vorgabe);
    // Apply with, where the runtime can update games, the auto-update
    // settings; log lines name command. Limits given leave the disk limit
    // to the next Start, which sets it before anything else.
    void Configure(const ServerSpec& vorgabe, std::string_view command);

    // --- live state the server learns at run time ---
    void SetContainerID(std::string v) { run.SetID(std::move(v)); }
    void UpdateResourceStats(std::int64_t memUsage, std::int64_t memLimit, double cpuPercent) {
        run.UpdateStats(memUsage, memLimit, cpuPercent);
    }
    void SetLastCrashAt(std::chrono::system_clock::time_point t);

    // --- console of the container (null: none attached) ---
    std::shared_ptr<docker::ConsoleStream> Console() const { return run.Console(); }
    // Replaces the attached stream without closing the earlier one.
    void SetConsole(std::shared_ptr<docker::ConsoleStream> stream) { run.SetConsole(std::move(stream)); }
    // Closes the attached stream and drops it.
    void CloseConsole() { run.CloseConsole(); }

    // --- companions ---
    events::Bus& Emitter() { return *emitter; }
    ConsoleRingBuffer& ConsoleBuffer() { return *consoleBuffer; }
    ConsoleThrottle& Throttle() { return *consoleThrottle; }
    // The server's own context: ends with Destroy.
    Context Ctx() const { return ctx; }
    const ServerOptions& Options() const { return opts; }

    // Runs fn as a task of this server, on a thread the server owns and joins
    // at destruction. A task must not hold a shared_ptr to its own server
    // (it would then destroy it from inside); it captures `this`.
    Status Go(std::function<void()> fn) { return run.Go(std::move(fn)); }

    // Attaches to an already running container and starts its tasks
    // (defined in console.cpp).
    void ReattachRunningContainer();
    // Follows a container that a start of the last run made (created: it is
    // started now) as a start under way: state "starting", the console with
    // the done text, the readiness fallback, the agent and the exit watch.
    // A container that will not start is removed, the state "offline".
    Status AdoptStart(const std::string& containerID, bool created);
    // Follows the present container's statistics (a task); for the
    // readiness the agent reports.
    void FollowStats();
    // Takes up a running container that the daemon found without following
    // it (its predecessor started it), as one compare-and-set: only while
    // the server is down ("offline" or "crashed"), holds no container and
    // no start or stop runs. Then "running" and re-attached (console,
    // statistics, exit watch). True when it did.
    bool AttachFound(const std::string& containerID);
    // The container cid of a server that was up ended (or went) while no
    // exit watch saw it: as one compare-and-set from the state it was in
    // (`from`) to "crashed", or "offline" for a clean end; the console and
    // the agent channel closed. True when it did: the caller tells it.
    bool EndUnwatched(std::string_view from, const std::string& cid, bool clean);
    // Whether a start or stop holds the power lock.
    bool PowerBusy() const { return powerLocker.Held(); }

private:
    // Tests drive single lifecycle steps.
    friend struct ServerTestAccess;

    // Runs f when the scope ends (a lock released, a context cancelled).
    template <class F>
    struct OnExit {
        F f;
        ~OnExit() { f(); }
    };

    // --- container lifecycle ---
    // What a start calls on the server is defined in start.cpp (Configure,
    // Start, CancelStart, WaitForReady, the automatic update, startContainer
    // and readyFallback); stopContainer and watchContainerExit in stop.cpp;
    // streamConsoleOutput, streamDockerStats and heartbeatLoop in console.cpp.
    // The tasks among them run through Go.
    // The second half of Start, with the power lock held.
    Status startContainer(const Context& ctx);
    // The body of Stop, with the power lock held.
    Status stopContainer(const Context& ctx);
    // Writes a stop's console command to the container's console, within
    // `within`: a console whose write fails (its engine connection broke)
    // is waited for until its reader attached it again, or attached anew
    // here once the engine answers. False when no console took it in time.
    // Waits until the present run's game met its readiness condition (true),
    // its container cid went or until passed.
    bool awaitGameReady(const Context& ctx, const std::string& containerID,
                        std::chrono::steady_clock::time_point until);
    bool sendStopCommand(const Context& ctx, const std::string& containerID, const std::string& command,
                         std::chrono::nanoseconds within);
    // Waits for one container to end and decides what the end means (task).
    void watchContainerExit(std::string containerID);
    // Reads console lines into bus and history until the stream ends (task).
    // A line holding one of readyTexts turns a starting server "running".
    void streamConsoleOutput(std::shared_ptr<docker::ConsoleStream> stream, std::vector<std::string> readyTexts);
    // Follows the container's statistics until the stream ends (task).
    void streamDockerStats(std::string containerID);
    // Store heartbeat every 30 s while running (task).
    void heartbeatLoop();
    // The SteamCMD update before a start; never fails the start.
    void runAutoUpdate(const Context& ctx);

    // The part of SetState after the store: log, publish, crash warning,
    // container id cleared for a down state.
    void announceState(const std::string& old, std::string_view st);
    // Apply; the automatic update's settings only with autoUpdate.
    void merge(const ServerSpec& vorgabe, bool autoUpdate);
    // Sets st only while the state is `from` and the container is `cid`
    // (one step under both locks: the server's, then the run's id lock);
    // true when it did.
    bool transitionIf(std::string_view from, const std::string& cid, std::string_view st);
    // A start that names no readiness counts as running after a short
    // delay; one whose condition has a bound of its own, after that bound
    // (why: its log line).
    void readyFallback(std::string containerID, std::chrono::nanoseconds after, std::string why);
    // The follow-up tasks of a started or adopted container: the readiness
    // timer the condition asks for, the agent listener (run folder given)
    // and the exit watch.
    Status followRun(const std::string& containerID, const ReadyCondition& cond,
                     const std::filesystem::path& laufOrdner);

    const ServerOptions opts;
    const bool hasRuntime;
    const std::shared_ptr<const gameserver::Runtime> rt;
    mutable std::shared_mutex mu;  // guards every changeable field below but run
    std::string id;
    std::string name;
    Context ctx;  // cancelled by Destroy (ctxCancel)
    std::shared_ptr<events::Bus> emitter;
    std::map<events::SinkName, std::shared_ptr<events::SinkPool>> sinks;
    std::shared_ptr<ConsoleRingBuffer> consoleBuffer;
    ServerState state;
    bool gameReady = false;  // of the present run; cleared when a run begins "starting"
    bool readyNamed = false;  // the present run names a readiness condition (else only a timer decides)
    std::string gameType;
    std::shared_ptr<const ServerSpec> setup;  // never null; replaced whole, never changed
    PowerLocker powerLocker;
    // The disk limit the next start sets: the last limits Configure got,
    // and the command they came with (its log lines).
    struct DiskStep {
        std::int64_t diskGB = 0;
        std::string command;
    };
    std::mutex startOpMu;  // guards startOp, startClaim, claimSerial and diskStep
    std::optional<Context> startOp;  // the context of the start under way
    std::optional<StartClaim> startClaim;
    std::uint64_t claimSerial = 0;
    std::optional<DiskStep> diskStep;
    std::shared_ptr<ConsoleThrottle> consoleThrottle;
    std::chrono::system_clock::time_point lastCrashAt{};
    std::shared_ptr<WebsocketBag> wsBag;
    // Last member: its tasks are joined (in ~Server) before the rest goes.
    ContainerRun run;
};

// True for "1", "on", "yes", "true" (trimmed, any case).
bool istWindowsInstall(std::string_view v);
// True for "windows", "win32", "win64", "proton" (trimmed, any case).
bool IsWindows(std::string_view platform);

// A server id may become a folder name and part of a container name: a plain
// name that is none of the daemon's own folder names. Error text when not.
Status CheckServerID(std::string_view id);

}  // namespace korvane::gameserver
