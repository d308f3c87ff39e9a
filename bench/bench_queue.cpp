// Task queue on a real file: throughput of queueing and taking tasks, and the
// cost of one poll with many finished tasks in the table.
#include <benchmark/benchmark.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "common/log.hpp"
#include "database/database.hpp"

using korvane::database::Database;
namespace fs = std::filesystem;

namespace {

// Measures a task queue in a SQLite file that is created afresh for each benchmark run and deleted
// afterwards. One benchmark mixes inserts with polls that finish what they take, so the queue
// keeps emptying; the other loads finished rows first and then repeats only the poll. TempStore
// owns the directory and the database, and aborts the process if either cannot be made.
class TempStore {
public:
    TempStore() {
        const char* t = std::getenv("TMPDIR");
        // mkdtemp fills in the X's inside this string, which then holds the real path. An empty
        // TMPDIR counts as unset.
        std::string tmpl = (fs::path(t && *t ? t : "/tmp") / "korvane-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        korvane::log::set_sinks({});
        auto db = Database::New(dir_ / "korvane.db");
        if (!db) std::abort();
        store = std::move(*db);
    }
    ~TempStore() {
        // The database is closed before its directory is deleted.
        store.reset();
        // With an error code remove_all reports failure without throwing a filesystem error out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::unique_ptr<Database> store;

private:
    fs::path dir_;
};

// Queue one task, and per 5 queued take a poll's batch and finish it the way
// the worker does (running mark, completion).
void BM_EnqueueAndTake(benchmark::State& state) {
    TempStore t;
    const nlohmann::json payload = {{"server_id", "s1"}, {"guild_id", "g1"}, {"daemon_id", "d"}};
    int64_t n = 0;
    for (auto _ : state) {
        if (!t.store->EnqueueTask("server_stop", "s1", "g1", payload, 5)) state.SkipWithError("enqueue");
        // Four iterations only queue and the fifth also polls, when exactly 5 tasks are waiting.
        // On average an iteration costs one insert, a fifth of a poll and two status changes.
        if (++n % 5 == 0) {
            auto due = t.store->GetPendingTasks(5);
            if (!due || due->size() != 5) state.SkipWithError("poll");
            for (const auto& task : *due) {
                (void)t.store->UpdateTaskStatus(task.ID, "running", 0);
                (void)t.store->CompleteTask(task.ID);
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnqueueAndTake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// One poll with 10,000 finished tasks in the table and state.range(0) pending ones.
void BM_PollWithFinishedTasks(benchmark::State& state) {
    TempStore t;
    {
        auto c = t.store->GetDB().acquire();
        // One transaction commits the 10,000 rows together instead of one by one. The enclosing
        // scope releases the connection before the store is used again.
        SQLite::Transaction tx(c->db());
        SQLite::Statement ins(c->db(),
                              "INSERT INTO task_queue (id, task_type, server_id, guild_id, status, priority, attempts, "
                              "created_at, completed_at) VALUES (?, 'server_stop', ?, 'g', ?, ?, 1, "
                              "datetime('now', ?), datetime('now'))");
        for (int i = 0; i < 10000; ++i) {
            ins.bind(1, "done-" + std::to_string(i));
            ins.bind(2, "s" + std::to_string(i % 50));
            // Every tenth row is failed: 1,000 failed and 9,000 completed.
            ins.bind(3, i % 10 == 0 ? "failed" : "completed");
            ins.bind(4, i % 3 == 0 ? 5 : 0);
            // Row i was created i seconds ago, so the ages run from 0 to 9,999 seconds.
            ins.bind(5, "-" + std::to_string(i) + " seconds");
            ins.exec();
            ins.reset();
        }
        tx.commit();
    }
    // Odd tasks get priority 5 and even ones 0: with 5 pending, two are at 5 and three at 0.
    for (int64_t i = 0; i < state.range(0); ++i) (void)t.store->EnqueueTask("server_start", "s1", "g", nullptr, i % 2 ? 5 : 0);
    size_t got = 0;
    for (auto _ : state) {
        auto due = t.store->GetPendingTasks(5);
        if (!due) state.SkipWithError("poll");
        got = due->size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["due"] = static_cast<double>(got);
}
BENCHMARK(BM_PollWithFinishedTasks)->Arg(0)->Arg(5)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
