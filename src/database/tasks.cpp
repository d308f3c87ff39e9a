// The task queue (table task_queue).
#include <SQLiteCpp/SQLiteCpp.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"

namespace korvane::database {

using namespace detail;

namespace {

// scan_task reads these columns by position, from id at 0 to sealed at 20. New columns belong at
// the end, with a matching read there.
constexpr const char* kTaskColumns =
    "id, task_type, server_id, rootserver_id, guild_id, payload_json, status, priority, progress, attempts, "
    "max_attempts, retry_after, result_json, error, log_output, created_at, started_at, completed_at, updated_at, "
    "depends_on, sealed";

// Wait before the next run, by min(attempts after the failed run, 2).
constexpr std::array<std::chrono::seconds, 3> kBackoff = {std::chrono::seconds(30), std::chrono::seconds(120),
                                                          std::chrono::seconds(300)};
// Seven days, counted by CleanupOldTasks from completed_at rather than from the time of queueing.
constexpr auto kKeepFinished = std::chrono::hours(24 * 7);

}  // namespace

// Returns a random UUID in lower case. Its text has 36 characters, and uuid_unparse_lower adds a
// terminating zero, hence the buffer of 37.
std::string NewTaskID() {
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

namespace {

// A value as stored text: null is the empty text, a JSON string its own text,
// anything else its encoding (invalid UTF-8 replaced, so it cannot fail).
Result<std::string> json_text(const nlohmann::json& v) {
    // EnqueueTask relies on the empty text: a null payload skips the sealing.
    if (v.is_null()) return std::string();
    if (v.is_string()) return v.get<std::string>();
    try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Reads the current row of a query over kTaskColumns. A time that cannot be read fails the row; a
// payload that cannot be opened does not, so the task can still be listed, cancelled or failed.
Result<Task> scan_task(SQLite::Statement& q) {
    Task t;
    t.ID = column_text(q.getColumn(0));
    t.TaskType = column_text(q.getColumn(1));
    t.ServerID = column_text(q.getColumn(2));
    t.RootServerID = column_opt_int(q.getColumn(3));
    t.GuildID = column_text(q.getColumn(4));
    // A payload that does not open (seal key lost) reads as none: the task's
    // run then fails on it, and the log says why.
    if (auto p = openPayload(q.getColumn(5), q.getColumn(20)))
        t.PayloadJSON = std::move(*p);
    else
        log::linef("⚠️  [DB] Nutzlast des Auftrags {} nicht zu öffnen (Seal-Key verloren oder ersetzt?): {}", t.ID,
                   p.error());
    t.Status = column_text(q.getColumn(6));
    t.Priority = q.getColumn(7).getInt64();
    t.Progress = q.getColumn(8).getInt64();
    t.Attempts = q.getColumn(9).getInt64();
    t.MaxAttempts = q.getColumn(10).getInt64();
    auto ra = read_time(q.getColumn(11));
    if (!ra) return fail(ra.error());
    t.RetryAfter = *ra;
    t.ResultJSON = column_text(q.getColumn(12));
    t.Error = column_text(q.getColumn(13));
    t.LogOutput = column_text(q.getColumn(14));
    auto ca = read_time(q.getColumn(15));
    if (!ca) return fail(ca.error());
    // created_at and updated_at fall back to the default TimePoint when missing, while retry,
    // start and completion times stay optional because their absence has a meaning: not delayed,
    // not started, not finished.
    t.CreatedAt = ca->value_or(TimePoint{});
    auto sa = read_time(q.getColumn(16));
    if (!sa) return fail(sa.error());
    t.StartedAt = *sa;
    auto co = read_time(q.getColumn(17));
    if (!co) return fail(co.error());
    t.CompletedAt = *co;
    auto ua = read_time(q.getColumn(18));
    if (!ua) return fail(ua.error());
    t.UpdatedAt = ua->value_or(TimePoint{});
    t.DependsOn = column_text(q.getColumn(19));
    return t;
}

// Runs a prepared task query and reads every row.
template <class Bind>
Result<std::vector<Task>> read_tasks(Connection& conn, const std::string& sql, const char* query_error, Bind bind) {
    auto c = conn.acquire();
    if (!c) return fail_wrap(query_error, c.error());
    std::vector<Task> out;
    try {
        SQLite::Statement q(c->db(), sql);
        // The callback must bind every parameter of the sql, and it has to run before the first
        // step.
        bind(q);
        while (q.executeStep()) {
            auto t = scan_task(q);
            // One unreadable row fails the whole query, and the tasks read before it are dropped.
            if (!t) return fail_wrap("failed to scan task", t.error());
            out.push_back(std::move(*t));
        }
    } catch (const std::exception& e) {
        return fail_wrap(query_error, sql_error(e));
    }
    return out;
}

}  // namespace

// Adds a pending task with at most three runs and returns its new id. The id is handed out only
// after the insert succeeded, so a caller that gets one can look the task up. Encoding and sealing
// come before the lease, so their failure leaves no row.
Result<std::string> Database::EnqueueTask(std::string_view task_type, std::string_view server_id,
                                          std::string_view guild_id, const nlohmann::json& payload, int64_t priority) {
    std::string id = NewTaskID();
    auto text = json_text(payload);
    if (!text) return fail_wrap("failed to marshal payload", text.error());
    // Start and restart payloads carry the game's passwords and the Steam login.
    SealedPayload stored{*text, kSealedClear};
    // An empty payload stays empty and is marked kSealedClear, as set above.
    if (!text->empty()) {
        auto sealed = sealPayload(*text);
        if (!sealed) return fail_wrap("failed to enqueue task", sealed.error());
        stored = std::move(*sealed);
    }
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to enqueue task", c.error());
    try {
        // created_at from the store's clock: same form and base as the column
        // default, and the due order follows the same time as the due check.
        SQLite::Statement st(c->db(),
                             "INSERT INTO task_queue (id, task_type, server_id, guild_id, payload_json, sealed, status, "
                             "priority, max_attempts, created_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, 3, ?)");
        st.bind(1, id);
        bind_text(st, 2, task_type);
        bind_text(st, 3, server_id);
        bind_text(st, 4, guild_id);
        st.bind(5, stored.text);
        st.bind(6, stored.sealed);
        st.bind(7, static_cast<int64_t>(priority));
        st.bind(8, now_text());
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to enqueue task", sql_error(e));
    }
    return id;
}

Result<std::vector<Task>> Database::GetPendingTasks(int64_t limit) {
    // rowid keeps queueing order among tasks of the same second; the order is
    // that of idx_task_priority, whose entries end with the rowid.
    std::string now = now_text();
    // Lists tasks that are due, highest priority first. INDEXED BY is binding: SQLite refuses to
    // prepare the query if that index is missing or cannot be used, so a change to the index must
    // be matched here. retry_after is compared as text, which works only while it has the same
    // form as now.
    return read_tasks(conn_,
                      fmt::format("SELECT {} FROM task_queue INDEXED BY idx_task_status "
                                  "WHERE status = 'pending' AND (retry_after IS NULL OR retry_after <= ?) "
                                  "ORDER BY priority DESC, created_at ASC, rowid ASC LIMIT ?",
                                  kTaskColumns),
                      "failed to get pending tasks", [&](SQLite::Statement& q) {
                          q.bind(1, now);
                          q.bind(2, static_cast<int64_t>(limit));
                      });
}

Result<std::vector<Task>> Database::GetServerHeadTasks(int64_t limit) {
    // A server's order is the order of queueing (created_at, then rowid),
    // whatever the priority; a task waiting for its retry still holds the
    // server's later tasks behind it.
    std::string now = now_text();
    // Example for one server: A was queued at 10:00:00 and waits until 10:02:00, B was queued at
    // 10:00:01. At 10:01:00 neither is returned, as A is not due and B has A before it. IS instead
    // of = makes tasks with a NULL server_id count as one queue. Only pending tasks hold others
    // back; a running one does not. Priority then orders the heads of different servers.
    return read_tasks(conn_,
                      fmt::format("SELECT {} FROM task_queue t "
                                  "WHERE t.status = 'pending' AND (t.retry_after IS NULL OR t.retry_after <= ?) "
                                  "AND NOT EXISTS (SELECT 1 FROM task_queue e WHERE e.server_id IS t.server_id "
                                  "AND e.status = 'pending' AND (e.created_at < t.created_at OR "
                                  "(e.created_at = t.created_at AND e.rowid < t.rowid))) "
                                  "ORDER BY t.priority DESC, t.created_at ASC, t.rowid ASC LIMIT ?",
                                  kTaskColumns),
                      "failed to get pending tasks", [&](SQLite::Statement& q) {
                          q.bind(1, now);
                          q.bind(2, static_cast<int64_t>(limit));
                      });
}

// An unknown id is the error not_found, not an empty result. FailTask uses this method too and
// passes its error on.
Result<Task> Database::GetTaskByID(std::string_view id) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to get task", c.error());
    try {
        SQLite::Statement q(c->db(), fmt::format("SELECT {} FROM task_queue WHERE id = ?", kTaskColumns));
        bind_text(q, 1, id);
        if (!q.executeStep()) return fail(fmt::format("task not found: {}", id), Errc::not_found);
        auto t = scan_task(q);
        if (!t) return fail_wrap("failed to get task", t.error());
        return std::move(*t);
    } catch (const std::exception& e) {
        return fail_wrap("failed to get task", sql_error(e));
    }
}

// Moves a task to a new status, with rules that depend on the target. A cancelled task is final:
// none of the three statements changes it. Only a move to running reports that no row matched; the
// other moves return ok in that case.
Status Database::UpdateTaskStatus(std::string_view id, std::string_view status, int64_t progress) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to update task status", c.error());
    std::string now = now_text();
    try {
        std::optional<SQLite::Statement> st;
        if (status == kTaskRunning) {
            // Only a pending task is taken: one cancelled after the poll read it
            // must not run.
            st.emplace(c->db(),
                       "UPDATE task_queue SET status = 'running', progress = ?, attempts = attempts + 1, "
                       "started_at = COALESCE(started_at, ?) WHERE id = ? AND status = 'pending'");
            st->bind(1, static_cast<int64_t>(progress));
            st->bind(2, now);
            bind_text(*st, 3, id);
        } else if (status == kTaskCompleted) {
            // The progress argument is ignored here: a completed task stands at 100.
            st.emplace(c->db(),
                       "UPDATE task_queue SET status = 'completed', progress = 100, completed_at = ? "
                       "WHERE id = ? AND status <> 'cancelled'");
            st->bind(1, now);
            bind_text(*st, 2, id);
        } else {
            st.emplace(c->db(),
                       "UPDATE task_queue SET status = ?, progress = ? WHERE id = ? AND status <> 'cancelled'");
            bind_text(*st, 1, status);
            st->bind(2, static_cast<int64_t>(progress));
            bind_text(*st, 3, id);
        }
        // No row changed means the task was not taken, and the caller must not run it. The second
        // query finds out why: unknown id, cancelled in the meantime, or in some other status. The
        // error code keeps cancellation apart from a wrong state.
        if (st->exec() == 0 && status == kTaskRunning) {
            SQLite::Statement q(c->db(), "SELECT status FROM task_queue WHERE id = ?");
            bind_text(q, 1, id);
            if (!q.executeStep())
                return fail_wrap("failed to update task status",
                                 Error(fmt::format("task not found: {}", id), Errc::not_found));
            return fail_wrap("failed to update task status",
                             Error(fmt::format("task {} is {}, not pending", id, q.getColumn(0).getString()),
                                   q.getColumn(0).getString() == kTaskCancelled ? Errc::cancelled : Errc::invalid));
        }
    } catch (const std::exception& e) {
        return fail_wrap("failed to update task status", sql_error(e));
    }
    return ok();
}

// Ends a failed run: the task goes back to pending with a delay while runs are left, otherwise it
// becomes failed. A cancelled task is left alone and gives ok.
Status Database::FailTask(std::string_view id, std::string_view error_text) {
    // One lease over the read and the write: a cancel cannot slip in between.
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to get task", c.error());
    // GetTaskByID takes a lease of its own while this one is held, so conn_.acquire() must allow
    // nesting.
    auto t = GetTaskByID(id);
    if (!t) return fail(t.error());
    if (t->Status == kTaskCancelled) return ok();
    TimePoint now = clock_();
    if (t->Attempts < t->MaxAttempts) {
        // With three runs allowed, the first failure has attempts 1 and waits 120 seconds, the
        // second has 2 and waits 300, and the third no longer gets here since 3 < 3 is false. The
        // 30 seconds apply to a task failed with attempts at 0. The clamp keeps the index inside
        // the array for larger limits.
        auto wait = kBackoff[static_cast<size_t>(std::clamp<int64_t>(t->Attempts, 0, 2))];
        try {
            SQLite::Statement st(c->db(),
                                 "UPDATE task_queue SET status = 'pending', error = ?, retry_after = ? "
                                 "WHERE id = ? AND status <> 'cancelled'");
            bind_text(st, 1, error_text);
            st.bind(2, sqlite_timestamp(now + wait));
            bind_text(st, 3, id);
            st.exec();
        } catch (const std::exception& e) {
            return fail_wrap("failed to schedule task retry", sql_error(e));
        }
        return ok();
    }
    // No runs are left. completed_at is set here too, because CleanupOldTasks removes failed tasks
    // by that time.
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE task_queue SET status = 'failed', error = ?, completed_at = ? "
                             "WHERE id = ? AND status <> 'cancelled'");
        bind_text(st, 1, error_text);
        st.bind(2, sqlite_timestamp(now));
        bind_text(st, 3, id);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to mark task as failed", sql_error(e));
    }
    return ok();
}

// Marks a task as completed and stores its result. A null result is stored as empty text. Unknown
// and cancelled tasks stay unchanged, and the call still returns ok.
Status Database::CompleteTask(std::string_view id, const nlohmann::json& result) {
    auto text = json_text(result);
    if (!text) return fail_wrap("failed to marshal result", text.error());
    // A plain text result is encoded as JSON like any other value.
    if (result.is_string()) text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to complete task", c.error());
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE task_queue SET status = 'completed', progress = 100, result_json = ?, "
                             "completed_at = ? WHERE id = ? AND status <> 'cancelled'");
        st.bind(1, *text);
        st.bind(2, now_text());
        bind_text(st, 3, id);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to complete task", sql_error(e));
    }
    return ok();
}

// Marks the task only; it does not stop a run in progress. The status conditions in CompleteTask,
// FailTask and UpdateTaskStatus then keep a late outcome from overwriting the cancellation.
Status Database::CancelTask(std::string_view id) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to cancel task", c.error());
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE task_queue SET status = 'cancelled', completed_at = ? "
                             "WHERE id = ? AND status IN ('pending', 'running')");
        st.bind(1, now_text());
        bind_text(st, 2, id);
        // No match covers both an unknown id and a task that had already ended; the caller gets
        // not_found for either.
        if (st.exec() == 0) return fail("task not found or already completed", Errc::not_found);
    } catch (const std::exception& e) {
        return fail_wrap("failed to cancel task", sql_error(e));
    }
    return ok();
}

// Deletes finished tasks a week after their end. On the 8th at 12:00, what ended before the 1st at
// 12:00 goes. A row without completed_at is kept, because comparing NULL is not true.
Status Database::CleanupOldTasks() {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to cleanup old tasks", c.error());
    try {
        // The deleted rows carry payloads, so their space is overwritten as well.
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(),
                             "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
                             "AND completed_at < ?");
        st.bind(1, sqlite_timestamp(clock_() - kKeepFinished));
        if (st.exec() > 0) truncateWal(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("failed to cleanup old tasks", sql_error(e));
    }
    return ok();
}

// Newest first, with rowid deciding within the same second: the reverse of the order in which
// tasks are taken. In SQLite a negative limit means no limit.
Result<std::vector<Task>> Database::GetTasksByServer(std::string_view server_id, int64_t limit) {
    return read_tasks(conn_,
                      fmt::format("SELECT {} FROM task_queue WHERE server_id = ? "
                                  "ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                  kTaskColumns),
                      "failed to get tasks by server", [&](SQLite::Statement& q) {
                          bind_text(q, 1, server_id);
                          q.bind(2, static_cast<int64_t>(limit));
                      });
}

// As GetTasksByServer, narrowed to one status. The status is compared as given, so an unknown one
// yields an empty list.
Result<std::vector<Task>> Database::GetTasksByServerAndStatus(std::string_view server_id, std::string_view status,
                                                              int64_t limit) {
    return read_tasks(conn_,
                      fmt::format("SELECT {} FROM task_queue WHERE server_id = ? AND status = ? "
                                  "ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                  kTaskColumns),
                      "failed to get tasks by server and status", [&](SQLite::Statement& q) {
                          bind_text(q, 1, server_id);
                          bind_text(q, 2, status);
                          q.bind(3, static_cast<int64_t>(limit));
                      });
}

// Treats every running row as left over from a process that stopped, so it must be called before
// any task is started; otherwise it would requeue a task still at work.
Result<RecoveredTasks> Database::RecoverInterruptedTasks() {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to recover interrupted tasks", c.error());
    RecoveredTasks out;
    try {
        SQLite::Transaction tx(c->db());
        {
            // This update must come first, since the next one takes every row still running. A
            // task at 3 of 3 attempts fails here; one at 1 of 3 passes on to be requeued.
            SQLite::Statement st(c->db(),
                                 "UPDATE task_queue SET status = 'failed', error = ?, completed_at = ? "
                                 "WHERE status = 'running' AND attempts >= max_attempts");
            st.bind(1, "task interrupted: the daemon stopped during its last run");
            st.bind(2, now_text());
            out.failed = st.exec();
        }
        {
            // attempts is not lowered, so the interrupted run counts as used, which keeps a task
            // that brings the daemon down from being requeued forever. Clearing retry_after makes
            // it due at once.
            SQLite::Statement st(c->db(),
                                 "UPDATE task_queue SET status = 'pending', retry_after = NULL WHERE status = 'running'");
            out.requeued = st.exec();
        }
        tx.commit();
    } catch (const std::exception& e) {
        return fail_wrap("failed to recover interrupted tasks", sql_error(e));
    }
    return out;
}

}  // namespace korvane::database
