#pragma once
// The bound on each kind of background work that a command starts: a few
// tasks of the kind run at once, a few more wait in arrival order, and a
// command beyond that is refused at once (its one reply), so that neither
// threads nor the memory each task holds grow with what the dashboard sends.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.hpp"

namespace korvane::websocket {

// A kind of background work and its bound.
struct BackgroundKind {
    const char* label;     // plural, for log lines and the refusal ("HTTP-Transfers")
    std::size_t running;   // at most this many run at once
    std::size_t waiting;   // at most this many more wait
};

// The kinds and their numbers, one place for all of them.
namespace background {
// gameserver.backup and gameserver.restore: a tar child each, bound by disk and one core.
inline constexpr BackgroundKind kBackups{"Backups/Restores", 2, 8};
// gameserver.migrate.backup and gameserver.migrate.restore: likewise.
inline constexpr BackgroundKind kMigrationArchives{"Migrations-Archive", 2, 8};
// gameserver.migrate.download: each running one holds its reply frame (the
// archive's Base64 form, up to 63 MiB); a waiting one holds nothing yet.
inline constexpr BackgroundKind kFrameDownloads{"Migrations-Downloads", 2, 8};
// gameserver.migrate.upload: a waiting one already holds its Base64 text (up
// to one 64 MiB message), so few may wait.
inline constexpr BackgroundKind kFrameUploads{"Migrations-Uploads", 2, 2};
// gameserver.migrate.upload_http and download_http: streamed with a fixed
// buffer each; bound by the network, the disk and the dashboard's patience.
inline constexpr BackgroundKind kHTTPTransfers{"HTTP-Transfers", 4, 16};
// gameserver.files.delete of a folder, gameserver.files.rmdir,
// gameserver.uninstall and virtual.delete: a walk over a tree whose size the
// tenant picks, bound by the disk; a waiting one holds only its request.
inline constexpr BackgroundKind kTreeRemovals{"Verzeichnis-Löschungen", 2, 16};
// The plain actions "start", "stop" and "restart": an image pull or the stop
// wait of a game that ignores its signal; each holds little but a thread.
inline constexpr BackgroundKind kServerActions{"Server-Aktionen", 4, 16};
}  // namespace background

// The queue and count of one kind. Thread-safe.
class BackgroundLane {
public:
    using Task = std::function<void(const Context&)>;
    enum class Admission { run, queued, refused };

    BackgroundLane(std::size_t running, std::size_t waiting) : maxRunning_(running), maxWaiting_(waiting) {}
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    // run: a slot is taken and the caller runs task itself; queued: task
    // waits (moved from); refused: task is left to the caller.
    Admission admit(Task& task);
    // Called by a runner whose task has ended: the next waiting task, whose
    // slot it keeps, or nothing (the slot is given back).
    std::optional<Task> next();
    // Drops every waiting task (shutdown); later admissions still count.
    void drop();

    std::size_t running() const;
    std::size_t waiting() const;
    std::size_t maxRunning() const { return maxRunning_; }
    std::size_t maxWaiting() const { return maxWaiting_; }

private:
    const std::size_t maxRunning_, maxWaiting_;
    mutable std::mutex mu_;  // guards running_ and queue_
    std::size_t running_ = 0;
    std::deque<Task> queue_;
};

}  // namespace korvane::websocket
