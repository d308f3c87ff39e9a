#pragma once
// What one server's container run holds beside the server's state: the
// container id, the attached console stream, the last resource figures and
// the tasks that follow the container (console reader, statistics, exit
// watch, agent, heartbeat). The Server owns one and drives it; nothing else
// keeps a copy of these.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/error.hpp"

namespace korvane::gameserver::docker {
class ConsoleStream;
}

namespace korvane::gameserver {

// Last resource figures as the heartbeat reports them.
struct ResourceFigures {
    std::int64_t MemoryMiB = 0;       // whole MiB, rounded down
    std::int64_t MemoryLimitMiB = 0;  // whole MiB, rounded down
    double CPUPercent = 0;
};

class ContainerRun {
public:
    explicit ContainerRun(std::string serverID) : serverID(std::move(serverID)) {}
    // Joins the tasks; the caller has ended their context first.
    ~ContainerRun() { JoinAll(); }
    ContainerRun(const ContainerRun&) = delete;
    ContainerRun& operator=(const ContainerRun&) = delete;

    // --- container id (empty: no container) ---
    // The lock that guards the id; the server takes it after its own to
    // compare state and container in one step.
    std::mutex& idLock() const { return idMu; }
    // With idLock() held.
    const std::string& idLocked() const { return containerID; }
    void setIDLocked(std::string v) { containerID = std::move(v); }
    std::string ID() const;
    void SetID(std::string v);
    // Clears the id only while it is still `cid` (a later start keeps its own).
    void ClearIDIf(const std::string& cid);

    // --- console stream (null: none attached) ---
    // Replaces the stream without closing the earlier one.
    void SetConsole(std::shared_ptr<docker::ConsoleStream> stream);
    std::shared_ptr<docker::ConsoleStream> Console() const;
    // Closes the attached stream and drops it (logged also when none was).
    void CloseConsole();
    // Puts stream in the place of `old` only while `old` is still the
    // attached one (a stop or a new start may have taken it away); true when
    // it did. The earlier stream is not closed here.
    bool ReplaceConsoleIf(const std::shared_ptr<docker::ConsoleStream>& old,
                          std::shared_ptr<docker::ConsoleStream> stream);

    // --- followers: at most one of each kind per container ---
    enum class Follower { exitWatch, stats };
    // True when the caller becomes the container's follower of that kind;
    // false while another one follows it.
    bool BeginFollow(Follower kind, const std::string& cid);
    void EndFollow(Follower kind, const std::string& cid);

    // --- statistics ---
    void UpdateStats(std::int64_t memUsage, std::int64_t memLimit, double cpuPercent);
    ResourceFigures Stats() const;

    // --- tasks ---
    // Runs fn on a thread the run owns; a task that throws ends alone, logged.
    // Fails (logged) when the host gives no thread even after a few tries.
    Status Go(std::function<void()> fn);
    // Joins every task, also those started by a task while joining.
    void JoinAll();

private:
    const std::string serverID;  // for the log lines of a failed task
    mutable std::mutex idMu;     // guards containerID
    std::string containerID;
    mutable std::mutex consoleMu;  // guards console
    std::shared_ptr<docker::ConsoleStream> console;
    std::mutex followMu;  // guards followers
    std::set<std::pair<Follower, std::string>> followers;
    mutable std::mutex statsMu;  // guards the three figures
    double lastCPUPercent = 0;
    std::int64_t lastMemUsage = 0;
    std::int64_t lastMemLimit = 0;

    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex tasksMu;  // guards tasks
    std::list<Task> tasks;
};

}  // namespace korvane::gameserver
