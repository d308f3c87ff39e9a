#include "worker/task_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/text.hpp"
#include "worker/periodic.hpp"

namespace korvane::worker {

struct TaskWorker::Shared {
    std::shared_ptr<database::Database> db;
    jsonlog::Logger logger;
    TaskWorkerOptions opts;
    Context ctx;  // the worker's own, from a fresh root

    std::shared_mutex executorsMux;
    std::map<std::string, TaskExecutor> executors;
    std::shared_mutex runningTasksMux;
    std::map<std::string, Context> runningTasks;  // task id -> its context
    std::set<std::string> cancelledTasks;         // running ids cancelled by command

    std::mutex lifecycleMu;  // guards started, stopped, pollDone
    std::condition_variable pollEnded;
    bool started = false;
    bool stopped = false;
    bool pollDone = false;
    bool leftBehind = false;

    void processPendingTasks();
    void executeTask(const database::Task& task);
};

namespace {

// Removes the running-task entry on every way out of a run.
struct RunningEntry {
    TaskWorker::Shared& s;
    std::string id;
    Context ctx;
    ~RunningEntry() {
        ctx.cancel();
        std::unique_lock lock(s.runningTasksMux);
        s.runningTasks.erase(id);
        s.cancelledTasks.erase(id);
    }
};

}  // namespace

void TaskWorker::Shared::processPendingTasks() {
    std::size_t running = 0;
    {
        std::shared_lock lock(runningTasksMux);
        running = runningTasks.size();
    }
    if (static_cast<int64_t>(running) >= opts.maxConcurrent) return;
    auto tasks = db->GetPendingTasks(opts.maxConcurrent - static_cast<int64_t>(running));
    if (!tasks) {
        logger.error("Failed to get pending tasks", {{"error", tasks.error().text()}});
        return;
    }
    if (tasks->empty()) return;
    logger.debug("Processing pending tasks", {{"count", tasks->size()}});
    for (const auto& t : *tasks) {
        // Once stopping, the rest of the batch stays pending for the next start.
        if (ctx.done()) return;
        executeTask(t);
    }
}

void TaskWorker::Shared::executeTask(const database::Task& fetched) {
    const database::Task task = fetched;  // the run's own copy
    RunningEntry entry{*this, task.ID, ctx.with_cancel()};
    {
        std::unique_lock lock(runningTasksMux);
        runningTasks[task.ID] = entry.ctx;
    }
    logger.info("▶️ Executing task", {{"task_id", task.ID},
                                      {"task_type", task.TaskType},
                                      {"server_id", task.ServerID},
                                      {"attempt", task.Attempts + 1}});

    if (auto st = db->UpdateTaskStatus(task.ID, database::kTaskRunning, 0); !st) {
        // Also the way a task cancelled after this poll read it is skipped.
        logger.error("Failed to mark task as running", {{"error", st.error().text()}, {"task_id", task.ID}});
        return;
    }

    TaskExecutor exec;
    {
        std::shared_lock lock(executorsMux);
        if (auto it = executors.find(task.TaskType); it != executors.end()) exec = it->second;
    }
    Status result;
    if (!exec) {
        result = failf("no executor registered for task type: {}", task.TaskType);
    } else {
        try {
            result = exec(entry.ctx, task);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
    }

    bool cancelled = false;
    {
        std::shared_lock lock(runningTasksMux);
        cancelled = cancelledTasks.contains(task.ID);
    }
    if (cancelled) {
        // The row says "cancelled" already; the run's outcome does not replace it.
        logger.info("🚫 Task cancelled while running", {{"task_id", task.ID}, {"task_type", task.TaskType}});
    } else if (!result) {
        logger.error("❌ Task failed",
                     {{"error", result.error().text()}, {"task_id", task.ID}, {"task_type", task.TaskType}});
        (void)db->FailTask(task.ID, result.error().text());
    } else {
        logger.info("✅ Task completed", {{"task_id", task.ID}, {"task_type", task.TaskType}});
        (void)db->CompleteTask(task.ID);
    }
}

TaskWorker::TaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger, TaskWorkerOptions opts)
    : s_(std::make_shared<Shared>()) {
    s_->db = std::move(db);
    s_->logger = logger.with("component", "TaskWorker");
    s_->opts = opts;
    s_->ctx = Context::background().with_cancel();
}

TaskWorker::~TaskWorker() { Stop(); }

std::unique_ptr<TaskWorker> NewTaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                                          TaskWorkerOptions opts) {
    return std::make_unique<TaskWorker>(std::move(db), std::move(logger), opts);
}

void TaskWorker::RegisterExecutor(const std::string& taskType, TaskExecutor exec) {
    {
        std::unique_lock lock(s_->executorsMux);
        s_->executors[taskType] = std::move(exec);
    }
    s_->logger.debug("Task executor registered", {{"task_type", taskType}});
}

void TaskWorker::Start() {
    {
        std::lock_guard lock(s_->lifecycleMu);
        if (s_->started || s_->stopped) return;
        s_->started = true;
    }
    // Runs of a process that died: none may stay "running" for ever.
    if (auto r = s_->db->RecoverInterruptedTasks(); !r) {
        s_->logger.error("Failed to recover interrupted tasks", {{"error", r.error().text()}});
    } else if (r->requeued > 0 || r->failed > 0) {
        s_->logger.info("♻️ Interrupted tasks recovered", {{"requeued", r->requeued}, {"failed", r->failed}});
    }
    s_->logger.info("🚀 Task Worker started");

    auto s = s_;
    poll_ = std::jthread([s] {
        detail::run_periodic(s->ctx, s->opts.pollInterval, false, [&] { s->processPendingTasks(); });
        {
            std::lock_guard lock(s->lifecycleMu);
            s->pollDone = true;
        }
        s->pollEnded.notify_all();
    });
    cleanup_ = std::jthread([s] {
        detail::run_periodic(s->ctx, s->opts.cleanupInterval, false, [&] {
            if (auto st = s->db->CleanupOldTasks(); !st)
                s->logger.error("Failed to cleanup old tasks", {{"error", st.error().text()}});
            if (auto st = s->db->CleanupDeliveredEvents(); !st)
                s->logger.error("Failed to cleanup delivered events", {{"error", st.error().text()}});
            if (auto st = s->db->CleanupOldAuditLog(); !st)
                s->logger.error("Failed to cleanup audit log", {{"error", st.error().text()}});
        });
    });
}

bool TaskWorker::CancelRunningTask(const std::string& taskID) {
    std::unique_lock lock(s_->runningTasksMux);
    auto it = s_->runningTasks.find(taskID);
    if (it == s_->runningTasks.end()) return false;
    s_->cancelledTasks.insert(taskID);
    it->second.cancel();
    return true;
}

bool TaskWorker::Stop() {
    {
        std::lock_guard lock(s_->lifecycleMu);
        bool was_running = s_->started && !s_->stopped;
        s_->stopped = true;
        if (!was_running) return !s_->leftBehind;
    }
    s_->logger.info("🛑 Stopping Task Worker...");
    s_->ctx.cancel();
    if (cleanup_.joinable()) cleanup_.join();
    bool ended = false;
    {
        std::unique_lock lock(s_->lifecycleMu);
        ended = s_->pollEnded.wait_for(lock, s_->opts.stopGrace, [&] { return s_->pollDone; });
    }
    if (ended) {
        poll_.join();
    } else {
        std::vector<std::string> ids;
        {
            std::shared_lock lock(s_->runningTasksMux);
            for (const auto& [id, _] : s_->runningTasks) ids.push_back(id);
        }
        // The executor ignores its cancelled context. Its thread keeps the
        // worker's shared state (and the store) alive and ends with the process.
        s_->logger.error("Task executor did not end in time - left behind",
                         {{"task_ids", list_text(ids)}, {"grace", format_duration(s_->opts.stopGrace)}});
        poll_.detach();
        std::lock_guard lock(s_->lifecycleMu);
        s_->leftBehind = true;
        return false;
    }
    s_->logger.info("✅ Task Worker stopped");
    return true;
}

}  // namespace korvane::worker
