#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include "../database/store_fixture.hpp"
#include "worker/task_worker.hpp"

using namespace korvane;
using namespace korvane::database;
using namespace korvane::worker;
using namespace std::chrono_literals;

namespace {

class TaskWorkerTest : public kdbtest::StoreTest {
protected:
    void SetUp() override {
        kdbtest::StoreTest::SetUp();
        shared = std::shared_ptr<Database>(store.get(), [](Database*) {});  // the fixture owns it
    }
    void TearDown() override { worker.reset(); }

    void make(TaskWorkerOptions opts = {.pollInterval = 10ms, .cleanupInterval = 24h}) {
        worker = std::make_unique<TaskWorker>(shared, jsonlog::Logger(logs), opts);
    }
    std::string enqueue(const std::string& type = "server_stop", int64_t priority = 0, const std::string& server = "s1") {
        auto id = store->EnqueueTask(type, server, "g1", nullptr, priority);
        EXPECT_TRUE(id);
        clock.advance(1s);  // distinct queueing seconds
        return id.value_or("");
    }
    Task get(const std::string& id) { return store->GetTaskByID(id).value(); }
    bool wait(const std::function<bool()>& pred) { return ktest::eventually(pred, 10s); }

    std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
    std::shared_ptr<Database> shared;
    std::unique_ptr<TaskWorker> worker;
};

// Records the order in which tasks ran.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> ran;
    void add(const std::string& id) {
        std::lock_guard l(mu);
        ran.push_back(id);
    }
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return ran;
    }
};

}  // namespace

TEST_F(TaskWorkerTest, OneServersTasksRunInQueueOrderWhileOtherServersRunBeside) {
    // Seven tasks of s1, more than one poll used to take; s2's task comes last.
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(enqueue());
    const std::string other = enqueue("server_stop", 0, "s2");
    Recorder rec;
    std::string urgent;
    std::binary_semaphore otherRan(0);
    std::atomic<int> s1AtOnce = 0, s1Most = 0;
    make();
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        EXPECT_EQ(get(t.ID).Status, "running");
        if (t.ID == other) {
            otherRan.release();
            return ok();
        }
        const int now = ++s1AtOnce;
        s1Most = std::max(s1Most.load(), now);
        rec.add(t.ID);
        if (t.ID == ids[0]) {
            // Queued while s1's first task runs, with a higher priority: it
            // still comes after the tasks of s1 queued before it.
            urgent = store->EnqueueTask("server_stop", "s1", "g1", nullptr, 9).value();
            // s2's task does not wait for s1's.
            EXPECT_TRUE(otherRan.try_acquire_for(10s));
        }
        --s1AtOnce;
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(wait([&] { return rec.get().size() == 8; }));
    worker->Stop();
    std::vector<std::string> want = ids;
    want.push_back(urgent);
    EXPECT_EQ(rec.get(), want);
    EXPECT_EQ(s1Most.load(), 1);
    for (const auto& id : ids) {
        Task t = get(id);
        EXPECT_EQ(t.Status, "completed");
        EXPECT_EQ(t.Attempts, 1);
        EXPECT_EQ(t.ResultJSON, "");
    }
    EXPECT_EQ(get(other).Status, "completed");
    std::string text = logs->text();
    for (const char* line : {"🚀 Task Worker started", "▶️ Executing task", "✅ Task completed", "🛑 Stopping Task Worker...",
                             "✅ Task Worker stopped", "\"component\":\"TaskWorker\""})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(TaskWorkerTest, AHandedOnRunHoldsItsServerButNoThread) {
    // One thread in all: a start that waits for readiness holds s1's order
    // but not the thread, so s2's stop runs meanwhile.
    const std::string start = enqueue("server_start");
    const std::string laterOfS1 = enqueue("server_stop");
    const std::string ofS2 = enqueue("server_stop", 0, "s2");
    std::mutex mu;
    std::optional<TaskDone> pending;
    Recorder rec;
    make({.pollInterval = 10ms, .cleanupInterval = 24h, .maxConcurrent = 1});
    worker->RegisterExecutor("server_start", [&](const Context&, const Task& t, TaskRun& run) -> Status {
        rec.add(t.ID);
        std::lock_guard l(mu);
        pending = run.defer();
        return fail("not used: the run was handed on");
    });
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        rec.add(t.ID);
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(wait([&] { return get(ofS2).Status == "completed"; }));
    EXPECT_EQ(get(start).Status, "running");
    EXPECT_EQ(get(laterOfS1).Status, "pending");
    {
        std::lock_guard l(mu);
        ASSERT_TRUE(pending);
        (*pending)(ok());
    }
    ASSERT_TRUE(wait([&] { return get(laterOfS1).Status == "completed"; }));
    EXPECT_EQ(get(start).Status, "completed");
    EXPECT_EQ(rec.get(), (std::vector<std::string>{start, ofS2, laterOfS1}));

    // A handle that goes uncalled fails its run instead of leaving it "running".
    {
        std::lock_guard l(mu);
        pending.reset();
    }
    const std::string dropped = enqueue("server_start");
    ASSERT_TRUE(wait([&] {
        std::lock_guard l(mu);
        return pending.has_value() && get(dropped).Status == "running";
    }));
    {
        std::lock_guard l(mu);
        pending.reset();
    }
    ASSERT_TRUE(wait([&] { return get(dropped).Status == "pending" && get(dropped).Attempts == 1; }));
    EXPECT_EQ(get(dropped).Error, "task run ended without an outcome");
    worker->Stop();
}

TEST_F(TaskWorkerTest, AStopQueuedForAServerCancelsItsStarts) {
    const std::string waitingStart = enqueue("server_start");
    std::binary_semaphore running(0);
    std::atomic<bool> sawCancel = false;
    Recorder rec;
    make();
    worker->RegisterExecutor("server_start", [&](const Context& ctx, const Task& t) -> Status {
        rec.add(t.ID);
        running.release();
        if (ctx.sleep_for(1h)) return ok();
        sawCancel = true;
        return fail(ctx.err());  // would be retried, were it not cancelled
    });
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        rec.add(t.ID);
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(running.try_acquire_for(10s));
    // A second start waits behind the first (one run per server), then a stop.
    const std::string queuedStart = enqueue("server_start");
    const std::string stop = enqueue("server_stop");
    worker->PowerTaskQueued("s1");
    ASSERT_TRUE(wait([&] { return get(stop).Status == "completed"; }));
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(get(waitingStart).Status, "cancelled");
    EXPECT_EQ(get(waitingStart).Error, "");
    EXPECT_EQ(get(queuedStart).Status, "cancelled");
    EXPECT_EQ(rec.get(), (std::vector<std::string>{waitingStart, stop}));
    worker->Stop();
}

TEST_F(TaskWorkerTest, ACommandTakesItsTurnBehindTheServersStopsAndAheadOfLaterTasks) {
    std::binary_semaphore stopRunning(0), stopGo(0);
    Recorder rec;
    std::atomic<int> stopsRun = 0;
    make();
    worker->RegisterExecutor("server_stop", [&](const Context& ctx, const Task& t) -> Status {
        if (t.ServerID == "s4") return ctx.sleep_for(1h) ? ok() : fail(ctx.err());  // runs until the worker stops
        rec.add(t.ID);
        if (++stopsRun == 1) {
            stopRunning.release();
            EXPECT_TRUE(stopGo.try_acquire_for(10s));
        }
        return ok();
    });
    worker->RegisterExecutor("server_start", [&](const Context&, const Task& t) -> Status {
        rec.add(t.ID);
        return ok();
    });
    worker->Start();

    // Nothing ahead: the caller goes on at once, the turn stays with it.
    ServerOrder::Turn turn = [&](const Context&, const Status&) { rec.add("never"); };
    EXPECT_FALSE(worker->QueueBehindTasks("s1", turn));
    EXPECT_TRUE(turn);
    // A start task of the server that is only queued holds no turn either.
    const std::string startTask = enqueue("server_start", 0, "s3");
    EXPECT_FALSE(worker->QueueBehindTasks("s3", turn));

    const std::string first = enqueue("server_stop");
    ASSERT_TRUE(stopRunning.try_acquire_for(10s));
    std::atomic<bool> turnOk = false, turnLive = false;
    turn = [&](const Context& ctx, const Status& st) {
        turnOk = st.has_value();
        turnLive = !ctx.done();
        rec.add("turn");
    };
    ASSERT_TRUE(worker->QueueBehindTasks("s1", turn));
    // Queued after the turn: it waits for it.
    const std::string second = enqueue("server_stop");
    stopGo.release();
    ASSERT_TRUE(wait([&] { return get(second).Status == "completed"; }));
    ASSERT_TRUE(wait([&] { return get(startTask).Status == "completed"; }));
    auto ran = rec.get();
    std::erase(ran, startTask);
    EXPECT_EQ(ran, (std::vector<std::string>{first, "turn", second}));
    EXPECT_TRUE(turnOk);
    EXPECT_TRUE(turnLive);

    // Turns that wait when the worker stops are told so; a stop queued
    // meanwhile cancels their context first.
    const std::string blocked = enqueue("server_stop", 0, "s4");
    std::atomic<int> told = 0;
    std::atomic<bool> cancelledFirst = false;
    turn = [&](const Context& ctx, const Status& st) {
        if (!st && st.error().is(Errc::cancelled)) ++told;
        cancelledFirst = ctx.done();
    };
    ASSERT_TRUE(worker->QueueBehindTasks("s4", turn));
    worker->PowerTaskQueued("s4");
    worker->Stop();
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(cancelledFirst);
}

TEST_F(TaskWorkerTest, FailuresRetryThenFailForGood) {
    // Two servers: a task waiting for its retry holds its own server's later tasks.
    std::string orphan = enqueue("mystery", 0, "s0");
    std::string behindOrphan = enqueue("server_stop", 0, "s0");
    std::string flaky = enqueue("server_restart");
    std::atomic<int> runs = 0;
    make();
    worker->RegisterExecutor("server_restart", [&](const Context&, const Task&) -> Status {
        return failf("attempt {} failed", ++runs);
    });
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task&) -> Status { return ok(); });
    worker->Start();

    ASSERT_TRUE(wait([&] { return get(orphan).Attempts == 1 && get(orphan).Status == "pending"; }));
    Task t = get(orphan);
    EXPECT_EQ(t.Error, "no executor registered for task type: mystery");
    ASSERT_TRUE(t.RetryAfter);
    EXPECT_EQ(sqlite_timestamp(*t.RetryAfter), at(120s));

    ASSERT_TRUE(wait([&] { return runs == 1 && get(flaky).Status == "pending"; }));
    EXPECT_EQ(get(behindOrphan).Attempts, 0);
    clock.advance(120s);
    ASSERT_TRUE(wait([&] { return runs == 2 && get(flaky).Status == "pending"; }));
    ASSERT_TRUE(wait([&] { return get(orphan).Attempts == 2 && get(orphan).Status == "pending"; }));
    clock.advance(300s);
    ASSERT_TRUE(wait([&] { return get(flaky).Status == "failed"; }));
    // The task behind the orphan ran only once the orphan had failed for good.
    ASSERT_TRUE(wait([&] { return get(behindOrphan).Status == "completed"; }));
    EXPECT_EQ(get(orphan).Status, "failed");
    EXPECT_EQ(get(orphan).Attempts, 3);
    EXPECT_EQ(get(behindOrphan).Attempts, 1);
    worker->Stop();
    t = get(flaky);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(t.Error, "attempt 3 failed");
    EXPECT_TRUE(t.CompletedAt);
}

TEST_F(TaskWorkerTest, StopCancelsTheRunningTaskAndLeavesTheRestPending) {
    std::string slow = enqueue(), next = enqueue();
    std::binary_semaphore running(0);
    make();
    worker->RegisterExecutor("server_stop", [&](const Context& ctx, const Task& t) -> Status {
        if (t.ID != slow) return ok();
        running.release();
        if (ctx.sleep_for(1h)) return ok();
        return fail(ctx.err());
    });
    worker->Start();
    ASSERT_TRUE(running.try_acquire_for(10s));
    worker->Stop();
    Task t = get(slow);
    EXPECT_EQ(t.Status, "pending");  // failed with attempts left
    EXPECT_EQ(t.Error, "context canceled");
    EXPECT_EQ(get(next).Status, "pending");
    EXPECT_EQ(get(next).Attempts, 0);
}

TEST_F(TaskWorkerTest, StopIsBoundedByAnExecutorThatIgnoresCancellation) {
    std::string stuck = enqueue();
    std::binary_semaphore running(0), release(0);
    std::atomic<bool> still_running = false, finished = false;
    make({.pollInterval = 10ms, .cleanupInterval = 24h, .stopGrace = 50ms});
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task&) -> Status {
        still_running = true;
        running.release();
        (void)release.try_acquire_for(10s);
        still_running = false;
        finished = true;
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(running.try_acquire_for(10s));
    worker->Stop();
    EXPECT_TRUE(still_running);  // Stop came back without waiting for it
    EXPECT_NE(logs->text().find("Task executor did not end in time - left behind"), std::string::npos);
    release.release();
    ASSERT_TRUE(wait([&] { return finished.load(); }));
    ASSERT_TRUE(wait([&] { return get(stuck).Status == "completed"; }));
}

TEST_F(TaskWorkerTest, StartRecoversInterruptedRunsAndCleansUp) {
    std::string interrupted = enqueue();
    ASSERT_TRUE(store->UpdateTaskStatus(interrupted, "running", 0));  // a daemon died during its run
    std::string old = enqueue();
    exec("UPDATE task_queue SET status = 'failed', completed_at = '" + at(-std::chrono::days(8)) + "' WHERE id = '" +
         old + "'");
    Recorder rec;
    make({.pollInterval = 10ms, .cleanupInterval = 10ms});
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        rec.add(t.ID);
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(wait([&] { return get(interrupted).Status == "completed"; }));
    EXPECT_EQ(get(interrupted).Attempts, 2);
    ASSERT_TRUE(wait([&] { return !store->GetTaskByID(old).has_value(); }));
    worker->Stop();
    EXPECT_EQ(rec.get(), std::vector<std::string>{interrupted});
}

namespace {
// Makes the store take no write (as a full disk does) or take them again.
void storeWrites(Database& db, bool on) {
    auto c = db.GetDB().acquire();
    ASSERT_TRUE(c);
    c->db().exec(on ? "PRAGMA query_only = 0" : "PRAGMA query_only = 1");
}
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
}  // namespace

// The store stops taking writes (a full disk): a task that cannot be marked
// running is tried at the next polls and said once; a stop that ran and
// whose end the store refused is kept, holds no later turn of its server,
// and is written once the store takes writes again.
TEST_F(TaskWorkerTest, AnEndTheStoreRefusesIsKeptAndHoldsNoLaterTurn) {
    const std::string stop = enqueue("server_stop", 0, "s1");
    std::atomic<int> runs = 0;
    make();
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task&) -> Status {
        ++runs;
        storeWrites(*store, false);  // the disk fills while the stop runs
        return ok();
    });
    storeWrites(*store, false);
    worker->Start();
    std::this_thread::sleep_for(300ms);  // polls come and find the store refusing
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(occurrences(logs->text(), "Failed to mark task as running"), 1u) << logs->text();

    storeWrites(*store, true);
    ASSERT_TRUE(wait([&] { return logs->text().find("Task end not stored") != std::string::npos; }))
        << logs->text();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(get(stop).Status, "running");  // what the store still says

    // A command behind the server's stop: the worker knows the stop ended.
    std::atomic<bool> turnRan = false;
    ServerOrder::Turn turn = [&](const Context&, const Status& st) {
        EXPECT_TRUE(st);
        turnRan = true;
    };
    if (!worker->QueueBehindTasks("s1", turn)) turn(Context::background(), ok());
    EXPECT_TRUE(wait([&] { return turnRan.load(); }));

    // Space again: the kept end lands, once, and the stop does not run again.
    storeWrites(*store, true);
    ASSERT_TRUE(wait([&] { return get(stop).Status == "completed"; })) << logs->text();
    EXPECT_EQ(occurrences(logs->text(), "Task end not stored"), 1u) << logs->text();
    // Said just after the row is written.
    EXPECT_TRUE(wait([&] { return logs->text().find("Task end stored after all") != std::string::npos; }));
    EXPECT_EQ(runs.load(), 1);
}

// The hand-over to a successor: the stop that runs ends here (not cut
// half-way), nothing queued starts any more (it stays pending for the
// successor), and a task that outlasts the bound is named and left to the
// successor's run.
TEST_F(TaskWorkerTest, AHandOverLetsTheRunningTasksEndAndStartsNoQueuedOne) {
    std::string first = enqueue("server_stop", 0, "s1"), other = enqueue("server_stop", 0, "s2");
    std::binary_semaphore running(0), release(0);
    std::atomic<int> ran = 0;
    make({.pollInterval = 10ms, .cleanupInterval = 24h, .maxConcurrent = 1});
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task&) -> Status {
        ++ran;
        running.release();
        if (!release.try_acquire_for(10s)) return fail("not released");
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(running.try_acquire_for(10s));
    std::atomic<bool> finished = false, ended = false;
    std::jthread finish([&] {
        finished = worker->FinishRunning(Context::background().with_timeout(10s));
        ended = true;
    });
    // It waits for the stop under way.
    EXPECT_FALSE(running.try_acquire_for(100ms));
    EXPECT_FALSE(ended.load());
    release.release();
    finish.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(get(first).Status, "completed");
    // The worker's poll goes on: the queued task still does not start.
    EXPECT_FALSE(running.try_acquire_for(200ms));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(get(other).Status, "pending");
    EXPECT_EQ(get(other).Attempts, 0);

    // A second worker (as the successor's) whose task outlasts the bound.
    worker.reset();
    make({.pollInterval = 10ms, .cleanupInterval = 24h, .stopGrace = 50ms});
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task&) -> Status {
        running.release();
        (void)release.try_acquire_for(10s);
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(running.try_acquire_for(10s));
    EXPECT_FALSE(worker->FinishRunning(Context::background().with_timeout(100ms)));
    EXPECT_NE(logs->text().find("Tasks still running at the hand-over - the successor runs them again"),
              std::string::npos);
    EXPECT_NE(logs->text().find(other), std::string::npos);
    release.release();
    // The executor waits on this test's semaphores: it ends before they go.
    worker.reset();
}

// A stop whose row the store did not take runs from memory, while the store
// still takes no write; one waits per server at a time, a second is refused.
TEST_F(TaskWorkerTest, AStopTheStoreTookNoRowOfRunsFromMemory) {
    make();
    std::atomic<int> runs = 0;
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        EXPECT_EQ(t.ServerID, "s1");
        ++runs;
        return ok();
    });
    storeWrites(*store, false);
    ASSERT_TRUE(worker->QueueUnstored({.TaskType = "server_stop", .ServerID = "s1"}));
    auto second = worker->QueueUnstored({.TaskType = "server_stop", .ServerID = "s1"});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(Errc::busy));
    EXPECT_FALSE(worker->QueueUnstored({.TaskType = "server_start", .ServerID = "s2"}));
    worker->Start();
    ASSERT_TRUE(wait([&] { return logs->text().find("Task held in memory ended") != std::string::npos; }))
        << logs->text();
    EXPECT_EQ(runs.load(), 1);
    // Taken: the next one of the server waits again.
    ASSERT_TRUE(worker->QueueUnstored({.TaskType = "server_stop", .ServerID = "s1"}));
    ASSERT_TRUE(wait([&] { return runs.load() == 2; })) << logs->text();
    storeWrites(*store, true);
}
