#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <semaphore>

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
    std::string enqueue(const std::string& type = "server_stop", int64_t priority = 0) {
        auto id = store->EnqueueTask(type, "s1", "g1", nullptr, priority);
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

TEST_F(TaskWorkerTest, RunsBatchesOfFiveInDueOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(enqueue());
    Recorder rec;
    std::string urgent;
    make();
    worker->RegisterExecutor("server_stop", [&](const Context&, const Task& t) -> Status {
        rec.add(t.ID);
        EXPECT_EQ(get(t.ID).Status, "running");
        // Queued during the first batch: it runs after that batch, before the
        // two tasks that did not fit into it.
        if (t.ID == ids[0]) urgent = store->EnqueueTask("server_stop", "s1", "g1", nullptr, 9).value();
        return ok();
    });
    worker->Start();
    ASSERT_TRUE(wait([&] { return rec.get().size() == 8; }));
    worker->Stop();
    std::vector<std::string> want(ids.begin(), ids.begin() + 5);
    want.push_back(urgent);
    want.insert(want.end(), ids.begin() + 5, ids.end());
    EXPECT_EQ(rec.get(), want);
    for (const auto& id : ids) {
        Task t = get(id);
        EXPECT_EQ(t.Status, "completed");
        EXPECT_EQ(t.Attempts, 1);
        EXPECT_EQ(t.ResultJSON, "");
    }
    std::string text = logs->text();
    for (const char* line : {"🚀 Task Worker started", "▶️ Executing task", "✅ Task completed", "🛑 Stopping Task Worker...",
                             "✅ Task Worker stopped", "\"component\":\"TaskWorker\""})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(TaskWorkerTest, FailuresRetryThenFailForGood) {
    std::string orphan = enqueue("mystery");
    std::string flaky = enqueue("server_restart");
    std::atomic<int> runs = 0;
    make();
    worker->RegisterExecutor("server_restart", [&](const Context&, const Task&) -> Status {
        return failf("attempt {} failed", ++runs);
    });
    worker->Start();

    ASSERT_TRUE(wait([&] { return get(orphan).Attempts == 1 && get(orphan).Status == "pending"; }));
    Task t = get(orphan);
    EXPECT_EQ(t.Error, "no executor registered for task type: mystery");
    ASSERT_TRUE(t.RetryAfter);
    EXPECT_EQ(sqlite_timestamp(*t.RetryAfter), at(120s));

    ASSERT_TRUE(wait([&] { return runs == 1 && get(flaky).Status == "pending"; }));
    clock.advance(120s);
    ASSERT_TRUE(wait([&] { return runs == 2 && get(flaky).Status == "pending"; }));
    clock.advance(300s);
    ASSERT_TRUE(wait([&] { return get(flaky).Status == "failed"; }));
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
