#pragma once
// The bound on each kind of background work that a command starts: a few
// tasks of the kind run at once and the rest wait in arrival order. What may
// wait is sized to the host: each key (the server the work is for, or the
// command itself when it names none) has a waiting place of its own and
// beyond those the keys share a fixed number, so that a burst over many
// servers is taken whole while a flood for one server is refused at once
// (its one reply). Neither threads nor the memory each task holds grow with
// what the dashboard sends for one server; a kind whose waiting tasks hold
// their payload is bounded by a share of the host's memory as well.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"

namespace korvane::websocket {

// A kind of background work and its bound.
struct BackgroundKind {
    const char* label;        // plural, for log lines and the refusal ("HTTP-Transfers")
    std::size_t running;      // at most this many run at once
    std::size_t waiting;      // this many more wait, shared by all keys
    std::size_t perKey = 1;   // and each key's own waiting places beyond those (none for the empty key)
    // Waiting tasks together hold at most the host's memory divided by this
    // (0: they hold next to nothing); one always may wait.
    std::size_t memoryDivisor = 0;
    // When set, this many run at once per core of the host (at least running).
    std::size_t runningPerCore = 0;
};

// The host's physical memory divided by divisor, in bytes (0 for divisor 0).
std::size_t hostMemoryShare(std::size_t divisor);
// How many tasks of the kind run at once on this host.
std::size_t runningOf(const BackgroundKind& k);

// The kinds and their numbers, one place for all of them.
namespace background {
// Every kind below but the daemon update gives each key one waiting place
// of its own: a nightly backup of every server, or a migration of many, is
// taken whole.
// gameserver.backup and gameserver.restore: a tar child each, bound by disk and one core.
inline constexpr BackgroundKind kBackups{"Backups/Restores", 2, 8};
// gameserver.migrate.backup and gameserver.migrate.restore: likewise.
inline constexpr BackgroundKind kMigrationArchives{"Migrations-Archive", 2, 8};
// gameserver.migrate.download: each running one holds its reply frame (the
// archive's Base64 form, up to 63 MiB); a waiting one holds nothing yet.
// Keyed by the server the archive lies under, else by the command.
inline constexpr BackgroundKind kFrameDownloads{"Migrations-Downloads", 2, 8};
// gameserver.migrate.upload: a waiting one already holds its Base64 text (up
// to one 64 MiB message), so what waits is bounded by memory too: an eighth
// of the host's. Keyed like the downloads, by the target.
inline constexpr BackgroundKind kFrameUploads{"Migrations-Uploads", 2, 8, 1, 8};
// gameserver.migrate.upload_http and download_http: streamed with a fixed
// buffer each; bound by the network, the disk and the dashboard's patience.
// Keyed by the server the local archive lies under, else by the command.
inline constexpr BackgroundKind kHTTPTransfers{"HTTP-Transfers", 4, 16};
// gameserver.files.delete of a folder, gameserver.files.rmdir,
// gameserver.uninstall and virtual.delete: a walk over a tree whose size the
// tenant picks, bound by the disk; a waiting one holds only its request.
inline constexpr BackgroundKind kTreeRemovals{"Verzeichnis-Löschungen", 2, 16};
// The plain actions "start", "stop" and "restart": an image pull or the stop
// wait of a game that ignores its signal; each holds little but a thread.
inline constexpr BackgroundKind kServerActions{"Server-Aktionen", 4, 16};
// gameserver.apply_config: reads, rewrites and writes back files of up to
// 10 MiB (each writer's text bounded too); a waiting one holds its request.
// One at a time, in arrival order, as on the loop before: two applies to the
// same files never interleave their read and write-back. Each server may
// have one waiting beside the shared places, so an apply to every server of
// the host is taken.
inline constexpr BackgroundKind kConfigApplies{"Config-Patches", 1, 8};
// gameserver.start: the part that works the engine (disk limit, automatic
// update, pull, create, start); the readiness wait runs beside it and holds
// no slot. A server has at most one start pending (its start claim), so what
// waits is bounded by the servers and no start is refused for a count.
// Two per core: the engine's own work on creates and starts (namespaces,
// mounts, its network) is what bounds them, and measured with 40 starts at
// once fewer slots left it idle while more only queued inside it.
inline constexpr BackgroundKind kServerStarts{"Gameserver-Starts", 4, std::numeric_limits<std::size_t>::max(), 1, 0, 2};
// gameserver.install and gameserver.update: a SteamCMD run each, bound by the
// network and the disk; one of each may wait per server beside the shared
// places (a game's patch day updates every server of it).
inline constexpr BackgroundKind kInstalls{"Installationen", 4, 16};
inline constexpr BackgroundKind kGameUpdates{"Spiel-Updates", 4, 16};
// daemon.update: one at a time (updates share the staging file and the
// backup name); the handler starts none while one waits or runs, and the one
// waiting place covers the moment between an update's end and its slot's
// return. Its key is empty: it has no place of its own.
inline constexpr BackgroundKind kDaemonUpdates{"Daemon-Updates", 1, 1};
// gameserver.files.list: reads and stats a folder whose size the tenant picks
// and holds its whole frame, bound by the disk and by memory.
inline constexpr BackgroundKind kListings{"Verzeichnis-Listings", 2, 16};
}  // namespace background

// The queue and count of one kind. Thread-safe.
class BackgroundLane {
public:
    // What a task does, and how it reports that it never ran: every task
    // that was accepted reports its outcome, also when the lane gives it up.
    struct Task {
        using Run = std::function<void(const Context&)>;
        using Dropped = std::function<void(const std::string& why)>;
        Task() = default;
        Task(Run r, Dropped d = {}, std::size_t b = 0) : run(std::move(r)), dropped(std::move(d)), bytes(b) {}
        explicit operator bool() const { return static_cast<bool>(run); }
        void operator()(const Context& ctx) const { run(ctx); }
        Run run;
        Dropped dropped;        // may be empty: nothing then but the lane's log line
        std::size_t bytes = 0;  // what it holds while it waits (its payload)
    };
    enum class Admission { run, handed, queued, refused };

    // running at once; waiting shared by all; perKey more for each non-empty
    // key; waiting tasks holding at most memory bytes together (0: no bound).
    BackgroundLane(std::size_t running, std::size_t waiting, std::size_t perKey = 0, std::size_t memory = 0)
        : maxRunning_(running), maxWaiting_(waiting), perKey_(perKey), maxHeld_(memory) {}
    explicit BackgroundLane(const BackgroundKind& k)
        : BackgroundLane(runningOf(k), k.waiting, k.perKey, hostMemoryShare(k.memoryDivisor)) {}
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    // run: a slot is taken and the caller runs task itself (or, when it
    // cannot, gives the slot back with unrun); handed: a runner that waits
    // for work takes it; queued: task waits (moved from either way);
    // refused: task is left to the caller. A task of key (empty: of none)
    // may wait while the key has fewer than perKey waiting, or while fewer
    // than waiting tasks wait beyond their keys' own places; and, with a
    // memory bound, while its bytes fit beside what waits (or none waits).
    Admission admit(const std::string& key, Task& task);
    // Called by a runner whose task has ended: the next waiting task, whose
    // slot it keeps, or nothing (the slot is given back). Without a waiting
    // task the runner waits for one up to linger (or until ctx ends), so
    // that a run of commands does not start a thread each.
    std::optional<Task> next(const Context& ctx = Context::background(),
                             std::chrono::milliseconds linger = std::chrono::milliseconds::zero());
    // Gives back the slot of an admission (run) whose runner could not be
    // made. When no runner is left then, nothing would take the waiting
    // tasks: they are dropped with why.
    void unrun(const std::string& why);
    // Drops every waiting task (shutdown), each reporting why, and closes
    // the lane: later admissions are refused (with why, see closed). Tasks
    // that run go on to their end.
    void drop(const std::string& why);
    // Why the lane was closed, or nothing while it is open.
    std::optional<std::string> closed() const;
    // Opens a lane that drop closed again (a hand-over that did not happen).
    void reopen();

    std::size_t running() const;
    std::size_t waiting() const;
    std::size_t waiting(const std::string& key) const;
    std::size_t held() const;  // bytes the waiting tasks hold
    std::size_t idle() const;  // runners waiting for work
    std::size_t busy() const;  // runners at a task
    std::size_t maxRunning() const { return maxRunning_; }
    std::size_t maxWaiting() const { return maxWaiting_; }
    std::size_t perKey() const { return perKey_; }
    std::size_t maxHeld() const { return maxHeld_; }

private:
    struct Entry {
        std::string key;
        Task task;
        bool counted;  // false: handed to an idle runner, never waiting
    };
    // Takes the front entry out of the counts; the lock is held.
    Task popLocked();
    static void report(std::deque<Entry>& gone, const std::string& why);

    const std::size_t maxRunning_, maxWaiting_, perKey_, maxHeld_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable_any cv_;
    std::size_t running_ = 0;  // runners, busy or waiting for work
    std::size_t idle_ = 0;     // runners waiting for work; the first tasks of queue_ are theirs
    std::deque<Entry> queue_;
    std::size_t waiting_ = 0;  // counted entries of queue_
    std::size_t shared_ = 0;   // of those, the ones beyond their key's own places
    std::size_t held_ = 0;     // bytes the counted entries hold
    std::map<std::string, std::size_t> perKeyWaiting_;  // counted entries by key, none at zero
    std::optional<std::string> closed_;
};

// Holds a task that follows its command's reply until that reply was written
// (or failed to be), so that nothing it sends comes before the reply.
class ReplyGate {
public:
    void open();
    // True once open; false when ctx ends first.
    bool wait(const Context& ctx);

private:
    std::mutex mu_;  // guards open_
    std::condition_variable_any cv_;
    bool open_ = false;
};

}  // namespace korvane::websocket
