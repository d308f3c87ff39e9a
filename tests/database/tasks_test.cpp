/*
 * Follows tasks through the queue: enqueue, fetch as due, mark running, then complete, fail or
 * cancel. Marking a task running is what counts an attempt; a failure sends it back to pending
 * with a waiting time until its third attempt is used up. The manual clock stands in for waiting,
 * so delays and ages are tested to the second. Reading due tasks does not claim them, so the tests
 * can ask repeatedly and must mark a task running themselves.
 */
#include <regex>

#include "store_fixture.hpp"

using namespace korvane;
using namespace korvane::database;
using kdbtest::StoreTest;
using namespace std::chrono_literals;

class TaskQueue : public StoreTest {
protected:
    // A null payload, the default, means none at all. On failure the check is recorded and the id
    // is empty, so the test goes on.
    std::string enqueue(const std::string& server = "s1", int64_t priority = 0, const nlohmann::json& payload = nullptr) {
        auto id = store->EnqueueTask("server_stop", server, "g1", payload, priority);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or("");
    }
    std::vector<std::string> due(int64_t limit = 5) {
        auto tasks = store->GetPendingTasks(limit);
        EXPECT_TRUE(tasks) << tasks.error().text();
        std::vector<std::string> ids;
        for (const auto& t : tasks.value_or(std::vector<Task>{})) ids.push_back(t.ID);
        return ids;
    }
    Task get(const std::string& id) {
        auto t = store->GetTaskByID(id);
        EXPECT_TRUE(t) << t.error().text();
        return t.value_or(Task{});
    }
    // What the worker does around a failed run.
    void run_and_fail(const std::string& id, const std::string& why) {
        ASSERT_TRUE(store->UpdateTaskStatus(id, "running", 0));
        ASSERT_TRUE(store->FailTask(id, why));
    }
};

// Text goes in byte for byte, double spaces included; an object is encoded by nlohmann::json,
// which sorts its keys, so server_id and n come back with n first.
TEST_F(TaskQueue, EnqueueStoresThePayloadAsGiven) {
    struct Case {
        const char* name;
        nlohmann::json payload;
        std::string want;
    } cases[] = {
        {"absent", nullptr, ""},
        {"text", R"({"keep":  "as is" })", R"({"keep":  "as is" })"},
        {"object", {{"server_id", "s1"}, {"n", 2}}, R"({"n":2,"server_id":"s1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = enqueue("s1", 5, c.payload);
        // The shape of a random UUID: the third group starts with version 4, the fourth with a
        // variant digit of 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        // At rest sealed (an absent payload stays absent), read back as given.
        EXPECT_EQ(scalar("SELECT sealed FROM task_queue WHERE id = '" + id + "'"), c.want.empty() ? "0" : "2");
        Task t = get(id);
        EXPECT_EQ(t.PayloadJSON, c.want);
        EXPECT_EQ(t.Status, "pending");
        EXPECT_EQ(t.Priority, 5);
        EXPECT_EQ(t.Attempts, 0);
        EXPECT_EQ(t.MaxAttempts, 3);
        EXPECT_FALSE(t.RetryAfter || t.StartedAt || t.CompletedAt || t.RootServerID);
    }
    auto missing = store->GetTaskByID("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "task not found: nope");
}

// Four tasks of priority 0 over three seconds and one urgent task queued last: priority 5 puts it
// first, then age decides, and within one second the order of insertion.
TEST_F(TaskQueue, DueOrderIsPriorityThenAge) {
    std::string a = enqueue("s", 0);
    clock.advance(1s);
    std::string b = enqueue("s", 0);
    std::string b2 = enqueue("s", 0);  // same second as b
    clock.advance(1s);
    std::string c = enqueue("s", 0);
    std::string urgent = enqueue("s", 5);
    EXPECT_EQ(due(), (std::vector<std::string>{urgent, a, b, b2, c}));

    // Seven pending tasks now: the default limit cuts them to five, and -1 lifts the limit.
    for (int i = 0; i < 2; ++i) enqueue("s", 0);
    EXPECT_EQ(due().size(), 5u);  // at most the limit
    EXPECT_EQ(due(-1).size(), 7u);

    // Only pending tasks are due.
    ASSERT_TRUE(store->UpdateTaskStatus(urgent, "running", 0));
    ASSERT_TRUE(store->CancelTask(a));
    EXPECT_EQ(due(2), (std::vector<std::string>{b, b2}));
}

// The wait grows with the attempts: 120 seconds after the first failure, 300 after the second, and
// the third of three attempts is final. Each wait is checked one second before its end and exactly
// at it.
TEST_F(TaskQueue, BackOffThenFinalFailure) {
    std::string id = enqueue();
    run_and_fail(id, "first");
    Task t = get(id);
    EXPECT_EQ(t.Status, "pending");
    EXPECT_EQ(t.Attempts, 1);
    EXPECT_EQ(t.Error, "first");
    EXPECT_TRUE(t.StartedAt);
    clock.advance(119s);
    EXPECT_TRUE(due().empty());
    clock.advance(1s);
    ASSERT_EQ(due(), std::vector<std::string>{id});

    run_and_fail(id, "second");
    clock.advance(299s);
    EXPECT_TRUE(due().empty());
    clock.advance(1s);
    ASSERT_EQ(due(), std::vector<std::string>{id});

    run_and_fail(id, "third");
    t = get(id);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.Attempts, 3);
    EXPECT_EQ(t.Error, "third");
    ASSERT_TRUE(t.CompletedAt);
    EXPECT_EQ(sqlite_timestamp(*t.CompletedAt), at());
    clock.advance(3600s);
    EXPECT_TRUE(due().empty());
}

TEST_F(TaskQueue, CompleteAndCancelRules) {
    // Completed: progress 100, result encoded; a later cancel is refused.
    std::string done = enqueue();
    ASSERT_TRUE(store->UpdateTaskStatus(done, "running", 0));
    ASSERT_TRUE(store->CompleteTask(done, "ok"));
    Task t = get(done);
    EXPECT_EQ(t.Status, "completed");
    EXPECT_EQ(t.Progress, 100);
    EXPECT_EQ(t.ResultJSON, "\"ok\"");
    auto refused = store->CancelTask(done);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "task not found or already completed");
    EXPECT_EQ(get(done).Status, "completed");
    EXPECT_EQ(store->CancelTask("no-such-task").error().text(), "task not found or already completed");

    // Pending: cancelled at once, and never taken afterwards.
    std::string pending = enqueue();
    ASSERT_TRUE(store->CancelTask(pending));
    t = get(pending);
    EXPECT_EQ(t.Status, "cancelled");
    EXPECT_TRUE(t.CompletedAt);
    auto mark = store->UpdateTaskStatus(pending, "running", 0);  // fetched before the cancel
    ASSERT_FALSE(mark);
    // A separate error code lets the caller tell a task cancelled after it was fetched from a
    // failed update; the refused mark uses up no attempt either.
    EXPECT_TRUE(mark.error().is(Errc::cancelled)) << mark.error().text();
    EXPECT_EQ(get(pending).Attempts, 0);

    // Running: the cancel holds whatever the run's outcome.
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "run succeeds" : "run fails");
        std::string running = enqueue();
        ASSERT_TRUE(store->UpdateTaskStatus(running, "running", 0));
        ASSERT_TRUE(store->CancelTask(running));
        if (succeeds) ASSERT_TRUE(store->CompleteTask(running));
        else ASSERT_TRUE(store->FailTask(running, "boom"));
        // A late status write succeeds but changes nothing, so the caller sees no error while the
        // task stays cancelled.
        ASSERT_TRUE(store->UpdateTaskStatus(running, "completed", 0));
        t = get(running);
        EXPECT_EQ(t.Status, "cancelled");
        EXPECT_EQ(t.Error, "");
        // Past the 120-second wait of a first failure: had FailTask queued a retry, it would be
        // due by now.
        clock.advance(600s);
        EXPECT_TRUE(due().empty());
    }
}

TEST_F(TaskQueue, CleanupRemovesOnlyOldFinishedTasks) {
    auto finished = [&](const char* status, int days_ago) {
        std::string id = enqueue();
        exec(fmt::format("UPDATE task_queue SET status = '{}', completed_at = '{}' WHERE id = '{}'", status,
                         at(-std::chrono::days(days_ago)), id));
        return id;
    };
    std::string failed8 = finished("failed", 8), completed8 = finished("completed", 8),
                cancelled8 = finished("cancelled", 8), failed6 = finished("failed", 6);
    std::string pending = enqueue(), running = enqueue();
    // Every row gets an old creation date, so what survives shows that the age is counted from
    // completion and that unfinished tasks stay however old they are.
    exec("UPDATE task_queue SET created_at = '2020-01-01 00:00:00'");
    ASSERT_TRUE(store->UpdateTaskStatus(running, "running", 0));

    ASSERT_TRUE(store->CleanupOldTasks());
    for (const auto& gone : {failed8, completed8, cancelled8}) EXPECT_FALSE(store->GetTaskByID(gone));
    for (const auto& kept : {failed6, pending, running}) EXPECT_TRUE(store->GetTaskByID(kept));
}

// A cancelled task still shows up in the read without a status, and -1 again means no limit.
TEST_F(TaskQueue, ReadsByServerNewestFirst) {
    std::string a = enqueue("s1");
    clock.advance(1s);
    std::string b = enqueue("s1");
    std::string other = enqueue("s2");
    clock.advance(1s);
    std::string c = enqueue("s1");
    ASSERT_TRUE(store->CancelTask(b));

    auto ids = [](const Result<std::vector<Task>>& r) {
        std::vector<std::string> out;
        for (const auto& t : r.value()) out.push_back(t.ID);
        return out;
    };
    EXPECT_EQ(ids(store->GetTasksByServer("s1", 20)), (std::vector<std::string>{c, b, a}));
    EXPECT_EQ(ids(store->GetTasksByServer("s1", 2)), (std::vector<std::string>{c, b}));
    EXPECT_EQ(ids(store->GetTasksByServer("s1", -1)).size(), 3u);
    EXPECT_EQ(ids(store->GetTasksByServerAndStatus("s1", "pending", 20)), (std::vector<std::string>{c, a}));
    EXPECT_EQ(ids(store->GetTasksByServerAndStatus("s1", "cancelled", 20)), (std::vector<std::string>{b}));
    EXPECT_TRUE(store->GetTasksByServer("nobody", 20)->empty());
}

TEST_F(TaskQueue, InterruptedRunsAreRecoveredAtStart) {
    std::string again = enqueue();  // died in its first run
    std::string used_up = enqueue();  // died in its last run
    std::string waiting = enqueue();
    ASSERT_TRUE(store->UpdateTaskStatus(again, "running", 0));
    // Three attempts is the limit a task is enqueued with, so this one has no run left; the other
    // has used one of three.
    exec("UPDATE task_queue SET status = 'running', attempts = 3 WHERE id = '" + used_up + "'");

    // The daemon dies here; the next one opens the same file.
    store.reset();
    open();
    auto r = store->RecoverInterruptedTasks();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->requeued, 1);
    EXPECT_EQ(r->failed, 1);
    EXPECT_EQ(get(again).Status, "pending");
    // The interrupted run still counts, since the attempt was noted when it was marked running.
    EXPECT_EQ(get(again).Attempts, 1);
    Task t = get(used_up);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_TRUE(t.CompletedAt);
    EXPECT_FALSE(t.Error.empty());
    // A requeued task is due at once, without the wait a failed run gets.
    EXPECT_EQ(due(), (std::vector<std::string>{again, waiting}));
}
