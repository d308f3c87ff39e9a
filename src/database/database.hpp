#pragma once
// The daemon's local SQLite store `korvane.db`: settings, root-server cache,
// offline event buffer, game-server state rows and the task queue, all over
// one connection.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "database/records.hpp"

namespace SQLite {
class Database;
}

namespace korvane::database {

// Source of "now" for every time the store writes or compares (due times,
// back-off, completion and clean-up). Tests inject one; the default is the
// system clock.
using Clock = std::function<TimePoint()>;

// The one SQLite connection of the process, shared by the store and by the
// packages that keep their own tables in the same file (port allocator, SFTP).
//
// Locking rule for users outside this folder: every use of the connection
// happens while holding a Lease from acquire(). Hold it for the whole of a
// statement sequence that must not interleave with others (a transaction, a
// read-then-write), read result sets completely while holding it, and drop it
// promptly; never block on anything else (network, other locks, the user's own
// waits) while holding it. The lock is recursive, so store operations may be
// called on the same thread while a Lease is held. SQLiteCpp throws
// SQLite::Exception: catch it at the call and turn it into an Error.
//
//   auto c = store.GetDB().acquire();
//   if (!c) return fail(c.error());
//   SQLite::Statement q(c->db(), "SELECT ...");
class Connection {
public:
    class Lease {
    public:
        SQLite::Database& db() const { return *db_; }

    private:
        friend class Connection;
        Lease(std::unique_lock<std::recursive_mutex> l, SQLite::Database* db) : lock_(std::move(l)), db_(db) {}
        std::unique_lock<std::recursive_mutex> lock_;
        SQLite::Database* db_;
    };

    // Waits until the connection is free and takes it. Fails once the store is closed.
    Result<Lease> acquire();

    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    friend class Database;
    std::recursive_mutex connection_mu_;  // guards db_ and every statement on it
    std::unique_ptr<SQLite::Database> db_;
};

// One-method views of the store for the game-server runtime.
class DBUpdater {
public:
    virtual ~DBUpdater() = default;
    virtual Status UpdateServerStatus(std::string_view server_id, std::string_view status,
                                      std::optional<int64_t> pid = std::nullopt) = 0;
};
class DatabaseHeartbeater {
public:
    virtual ~DatabaseHeartbeater() = default;
    virtual Status UpdateServerHeartbeat(std::string_view server_id, double cpu_percent, int64_t ram_mb) = 0;
};
class DatabaseStateCleaner {
public:
    virtual ~DatabaseStateCleaner() = default;
    virtual Status DeleteServerState(std::string_view server_id) = 0;
};

// The bound of the offline event buffer: the unsent rows and the bytes of
// their payload texts. Only streamed output is ever dropped to keep it: a row
// that takes the buffer past either drops the oldest unsent rows of streamed
// output (console lines, install and update output lines, init progress)
// until both are at nine tenths again, so that a long absence of the
// dashboard costs one trim (and one counted log line) per tenth, not one per
// event. Rows that carry a state or an outcome are never dropped; when they
// alone pass the bound they are kept, and that is logged once.
struct EventBufferLimit {
    int64_t rows = 10000;
    int64_t bytes = 32ll << 20;
};

// A new task id (a random UUID, as EnqueueTask gives its rows).
std::string NewTaskID();

// Whether an event of this namespace and action is streamed output (console
// lines, install and update output lines, init progress), the only kind the
// buffer's bound drops; every other event carries a state or an outcome.
bool IsStreamedEvent(std::string_view ns, std::string_view action);

// Where a drain of the event buffer stands: behind this row in buffer order
// (the order of buffering, not the clock's). Default: before the first row.
struct EventCursor {
    int64_t id = 0;
};

// What RecoverInterruptedTasks did.
struct RecoveredTasks {
    int64_t requeued = 0;  // put back to "pending"
    int64_t failed = 0;    // attempts used up: "failed"
};

// Start payloads carry secrets (the game's passwords, the hoster's Steam
// login): accepted starts, start settings, task payloads and the state rows'
// config_json rest as the JSON they are, with the values that carry secrets
// (the environment, the settings, any password or token) each sealed with
// the seal key (security::Encrypt) inside them and opened on reading, so an
// earlier release still reads their stop sequence after a rollback. Rows an
// earlier build wrote in the clear or sealed whole are read as they are and
// brought into that form when the store opens. What their writes and deletes
// free is zeroed (secure_delete), and a delete truncates the -wal, so no old
// bytes of them stay in the file or its journal. A task payload or
// config_json that does not open (seal key lost) reads as empty.
class Database final : public DBUpdater, public DatabaseHeartbeater, public DatabaseStateCleaner {
public:
    struct Options {
        Clock clock;  // empty: system clock
        EventBufferLimit eventBuffer;
    };

    // Opens (creating when missing, mode 0600) the store at path, checks that an
    // existing file is a sound database of this daemon (else fails and leaves it
    // untouched), and runs the schema and its migrations.
    static Result<std::unique_ptr<Database>> New(const std::filesystem::path& path, Options opts = {});
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Status Close();
    // The shared connection; see Connection for the locking rule.
    Connection& GetDB() { return conn_; }
    const std::filesystem::path& path() const { return path_; }
    // "Now" of the store's clock.
    TimePoint now() const;

    // Settings.
    Status SetConfig(std::string_view key, std::string_view value);

    // Root-server cache.
    Status CacheRootServer(const RootServerCache& rs);
    Result<std::vector<RootServerCache>> GetAllRootServers();
    Status DeleteRootServer(int64_t mysql_id);
    // The rootserver_cache row id of a root server (Errc::not_found when it is not cached).
    Result<int64_t> RootServerRowID(int64_t mysql_id);

    // Offline event buffer: in the order of buffering (the row id, whatever
    // the clock did meanwhile), bounded by Options::eventBuffer (also at
    // opening). LogEvent gives the number of unsent rows of streamed output it
    // dropped to stay within the bound (the new row among them when it is
    // streamed output and nothing older is left to drop) and logs it in one
    // counted line.
    Result<int64_t> LogEvent(std::string_view event_type, std::string_view entity_type, std::string_view entity_id,
                             std::string_view data_json);
    Result<std::vector<EventLog>> GetUnsentEvents(int64_t limit);
    // Up to limit unsent rows behind the cursor, oldest first; the cursor
    // moves to the last row read. Rows buffered meanwhile come behind it.
    Result<std::vector<EventLog>> GetUnsentEventsAfter(EventCursor& cursor, int64_t limit);
    Status MarkEventAsSent(int64_t id);
    Status IncrementEventRetry(int64_t id);
    // Deletes one buffered event (a row that can never be sent).
    Status DeleteEvent(int64_t id);
    // Deletes the delivered events sent more than 7 days ago, so that the
    // buffer does not grow for ever; unsent rows stay.
    Status CleanupDeliveredEvents();
    // Deletes the audit rows (one per SFTP login attempt) older than 90 days,
    // so that attempts from outside cannot fill the disk over time.
    Status CleanupOldAuditLog();

    // Game-server state rows. SaveServerState inserts, or rewrites the row of the
    // server id; a rewrite keeps the row's crash_count and last_crash.
    Status SaveServerState(const ServerState& s);
    Result<std::vector<ServerState>> GetAllServerStates();  // newest row first
    Result<std::vector<ServerState>> GetRunningServers();
    Status UpdateServerHeartbeat(std::string_view server_id, double cpu_percent, int64_t ram_mb) override;
    Status UpdateServerStatus(std::string_view server_id, std::string_view status,
                              std::optional<int64_t> pid = std::nullopt) override;
    Result<int64_t> IncrementHealthCheckFailures(std::string_view server_id);
    Status DeleteServerState(std::string_view server_id) override;

    // Accepted starts. Note writes down (or replaces) the server's accepted
    // start; End removes it only while it is the one of that token, so a
    // start that ends after the next one was accepted leaves the newer one.
    // A payload that does not open (seal key lost) reads as empty, logged:
    // the start's outcome is still owed.
    Status NoteAcceptedStart(const AcceptedStart& a);
    Status EndAcceptedStart(std::string_view server_id, std::string_view token);
    Result<std::vector<AcceptedStart>> GetAcceptedStarts();

    // Replies handed to the successor process. Keep appends them in one
    // transaction (all or none); Get reads the rows after row `after`, oldest
    // first; a row stays until Delete, once its reply was written, so that a
    // successor that dies before it wrote them leaves them to the next one.
    Status KeepReplies(const std::vector<KeptReply>& replies);
    Result<std::vector<KeptReply>> GetKeptReplies(std::int64_t after);
    Status DeleteKeptReply(std::int64_t row);

    // Start settings. Save writes the payload (the status stays, "offline"
    // for a new row); SetStatus changes the status of a row that exists.
    // A payload that does not open is an error of Get, and a row the list
    // leaves out (logged): the server is followed as one without settings.
    Status SaveServerSetup(std::string_view server_id, std::string_view payload_json);
    Status SetServerSetupStatus(std::string_view server_id, std::string_view status);
    Result<std::optional<ServerSetup>> GetServerSetup(std::string_view server_id);
    Result<std::vector<ServerSetup>> GetServerSetups();
    Status DeleteServerSetup(std::string_view server_id);

    // Task queue.
    // payload: null = absent (empty text), a JSON string is stored as its text,
    // anything else as its JSON encoding.
    Result<std::string> EnqueueTask(std::string_view task_type, std::string_view server_id,
                                    std::string_view guild_id, const nlohmann::json& payload, int64_t priority);
    // Due tasks: pending, retry time passed; priority first, then oldest.
    Result<std::vector<Task>> GetPendingTasks(int64_t limit);
    // The due tasks that come first in their server's queue (no pending task
    // of the same server was queued before them, due or not), in due order.
    Result<std::vector<Task>> GetServerHeadTasks(int64_t limit);
    Result<Task> GetTaskByID(std::string_view id);
    // "running" takes only a pending task (a task cancelled meanwhile is not run:
    // the error has code Errc::cancelled); "completed" never overrides "cancelled".
    Status UpdateTaskStatus(std::string_view id, std::string_view status, int64_t progress);
    // Retry after 120 s then 300 s; the failure that uses up max_attempts is final.
    // A cancelled task stays cancelled.
    Status FailTask(std::string_view id, std::string_view error_text);
    // result: null = absent (empty text). A cancelled task stays cancelled.
    Status CompleteTask(std::string_view id, const nlohmann::json& result = nullptr);
    Status CancelTask(std::string_view id);
    Status CleanupOldTasks();
    Result<std::vector<Task>> GetTasksByServer(std::string_view server_id, int64_t limit);
    Result<std::vector<Task>> GetTasksByServerAndStatus(std::string_view server_id, std::string_view status,
                                                        int64_t limit);
    // For the worker's start: tasks left "running" by a daemon that died go back
    // to "pending" (due at once), or to "failed" when their attempts are used up.
    Result<RecoveredTasks> RecoverInterruptedTasks();

private:
    Database(std::filesystem::path path, Clock clock, EventBufferLimit eventLimit);
    Status initSchema();
    Status spalteNachruesten(std::string_view table, std::string_view column, std::string_view type);
    Result<bool> hatSpalte(std::string_view table, std::string_view column);
    Status migriereSftpPasswoerter();
    // Brings the start payloads an earlier build wrote (in the clear, or
    // sealed whole) into the form they rest in: their secrets sealed inside.
    Status sealStartPayloads();
    Status indexStreamedEvents();
    std::string now_text() const;
    // Unsent rows and their payload bytes; counted from the table on first use.
    struct EventTally {
        int64_t rows = 0;
        int64_t bytes = 0;
    };
    Result<EventTally*> eventTally(SQLite::Database& db);
    Result<int64_t> trimEventBuffer(SQLite::Database& db, EventTally& tally);
    // A row left the unsent rows (sent or deleted) with this many payload bytes.
    void eventLeft(int64_t bytes);
    // Ends a crowded spell once the buffer is back at nine tenths of its bound.
    void settleEventTrim();
    void logDroppedEvents();
    // While the rows that are never dropped fill the buffer, every streamed row
    // is dropped as it comes; those drops are counted and logged per tenth of
    // the bound (or when the spell ends) instead of one line per event.
    struct EventTrimLog {
        int64_t unlogged = 0;   // dropped rows not yet in a log line
        bool crowded = false;   // the last trim ran out of streamed rows above nine tenths
        bool keptNoted = false; // the kept rows' passing of the bound is logged
    };

    Connection conn_;
    std::filesystem::path path_;
    Clock clock_;
    EventBufferLimit eventLimit_;
    // Guarded by the connection: read and written only while a Lease is held.
    std::optional<EventTally> eventTally_;
    EventTrimLog eventTrimLog_;
};

}  // namespace korvane::database
