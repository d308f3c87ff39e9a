/*
 * Holds the container id, the console stream, the last resource figures and the follower claims of
 * one server, each behind its own mutex, and runs the threads that follow the container. The
 * methods take one lock at a time and give it back before they log, close a stream or join a
 * thread. The conditional methods compare and change under one lock, so a late follower of an old
 * container cannot undo what a newer start has set. Go puts threads into the task list and reaps
 * finished ones; JoinAll empties the list and belongs at the end, once the tasks have been told to
 * stop.
 */
#include "gameserver/container_run.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "gameserver/docker/console.hpp"

namespace korvane::gameserver {

std::string ContainerRun::ID() const {
    std::lock_guard lk(idMu);
    return containerID;
}

void ContainerRun::SetID(std::string v) {
    std::lock_guard lk(idMu);
    containerID = std::move(v);
}

void ContainerRun::ClearIDIf(const std::string& cid) {
    std::lock_guard lk(idMu);
    if (containerID == cid) containerID.clear();
}

void ContainerRun::SetConsole(std::shared_ptr<docker::ConsoleStream> stream) {
    {
        std::lock_guard lk(consoleMu);
        console = std::move(stream);
    }
    log::linef("[Manager] Console registriert für Server {}", serverID);
}

std::shared_ptr<docker::ConsoleStream> ContainerRun::Console() const {
    std::lock_guard lk(consoleMu);
    return console;
}

void ContainerRun::CloseConsole() {
    std::shared_ptr<docker::ConsoleStream> old;
    {
        std::lock_guard lk(consoleMu);
        // Taken out under the lock, closed after it: whoever asks for the console meanwhile gets
        // null at once and does not wait for Close.
        old.swap(console);
    }
    if (old) old->Close();
    log::linef("[Manager] Console entfernt für Server {}", serverID);
}

bool ContainerRun::ReplaceConsoleIf(const std::shared_ptr<docker::ConsoleStream>& old,
                                    std::shared_ptr<docker::ConsoleStream> stream) {
    {
        std::lock_guard lk(consoleMu);
        // A null `old` is refused by itself. Otherwise it would equal an empty console, and a
        // reader could attach a stream after a stop had removed it.
        if (!old || console != old) return false;
        console = std::move(stream);
    }
    log::linef("[Manager] Console registriert für Server {}", serverID);
    return true;
}

bool ContainerRun::BeginFollow(Follower kind, const std::string& cid) {
    std::lock_guard lk(followMu);
    // The key is kind and container id together, so a follower still winding down on an old
    // container does not keep the new container from getting its own.
    return followers.emplace(kind, cid).second;
}

void ContainerRun::EndFollow(Follower kind, const std::string& cid) {
    std::lock_guard lk(followMu);
    followers.erase({kind, cid});
}

void ContainerRun::UpdateStats(std::int64_t memUsage, std::int64_t memLimit, double cpuPercent) {
    std::lock_guard lk(statsMu);
    lastMemUsage = memUsage;
    lastMemLimit = memLimit;
    lastCPUPercent = cpuPercent;
}

ResourceFigures ContainerRun::Stats() const {
    std::lock_guard lk(statsMu);
    // Integer division drops the rest: 1610612736 bytes give 1536 MiB, 1048575 bytes give 0.
    constexpr std::int64_t MiB = 1048576;
    return ResourceFigures{lastMemUsage / MiB, lastMemLimit / MiB, lastCPUPercent};
}

Status ContainerRun::Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lk(tasksMu);
    // Reap tasks that have finished (never the caller itself: it still runs).
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
    // A task that throws (console reader, statistics, agent, exit watch)
    // ends alone, logged; it never takes the daemon with it.
    auto body = [fn = std::move(fn), done, sid = serverID] {
        try {
            fn();
        } catch (const std::exception& e) {
            log::linef("❌ [Server {}] Task abgebrochen durch Ausnahme: {}", sid, e.what());
        } catch (...) {
            log::linef("❌ [Server {}] Task abgebrochen durch unbekannte Ausnahme", sid);
        }
        // Last step of the thread, reached after an exception too, so the join of a reaping Go
        // waits hardly at all.
        done->store(true);
    };
    // The host may be out of threads for a moment: tried again with a
    // growing pause (a second and a half in all), then given up, logged.
    auto pause = std::chrono::milliseconds(100);
    for (int attempt = 1;; ++attempt, pause *= 2) {
        // body is passed without std::move, because a failed attempt needs it again for the next
        // one.
        auto made = startThread("server " + serverID, body);
        if (made) {
            tasks.push_back(Task{done, std::move(*made)});
            return ok();
        }
        if (attempt == 5) {
            log::linef("❌ [Server {}] Task nicht gestartet: {}", serverID, made.error());
            return failf("Task nicht gestartet: {}", made.error().text());
        }
        log::linef("⚠️  [Server {}] Task nicht gestartet ({}), neuer Versuch in {} ms", serverID, made.error(),
                   pause.count());
        // The pause runs without the lock, so other tasks can be started or joined meanwhile.
        lk.unlock();
        std::this_thread::sleep_for(pause);
        lk.lock();
    }
}

void ContainerRun::JoinAll() {
    // A task may still start another, so repeat.
    for (;;) {
        std::list<Task> batch;
        {
            std::lock_guard lk(tasksMu);
            if (tasks.empty()) break;
            // The joins run on a private list with tasksMu free. A task that calls Go while it is
            // being joined needs that lock, and holding it here would leave both waiting for each
            // other.
            batch.swap(tasks);
        }
        for (auto& t : batch)
            if (t.thread.joinable()) t.thread.join();
    }
}

}  // namespace korvane::gameserver
