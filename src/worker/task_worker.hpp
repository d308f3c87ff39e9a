#pragma once
// The task worker: polls the store for due tasks and runs them through the
// executor of their type; once a day it deletes old finished tasks.
//
// Tasks of different servers run side by side, as many at once as the host
// is sized for; the tasks of one server run one after another in the order
// they were queued, so that a stop queued before a restart stops first. A
// run that waits for an event (a start's readiness) hands its end on and
// holds no thread meanwhile. A stop or restart queued for a server cancels
// that server's start (task or command) that runs or waits, and commands
// that are not tasks (the start command) can take their turn in a server's
// order behind its queued stops and restarts.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/jsonlog.hpp"
#include "database/database.hpp"

namespace korvane::worker {

using namespace std::chrono_literals;

// The end of a run that its executor handed on (TaskRun::defer). The first
// call counts; copies share it. When every copy goes uncalled, the run
// fails, so no run is left "running" for ever.
class TaskDone {
public:
    void operator()(Status outcome) const;
    struct State;
    std::shared_ptr<State> st;
};

// What an executor gets of its run besides the task.
class TaskRun {
public:
    using Finish = std::function<void(Status)>;
    // finish records the run's outcome; the worker's, or a test's own.
    explicit TaskRun(Finish finish);
    // Hands the end of the run on: what the executor then returns is not
    // used, its thread is free, and the run (with its server's turn) lasts
    // until the returned handle is called.
    TaskDone defer();
    bool deferred() const { return deferred_; }

private:
    Finish finish_;
    bool deferred_ = false;
};

// Runs one task: the task's context (cancelled when the worker stops, or
// when a later stop of the server cancels a start) and a copy of its row.
// Success: no error.
using TaskExecutor = std::function<Status(const Context& ctx, const database::Task& task)>;
// The same with its run, for an executor that may hand its end on.
using DeferringExecutor = std::function<Status(const Context& ctx, const database::Task& task, TaskRun& run)>;

// Runs that use a thread at once by default: a task mostly waits on the
// engine (a stop waits out the game's stop time), so several per core.
int64_t defaultTaskConcurrency();

struct TaskWorkerOptions {
    std::chrono::milliseconds pollInterval = 5s;
    std::chrono::milliseconds cleanupInterval = 24h;
    // Runs of different servers at once (each server's one after another).
    int64_t maxConcurrent = defaultTaskConcurrency();
    // How long Stop waits for the running executors after cancelling their
    // contexts. An executor still running then is left behind (it holds what
    // it uses), so a slow executor delays the shutdown by at most this much.
    std::chrono::milliseconds stopGrace = 30s;
};

// What the task commands need of the worker: ending a task that runs.
class RunningTasks {
public:
    virtual ~RunningTasks() = default;
    // Cancels the context of the running task with this id, and keeps its
    // outcome from replacing the row's "cancelled". False when it is not
    // running.
    virtual bool CancelRunningTask(const std::string& taskID) = 0;
};

// What the game-server commands need of the worker: each server's commands
// take effect in the order they were sent.
class ServerOrder {
public:
    virtual ~ServerOrder() = default;
    // A command's turn in a server's order. It runs on a thread of the
    // worker, and the server's later tasks wait until it returns. ctx ends
    // when a stop or restart of the server queued after it cancels it, or the
    // worker ends. turn is not ok when the worker ended before the turn came.
    using Turn = std::function<void(const Context& ctx, const Status& turn)>;
    // When a stop or restart of the server is queued or runs, or an earlier
    // turn waits, takes turn (moved from) to run once those have ended, and
    // returns true. Otherwise returns false and leaves turn to the caller,
    // which goes on at once.
    virtual bool QueueBehindTasks(const std::string& serverID, Turn& turn) = 0;
    // A stop or restart of the server was queued: the server's start task
    // that runs is cancelled, so are its pending start tasks and the turns
    // that wait, and the worker looks at the queue at once.
    virtual void PowerTaskQueued(const std::string& serverID) = 0;
    // A stop or restart whose row the store did not take (a full disk, an
    // I/O error): held in memory and run as the server's next task, after
    // those the store holds for it; its end is logged, there is no row to
    // write it to. One per server waits at a time (bounded by the servers):
    // a second is refused (busy) while the first waits.
    virtual Status QueueUnstored(database::Task task) = 0;
};

class TaskWorker : public RunningTasks, public ServerOrder {
public:
    TaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger, TaskWorkerOptions opts = {});
    ~TaskWorker() override;  // stops
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Sets the executor of a task type, replacing an earlier one.
    void RegisterExecutor(const std::string& taskType, TaskExecutor exec);
    void RegisterExecutor(const std::string& taskType, DeferringExecutor exec);
    // Puts tasks left "running" by an earlier process back into the queue, then
    // starts the poll loop (first poll after one interval) and the cleanup loop.
    void Start();
    // Cancels the contexts of the runs, starts no further task, tells the
    // turns that wait, and returns within stopGrace. Idempotent. False when
    // an executor did not end in time: its thread still runs and still uses
    // the store and the engine client, which must then stay open.
    bool Stop();
    // Looks at the queue now rather than at the next poll.
    void Wake();
    // The hand-over to a successor process: from now on no queued task
    // starts (each stays queued for the successor), and the tasks that run
    // are waited for until until ends. False when some still run then; the
    // successor runs those again.
    bool FinishRunning(const Context& until);

    bool CancelRunningTask(const std::string& taskID) override;
    bool QueueBehindTasks(const std::string& serverID, Turn& turn) override;
    void PowerTaskQueued(const std::string& serverID) override;
    Status QueueUnstored(database::Task task) override;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;  // also held by the loop threads and the runs
    std::jthread poll_;
    std::jthread cleanup_;
};

std::unique_ptr<TaskWorker> NewTaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                                          TaskWorkerOptions opts = {});

}  // namespace korvane::worker
