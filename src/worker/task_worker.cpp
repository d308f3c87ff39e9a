#include "worker/task_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/host_limits.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "worker/periodic.hpp"

namespace korvane::worker {

namespace {
constexpr std::string_view kStartTask = "server_start";
bool isPowerTask(std::string_view type) { return type == "server_stop" || type == "server_restart"; }
}  // namespace

int64_t defaultTaskConcurrency() {
    const auto cores = static_cast<int64_t>(korvane::cores());  // the cores this process may run on
    return std::max<int64_t>(32, 8 * cores);
}

// --- the end of a run ---

struct TaskDone::State {
    std::mutex mu;  // guards finish
    TaskRun::Finish finish;
    // A run whose every handle went uncalled.
    ~State() {
        if (finish) finish(fail("task run ended without an outcome"));
    }
    void end(Status st) {
        TaskRun::Finish f;
        {
            std::lock_guard lk(mu);
            f = std::exchange(finish, nullptr);
        }
        if (f) f(std::move(st));
    }
};

void TaskDone::operator()(Status outcome) const {
    if (st) st->end(std::move(outcome));
}

TaskRun::TaskRun(Finish finish) : finish_(std::move(finish)) {}

TaskDone TaskRun::defer() {
    deferred_ = true;
    auto st = std::make_shared<TaskDone::State>();
    st->finish = finish_;
    return TaskDone{std::move(st)};
}

// --- the worker's state ---

struct TaskWorker::Shared : std::enable_shared_from_this<TaskWorker::Shared> {
    std::shared_ptr<database::Database> db;
    jsonlog::Logger logger;
    TaskWorkerOptions opts;
    Context ctx;  // the worker's own, from a fresh root

    std::shared_mutex executorsMux;
    std::map<std::string, DeferringExecutor> executors;

    // One server's order: the run that holds it, the command turns behind
    // its earlier tasks.
    struct ActiveTask {
        std::string id;
        bool start = false;
        Context ctx;
    };
    struct WaitingTurn {
        std::set<std::string> before;   // the server's tasks queued before the turn
        std::set<std::string> waitFor;  // of those, the ones it waits for
        Turn turn;
        Context ctx;
    };
    struct Lane {
        std::optional<ActiveTask> task;
        std::optional<Context> turn;  // a turn that runs
        std::deque<WaitingTurn> turns;
        bool idle() const { return !task && !turn && turns.empty(); }
    };

    std::mutex mu;  // guards everything below up to the pool
    std::map<std::string, Lane> lanes;         // server id -> its order; none while idle
    std::map<std::string, Context> running;    // task id -> its context, until its run ends
    std::set<std::string> cancelledTasks;      // running ids cancelled by command or by a later stop
    // Servers whose run ended since the pass's read of the queue began: that
    // read may show a later task as the head while the ended one (back to
    // pending for its retry) still comes first.
    std::set<std::string> endedDuringRead;
    // Ends of runs that the store did not take (a full disk, an I/O error):
    // kept here and written again at every pass until they land, so no
    // outcome is lost. A run that ended for good counts as ended in its
    // server's order meanwhile; one whose retry waits to be written holds
    // the server's later tasks as its pending row would.
    struct KeptEnd {
        std::string server;
        std::optional<std::string> error;  // none: completed
        bool ended = true;                 // completed, or failed with no attempt left
    };
    std::map<std::string, KeptEnd> keptEnds;   // task id -> its end
    std::set<std::string> unmarked;            // tasks whose running mark failed (logged once)
    // Stops and restarts the store took no row of: server id -> its waiting
    // one; and the ids of those taken to run.
    std::map<std::string, database::Task> unstored;
    std::set<std::string> unstoredRuns;
    std::int64_t onThreads = 0;                // runs whose executor or turn is on a thread
    std::int64_t runs = 0;                     // runs and turns not yet ended (handed-on ones too)
    std::condition_variable_any runsEnded;
    bool woken = false;
    std::condition_variable_any wake;
    bool handingOver = false;  // no queued task starts any more

    // The runners: threads made as runs need them, up to maxConcurrent.
    std::mutex poolMu;  // guards jobs, idleRunners, runners, poolEnded
    std::condition_variable_any poolCv;
    std::deque<std::function<void()>> jobs;
    std::size_t idleRunners = 0;
    std::vector<std::jthread> runners;
    bool poolEnded = false;

    std::mutex lifecycleMu;  // guards started, stopped, pollDone, leftBehind
    std::condition_variable pollEnded;
    bool started = false;
    bool stopped = false;
    bool pollDone = false;
    bool leftBehind = false;

    void pollLoop();
    void pass();
    void startTurns(std::vector<std::function<void()>>& out);
    void runTask(database::Task task, Context tctx);
    void finishRun(const database::Task& task, const std::optional<Status>& result, bool wakeUp = true);
    Status writeEnd(const std::string& taskID, const KeptEnd& end);
    void writeKeptEnds();
    bool keptRetry(const std::string& server);  // mu held
    void runTurn(const std::string& server, Turn turn, Context tctx);
    void hand(std::function<void()> job);
    void poke();
};

void TaskWorker::Shared::poke() {
    {
        std::lock_guard lk(mu);
        woken = true;
    }
    wake.notify_all();
}

void TaskWorker::Shared::hand(std::function<void()> job) {
    {
        std::lock_guard lk(poolMu);
        if (!poolEnded) {
            jobs.push_back(std::move(job));
            // A runner that just ended its run takes the job when every
            // runner that may be is made.
            if (idleRunners >= jobs.size() || runners.size() >= static_cast<std::size_t>(opts.maxConcurrent)) {
                poolCv.notify_one();
                return;
            }
            auto self = shared_from_this();
            auto runner = startThread("task runner", [self] {
                std::unique_lock lk(self->poolMu);
                for (;;) {
                    ++self->idleRunners;
                    self->poolCv.wait(lk, [&] { return self->poolEnded || !self->jobs.empty(); });
                    --self->idleRunners;
                    if (self->jobs.empty()) return;  // ended
                    auto j = std::move(self->jobs.front());
                    self->jobs.pop_front();
                    lk.unlock();
                    j();
                    lk.lock();
                }
            });
            if (runner) {
                runners.push_back(std::move(*runner));
                return;
            }
            // No thread to be had: the pool stays smaller and the run goes on the poll's own.
            logger.error("No thread for a task run", {{"error", runner.error().text()}});
            job = std::move(jobs.back());
            jobs.pop_back();
        }
    }
    if (job) job();
}

// The turns whose earlier tasks have ended: marked running, to be handed out.
void TaskWorker::Shared::startTurns(std::vector<std::function<void()>>& out) {
    std::vector<std::pair<std::string, std::string>> toLook;  // server, task id
    {
        std::lock_guard lk(mu);
        for (auto& [server, lane] : lanes)
            if (!lane.turn && !lane.turns.empty())
                for (const auto& id : lane.turns.front().waitFor) toLook.emplace_back(server, id);
    }
    // A task whose run ended may still be pending (its retry) or was
    // cancelled before it ran: the store says which.
    std::set<std::pair<std::string, std::string>> ended;
    for (const auto& [server, id] : toLook) {
        {
            std::lock_guard lk(mu);
            if (running.contains(id)) continue;
            // Held in memory, not yet run: the store knows nothing of it.
            if (auto u = unstored.find(server); u != unstored.end() && u->second.ID == id) continue;
            // Its end is known here even while the store still says "running".
            if (auto k = keptEnds.find(id); k != keptEnds.end()) {
                if (k->second.ended) ended.emplace(server, id);
                continue;
            }
        }
        auto t = db->GetTaskByID(id);
        if (!t) {
            if (t.error().is(Errc::not_found)) ended.emplace(server, id);
            continue;
        }
        if (t->Status != database::kTaskPending && t->Status != database::kTaskRunning) ended.emplace(server, id);
    }
    std::lock_guard lk(mu);
    for (auto& [server, lane] : lanes) {
        if (lane.turn || lane.turns.empty()) continue;
        auto& front = lane.turns.front();
        for (auto it = front.waitFor.begin(); it != front.waitFor.end();)
            it = ended.contains({server, *it}) && !running.contains(*it) ? front.waitFor.erase(it) : std::next(it);
        if (!front.waitFor.empty() || onThreads >= opts.maxConcurrent || ctx.done()) continue;
        WaitingTurn w = std::move(front);
        lane.turns.pop_front();
        lane.turn = w.ctx;
        ++onThreads;
        ++runs;
        out.push_back([self = shared_from_this(), server, turn = std::move(w.turn), tctx = w.ctx]() mutable {
            self->runTurn(server, std::move(turn), std::move(tctx));
        });
    }
}

void TaskWorker::Shared::runTurn(const std::string& server, Turn turn, Context tctx) {
    try {
        turn(tctx, ok());
    } catch (const std::exception& e) {
        logger.error("Turn failed", {{"error", e.what()}, {"server_id", server}});
    }
    tctx.cancel();
    {
        std::lock_guard lk(mu);
        auto it = lanes.find(server);
        if (it != lanes.end()) {
            it->second.turn.reset();
            if (it->second.idle()) lanes.erase(it);
        }
        --onThreads;
        --runs;
        woken = true;
    }
    runsEnded.notify_all();
    wake.notify_all();
}

Status TaskWorker::Shared::writeEnd(const std::string& taskID, const KeptEnd& end) {
    return end.error ? db->FailTask(taskID, *end.error) : db->CompleteTask(taskID);
}

// The kept ends, written again; each that lands leaves the memory.
void TaskWorker::Shared::writeKeptEnds() {
    std::map<std::string, KeptEnd> kept;
    {
        std::lock_guard lk(mu);
        if (keptEnds.empty()) return;
        kept = keptEnds;
    }
    for (const auto& [id, end] : kept) {
        // Its failure is logged once, when it was kept; a row that is gone
        // (removed meanwhile) has nothing left to write.
        if (auto st = writeEnd(id, end); st)
            logger.info("💾 Task end stored after all", {{"task_id", id}, {"server_id", end.server}});
        else if (!st.error().is(Errc::not_found))
            continue;
        {
            std::lock_guard lk(mu);
            keptEnds.erase(id);
            woken = true;  // a retry written back may be due; a turn may go on
        }
        wake.notify_all();
    }
}

bool TaskWorker::Shared::keptRetry(const std::string& server) {
    return std::any_of(keptEnds.begin(), keptEnds.end(),
                       [&](const auto& k) { return !k.second.ended && k.second.server == server; });
}

void TaskWorker::Shared::pass() {
    writeKeptEnds();
    std::vector<std::function<void()>> out;
    startTurns(out);
    std::int64_t free = 0, held = 0;
    {
        std::lock_guard lk(mu);
        free = handingOver ? 0 : opts.maxConcurrent - onThreads - static_cast<std::int64_t>(out.size());
        held = static_cast<std::int64_t>(lanes.size());
    }
    if (free > 0 && !ctx.done()) {
        {
            std::lock_guard lk(mu);
            endedDuringRead.clear();
        }
        // The heads of servers that are busy come back too: room for them.
        auto tasks = db->GetServerHeadTasks(free + held);
        std::set<std::string> headed;  // servers with a stored task first in their order
        if (!tasks) {
            logger.error("Failed to get pending tasks", {{"error", tasks.error().text()}});
        } else {
            std::lock_guard lk(mu);
            std::size_t taken = 0;
            for (const auto& t : *tasks) {
                headed.insert(t.ServerID);
                if (onThreads >= opts.maxConcurrent || ctx.done()) break;
                if (running.contains(t.ID) || endedDuringRead.contains(t.ServerID) || keptRetry(t.ServerID)) continue;
                Lane& lane = lanes[t.ServerID];
                // Busy, or queued after a command's turn that waits.
                if (lane.task || lane.turn || (!lane.turns.empty() && !lane.turns.front().before.contains(t.ID)))
                    continue;
                Context tctx = ctx.with_cancel();
                lane.task = ActiveTask{t.ID, t.TaskType == kStartTask, tctx};
                running[t.ID] = tctx;
                ++onThreads;
                ++runs;
                ++taken;
                out.push_back([self = shared_from_this(), t, tctx]() mutable { self->runTask(std::move(t), tctx); });
            }
            if (taken > 0) logger.debug("Processing pending tasks", {{"count", taken}});
        }
        // Then the stops and restarts held in memory, each after what the
        // store holds for its server.
        std::lock_guard lk(mu);
        for (auto it = unstored.begin(); it != unstored.end();) {
            if (onThreads >= opts.maxConcurrent || ctx.done()) break;
            const std::string& server = it->first;
            auto lane = lanes.find(server);
            const bool laneFree = lane == lanes.end() ||
                                  (!lane->second.task && !lane->second.turn &&
                                   (lane->second.turns.empty() || lane->second.turns.front().before.contains(it->second.ID)));
            if (headed.contains(server) || endedDuringRead.contains(server) || keptRetry(server) || !laneFree) {
                ++it;
                continue;
            }
            database::Task t = std::move(it->second);
            it = unstored.erase(it);
            Context tctx = ctx.with_cancel();
            lanes[t.ServerID].task = ActiveTask{t.ID, false, tctx};
            running[t.ID] = tctx;
            unstoredRuns.insert(t.ID);
            ++onThreads;
            ++runs;
            out.push_back([self = shared_from_this(), t, tctx]() mutable { self->runTask(std::move(t), tctx); });
        }
    }
    for (auto& job : out) hand(std::move(job));
}

void TaskWorker::Shared::runTask(database::Task task, Context tctx) {
    logger.info("▶️ Executing task", {{"task_id", task.ID},
                                      {"task_type", task.TaskType},
                                      {"server_id", task.ServerID},
                                      {"attempt", task.Attempts + 1}});
    auto offThread = [this] {
        {
            std::lock_guard lk(mu);
            --onThreads;
            woken = true;
        }
        wake.notify_all();
    };
    bool rowless = false;
    {
        std::lock_guard lk(mu);
        rowless = unstoredRuns.contains(task.ID);
    }
    if (auto st = rowless ? Status{} : db->UpdateTaskStatus(task.ID, database::kTaskRunning, 0); !st) {
        // Also the way a task cancelled after this poll read it is skipped.
        // A store that takes no write is not asked again at once (the next
        // poll does), and said once per task.
        const bool storeFailed = !st.error().is(Errc::cancelled) && !st.error().is(Errc::invalid) &&
                                 !st.error().is(Errc::not_found);
        bool first = true;
        if (storeFailed) {
            std::lock_guard lk(mu);
            first = unmarked.insert(task.ID).second;
        }
        if (first) logger.error("Failed to mark task as running", {{"error", st.error().text()}, {"task_id", task.ID}});
        offThread();
        finishRun(task, std::nullopt, !storeFailed);
        return;
    }
    {
        std::lock_guard lk(mu);
        unmarked.erase(task.ID);
    }
    DeferringExecutor exec;
    {
        std::shared_lock lock(executorsMux);
        if (auto it = executors.find(task.TaskType); it != executors.end()) exec = it->second;
    }
    TaskRun run([self = shared_from_this(), task](Status st) { self->finishRun(task, st); });
    Status result;
    if (!exec) {
        result = failf("no executor registered for task type: {}", task.TaskType);
    } else {
        try {
            result = exec(tctx, task, run);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
    }
    offThread();
    if (!run.deferred()) finishRun(task, result);
}

// result nothing: the run never began (its row is as it was).
void TaskWorker::Shared::finishRun(const database::Task& task, const std::optional<Status>& result, bool wakeUp) {
    bool cancelled = false;
    {
        std::lock_guard lk(mu);
        cancelled = cancelledTasks.contains(task.ID);
    }
    std::optional<KeptEnd> end;
    if (!result) {
    } else if (cancelled) {
        // The row says "cancelled" already; the run's outcome does not replace it.
        logger.info("🚫 Task cancelled while running", {{"task_id", task.ID}, {"task_type", task.TaskType}});
    } else if (!*result) {
        logger.error("❌ Task failed",
                     {{"error", result->error().text()}, {"task_id", task.ID}, {"task_type", task.TaskType}});
        // The run just made used attempts + 1.
        end = KeptEnd{task.ServerID, result->error().text(), task.Attempts + 1 >= task.MaxAttempts};
    } else {
        logger.info("✅ Task completed", {{"task_id", task.ID}, {"task_type", task.TaskType}});
        end = KeptEnd{task.ServerID, std::nullopt, true};
    }
    bool rowless = false;
    {
        std::lock_guard lk(mu);
        rowless = unstoredRuns.erase(task.ID) > 0;
    }
    if (end && rowless) {
        // No row to write it to: the log keeps it.
        logger.info("Task held in memory ended", {{"task_id", task.ID},
                                                  {"server_id", task.ServerID},
                                                  {"error", end->error.value_or("")}});
    } else if (end) {
        if (auto st = writeEnd(task.ID, *end); !st) {
            logger.error("Task end not stored - kept in memory and written again",
                         {{"error", st.error().text()}, {"task_id", task.ID}, {"server_id", task.ServerID}});
            std::lock_guard lk(mu);
            keptEnds[task.ID] = std::move(*end);
        }
    }
    {
        std::lock_guard lk(mu);
        if (auto it = running.find(task.ID); it != running.end()) {
            it->second.cancel();
            running.erase(it);
        }
        cancelledTasks.erase(task.ID);
        endedDuringRead.insert(task.ServerID);  // the next pass reads again
        if (auto it = lanes.find(task.ServerID); it != lanes.end()) {
            if (it->second.task && it->second.task->id == task.ID) it->second.task.reset();
            if (it->second.idle()) lanes.erase(it);
        }
        --runs;
        if (wakeUp) woken = true;
    }
    runsEnded.notify_all();
    if (wakeUp) wake.notify_all();
}

void TaskWorker::Shared::pollLoop() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::max(opts.pollInterval, std::chrono::milliseconds(1));
    auto next = clock::now() + interval;
    for (;;) {
        {
            std::unique_lock lk(mu);
            wake.wait_until(lk, ctx.token(), next, [&] { return woken; });
            if (ctx.done()) return;
            woken = false;
        }
        // Ticks are not made up: a late pass keeps the old beat.
        const auto now = clock::now();
        while (next <= now) next += interval;
        pass();
    }
}

// --- the worker ---

TaskWorker::TaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger, TaskWorkerOptions opts)
    : s_(std::make_shared<Shared>()) {
    s_->db = std::move(db);
    s_->logger = logger.with("component", "TaskWorker");
    if (opts.maxConcurrent < 1) opts.maxConcurrent = 1;
    s_->opts = opts;
    s_->ctx = Context::background().with_cancel();
}

TaskWorker::~TaskWorker() { Stop(); }

std::unique_ptr<TaskWorker> NewTaskWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                                          TaskWorkerOptions opts) {
    return std::make_unique<TaskWorker>(std::move(db), std::move(logger), opts);
}

void TaskWorker::RegisterExecutor(const std::string& taskType, TaskExecutor exec) {
    RegisterExecutor(taskType, DeferringExecutor([exec = std::move(exec)](const Context& ctx,
                                                                          const database::Task& task, TaskRun&) {
        return exec(ctx, task);
    }));
}

void TaskWorker::RegisterExecutor(const std::string& taskType, DeferringExecutor exec) {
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
    s_->logger.info("🚀 Task Worker started", {{"max_concurrent", s_->opts.maxConcurrent}});

    auto s = s_;
    // Without its poll the queue waits for the next start: tried a while, then told.
    auto poll = startThreadWithin("task poll", kThreadPatience, [s] {
        s->pollLoop();
        {
            std::lock_guard lock(s->lifecycleMu);
            s->pollDone = true;
        }
        s->pollEnded.notify_all();
    });
    if (poll) {
        poll_ = std::move(*poll);
    } else {
        s_->logger.error("Task poll not started - queued tasks wait for the next start", {{"error", poll.error().text()}});
        std::lock_guard lock(s_->lifecycleMu);
        s_->pollDone = true;
    }
    auto cleanup = startThreadWithin("task cleanup", kThreadPatience, [s] {
        detail::run_periodic(s->ctx, s->opts.cleanupInterval, false, [&] {
            if (auto st = s->db->CleanupOldTasks(); !st)
                s->logger.error("Failed to cleanup old tasks", {{"error", st.error().text()}});
            if (auto st = s->db->CleanupDeliveredEvents(); !st)
                s->logger.error("Failed to cleanup delivered events", {{"error", st.error().text()}});
            if (auto st = s->db->CleanupOldAuditLog(); !st)
                s->logger.error("Failed to cleanup audit log", {{"error", st.error().text()}});
        });
    });
    if (cleanup)
        cleanup_ = std::move(*cleanup);
    else
        s_->logger.error("Task cleanup not started - old rows stay until the next start", {{"error", cleanup.error().text()}});
}

void TaskWorker::Wake() { s_->poke(); }

bool TaskWorker::CancelRunningTask(const std::string& taskID) {
    std::lock_guard lock(s_->mu);
    auto it = s_->running.find(taskID);
    if (it == s_->running.end()) return false;
    s_->cancelledTasks.insert(taskID);
    it->second.cancel();
    return true;
}

Status TaskWorker::QueueUnstored(database::Task task) {
    if (!isPowerTask(task.TaskType)) return fail("only stops and restarts are held without the store", Errc::invalid);
    {
        std::lock_guard lk(s_->mu);
        if (s_->unstored.contains(task.ServerID))
            return fail("ein Stop/Restart dieses Servers wartet bereits (Speicher voll)", Errc::busy);
        if (task.ID.empty()) task.ID = database::NewTaskID();
        if (task.MaxAttempts <= 0) task.MaxAttempts = 1;
        s_->logger.info("Task held in memory (store took no row)",
                        {{"task_id", task.ID}, {"task_type", task.TaskType}, {"server_id", task.ServerID}});
        s_->unstored.emplace(task.ServerID, std::move(task));
    }
    s_->poke();
    return ok();
}

bool TaskWorker::QueueBehindTasks(const std::string& serverID, Turn& turn) {
    {
        // A worker that does not run takes no turn: nothing would tell it.
        std::lock_guard lock(s_->lifecycleMu);
        if (!s_->started || s_->stopped) return false;
    }
    // What the store holds of the server now; a task queued later is behind.
    std::set<std::string> before, waitFor;
    for (const char* status : {database::kTaskPending, database::kTaskRunning}) {
        auto tasks = s_->db->GetTasksByServerAndStatus(serverID, status, -1);
        if (!tasks) {
            s_->logger.error("Failed to read the server's tasks",
                             {{"error", tasks.error().text()}, {"server_id", serverID}});
            continue;
        }
        for (const auto& t : *tasks) {
            before.insert(t.ID);
            if (isPowerTask(t.TaskType)) waitFor.insert(t.ID);
        }
    }
    {
        std::lock_guard lock(s_->mu);
        if (auto u = s_->unstored.find(serverID); u != s_->unstored.end()) {
            before.insert(u->second.ID);
            waitFor.insert(u->second.ID);
        }
        auto it = s_->lanes.find(serverID);
        if (it != s_->lanes.end() && it->second.task) {
            before.insert(it->second.task->id);
            if (!it->second.task->start) waitFor.insert(it->second.task->id);
        }
        const bool turnsAhead = it != s_->lanes.end() && (it->second.turn || !it->second.turns.empty());
        if (waitFor.empty() && !turnsAhead) return false;
        // Ending meanwhile: nothing of the server runs before the caller.
        if (s_->ctx.done()) return false;
        s_->lanes[serverID].turns.push_back({std::move(before), std::move(waitFor), std::move(turn), s_->ctx.with_cancel()});
        s_->woken = true;
    }
    s_->wake.notify_all();
    return true;
}

void TaskWorker::PowerTaskQueued(const std::string& serverID) {
    auto cancelInStore = [&](const std::string& id) {
        if (auto st = s_->db->CancelTask(id); st)
            s_->logger.info("🚫 Start task cancelled by a later stop", {{"task_id", id}, {"server_id", serverID}});
    };
    // Starts queued before the stop would only undo it. Their rows first:
    // one that the server's order hands out meanwhile is then either not
    // taken (its running mark fails) or the running start found below.
    if (auto pending = s_->db->GetTasksByServerAndStatus(serverID, database::kTaskPending, -1))
        for (const auto& t : *pending)
            if (t.TaskType == kStartTask) cancelInStore(t.ID);
    std::optional<std::string> runningStart;
    {
        std::lock_guard lock(s_->mu);
        if (auto it = s_->lanes.find(serverID); it != s_->lanes.end()) {
            Shared::Lane& lane = it->second;
            if (lane.task && lane.task->start) {
                s_->cancelledTasks.insert(lane.task->id);
                runningStart = lane.task->id;
                lane.task->ctx.cancel();
            }
            if (lane.turn) lane.turn->cancel();
            for (auto& w : lane.turns) w.ctx.cancel();
        }
    }
    if (runningStart) cancelInStore(*runningStart);
    s_->poke();
}

bool TaskWorker::FinishRunning(const Context& until) {
    constexpr auto kLook = std::chrono::milliseconds(100);
    std::size_t n = 0;
    {
        std::lock_guard lock(s_->mu);
        s_->handingOver = true;
        n = s_->running.size();
    }
    if (n > 0) s_->logger.info("⏳ Waiting for running tasks before the hand-over", {{"count", n}});
    std::vector<std::string> ids;
    {
        std::unique_lock lock(s_->mu);
        while (!s_->running.empty() && !until.done()) s_->runsEnded.wait_for(lock, kLook);
        for (const auto& [id, _] : s_->running) ids.push_back(id);
    }
    if (ids.empty()) return true;
    s_->logger.error("Tasks still running at the hand-over - the successor runs them again",
                     {{"task_ids", list_text(ids)}});
    return false;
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
    if (poll_.joinable()) poll_.join();  // it waits on nothing but its wake-up

    // Turns that never came are told so.
    std::vector<Turn> untold;
    {
        std::lock_guard lock(s_->mu);
        for (auto it = s_->lanes.begin(); it != s_->lanes.end();) {
            for (auto& w : it->second.turns) untold.push_back(std::move(w.turn));
            it->second.turns.clear();
            it = it->second.idle() ? s_->lanes.erase(it) : std::next(it);
        }
    }
    for (auto& t : untold) {
        try {
            t(s_->ctx, fail("task worker ended", Errc::cancelled));
        } catch (const std::exception&) {
        }
    }

    bool ended = false;
    {
        std::unique_lock lock(s_->mu);
        ended = s_->runsEnded.wait_for(lock, s_->opts.stopGrace, [&] { return s_->runs == 0; });
    }
    // Ends the store did not take: a last try. A row left "running" is run
    // again after the next start (RecoverInterruptedTasks).
    s_->writeKeptEnds();
    {
        std::lock_guard lock(s_->mu);
        std::vector<std::string> lost;
        for (const auto& [id, _] : s_->keptEnds) lost.push_back(id);
        if (!lost.empty())
            s_->logger.error("Task ends not stored at shutdown - those tasks run again after the next start",
                             {{"task_ids", list_text(lost)}});
        // Held in memory and not yet run: nothing keeps them past the process
        // (the shutdown stops every game by itself).
        std::vector<std::string> unrun;
        for (const auto& [_, t] : s_->unstored) unrun.push_back(t.ID);
        s_->unstored.clear();
        if (!unrun.empty())
            s_->logger.error("Tasks held in memory not run at shutdown", {{"task_ids", list_text(unrun)}});
    }
    std::vector<std::jthread> runners;
    {
        std::lock_guard lock(s_->poolMu);
        s_->poolEnded = true;
        runners = std::move(s_->runners);
    }
    s_->poolCv.notify_all();
    if (ended) {
        for (auto& r : runners) r.join();
        s_->logger.info("✅ Task Worker stopped");
        return true;
    }
    std::vector<std::string> ids;
    {
        std::lock_guard lock(s_->mu);
        for (const auto& [id, _] : s_->running) ids.push_back(id);
    }
    // An executor ignores its cancelled context. Its thread keeps the
    // worker's shared state (and the store) alive and ends with the process.
    s_->logger.error("Task executor did not end in time - left behind",
                     {{"task_ids", list_text(ids)}, {"grace", format_duration(s_->opts.stopGrace)}});
    for (auto& r : runners) r.detach();
    std::lock_guard lock(s_->lifecycleMu);
    s_->leftBehind = true;
    return false;
}

}  // namespace korvane::worker
