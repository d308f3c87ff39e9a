#pragma once
// The task worker: polls the store for due tasks and runs them one after
// another through the executor of their type; once a day it deletes old
// finished tasks.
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

// Runs one task: the task's context (cancelled when the worker stops) and a
// copy of its row. Success: no error.
using TaskExecutor = std::function<Status(const Context& ctx, const database::Task& task)>;

struct TaskWorkerOptions {
    std::chrono::milliseconds pollInterval = 5s;
    std::chrono::milliseconds cleanupInterval = 24h;
    int64_t maxConcurrent = 5;  // tasks per poll
    // How long Stop waits for the running executor after cancelling its
    // context. An executor still running then is left behind (it holds what it
    // uses), so a slow executor delays the shutdown by at most this much.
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

class TaskWorker : public RunningTasks {
public:
    TaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger, TaskWorkerOptions opts = {});
    ~TaskWorker() override;  // stops
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Sets the executor of a task type, replacing an earlier one.
    void RegisterExecutor(const std::string& taskType, TaskExecutor exec);
    // Puts tasks left "running" by an earlier process back into the queue, then
    // starts the poll loop (first poll after one interval) and the cleanup loop.
    void Start();
    // Cancels the running task's context, lets the batch in hand end without
    // starting further tasks, and returns within stopGrace. Idempotent.
    // False when the executor did not end in time: its thread still runs and
    // still uses the store and the engine client, which must then stay open.
    bool Stop();

    bool CancelRunningTask(const std::string& taskID) override;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;  // also held by the loop threads
    std::jthread poll_;
    std::jthread cleanup_;
};

std::unique_ptr<TaskWorker> NewTaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                                          TaskWorkerOptions opts = {});

}  // namespace korvane::worker
