// Game-server state rows (table gameserver_processes), accepted starts,
// start settings, and the sealing of the start payloads they keep.
#include <array>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"
#include "security/seal.hpp"

namespace korvane::database {

using namespace detail;

namespace detail {

// With secure_delete on, SQLite overwrites deleted content with zeros instead of only marking its
// space as free. The setting belongs to the connection, not to a statement, so the guard notes the
// former value and puts it back when it is destroyed. Create it after taking the lease and before
// the statement or transaction that deletes: objects declared later are destroyed first, so their
// work ends while the setting is still on.
SecureDelete::SecureDelete(SQLite::Database& db) : db_(db) {
    SQLite::Statement q(db_, "PRAGMA secure_delete");
    if (q.executeStep()) was_ = q.getColumn(0).getInt();
    db_.exec("PRAGMA secure_delete = ON");
}

// Restoring can throw, and an exception leaving a destructor would end the process, above all
// while another one is unwinding. A failure is therefore dropped, and the connection then keeps
// the setting it has.
SecureDelete::~SecureDelete() {
    try {
        // Fast mode has to be named by its word: SQLite reads a plain number here as a boolean, so
        // writing 2 would switch to ON. The values 0 and 1 can go in as numbers.
        db_.exec(was_ == 2 ? std::string("PRAGMA secure_delete = FAST")
                           : fmt::format("PRAGMA secure_delete = {}", was_));
    } catch (const std::exception&) {
    }
}

// Copies the write-ahead log into the database file and cuts the log to zero length. Without it,
// older page images that hold a deleted or replaced payload could stay in the log after the row is
// gone. Call it after the change has been committed, because SQLite refuses a checkpoint on a
// connection with an open write transaction.
void truncateWal(SQLite::Database& db) {
    try {
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
        // Only logged: the delete or rewrite before it has already been committed, so the caller's
        // operation still counts as done.
        log::linef("⚠️  [DB] WAL-Checkpoint fehlgeschlagen: {}", e.what());
    }
}

}  // namespace detail

namespace {

// scan_state reads these columns by position, from id at 0 to sealed at 19. A column put in the
// middle shifts every index after it, so a new one belongs at the end, together with its read in
// scan_state.
constexpr const char* kStateColumns =
    "id, rootserver_id, server_id, mysql_id, system_user, pid, status, cpu_usage, ram_usage, last_heartbeat, "
    "health_check_failures, install_path, data_path, start_time, crash_count, last_crash, config_json, created_at, "
    "updated_at, sealed";

// Turns the current row of a query over kStateColumns into a ServerState. The statement must
// already stand on a row. A time that cannot be read fails the whole row, while a payload that
// cannot be opened only leaves ConfigJSON empty and is logged.
Result<ServerState> scan_state(SQLite::Statement& q) {
    ServerState s;
    s.ID = q.getColumn(0).getInt64();
    s.RootServerID = q.getColumn(1).getInt64();
    s.ServerID = column_text(q.getColumn(2));
    s.MySQLID = column_opt_int(q.getColumn(3));
    s.SystemUser = column_text(q.getColumn(4));
    s.PID = column_opt_int(q.getColumn(5));
    s.Status = column_text(q.getColumn(6));
    s.CPUUsage = q.getColumn(7).getDouble();
    s.RAMUsage = q.getColumn(8).getInt64();
    // read_time has two layers: the outer result says whether the text could be read, the inner
    // optional whether there was a time. Optional fields such as LastHeartbeat take the inner
    // value as it is, so a missing heartbeat stays distinct from an unreadable one.
    auto hb = read_time(q.getColumn(9));
    if (!hb) return fail(hb.error());
    s.LastHeartbeat = *hb;
    s.HealthCheckFailures = q.getColumn(10).getInt64();
    s.InstallPath = column_text(q.getColumn(11));
    s.DataPath = column_text(q.getColumn(12));
    auto st = read_time(q.getColumn(13));
    if (!st) return fail(st.error());
    s.StartTime = *st;
    s.CrashCount = q.getColumn(14).getInt64();
    auto lc = read_time(q.getColumn(15));
    if (!lc) return fail(lc.error());
    s.LastCrash = *lc;
    // A payload that does not open (seal key lost): the row without one.
    if (auto p = openPayload(q.getColumn(16), q.getColumn(19)))
        s.ConfigJSON = std::move(*p);
    else
        log::linef("⚠️  [DB] Einstellungen von Server {} nicht zu öffnen (Seal-Key verloren oder ersetzt?): {}",
                   s.ServerID, p.error());
    auto ca = read_time(q.getColumn(17));
    if (!ca) return fail(ca.error());
    // CreatedAt and UpdatedAt are not optional, so a missing time becomes the default TimePoint
    // rather than an error.
    s.CreatedAt = ca->value_or(TimePoint{});
    auto ua = read_time(q.getColumn(18));
    if (!ua) return fail(ua.error());
    s.UpdatedAt = ua->value_or(TimePoint{});
    return s;
}

// Shared reader for the state listings. The sql must select exactly kStateColumns, in that order.
// query_error is the prefix for failures to get the lease, to prepare and to step, so a caller
// sees its own operation named. No rows gives an empty vector.
Result<std::vector<ServerState>> read_states(Connection& conn, const std::string& sql, const char* query_error) {
    auto c = conn.acquire();
    if (!c) return fail_wrap(query_error, c.error());
    // Declared after the lease, so the statement is finalized before the connection is given back.
    // The optional lets it be built inside the try block and still be used after it.
    std::optional<SQLite::Statement> q;
    try {
        q.emplace(c->db(), sql);
    } catch (const std::exception& e) {
        return fail_wrap(query_error, sql_error(e));
    }
    std::vector<ServerState> out;
    try {
        while (q->executeStep()) {
            auto s = scan_state(*q);
            // One row that cannot be read ends the listing with an error; the rows gathered so far
            // are dropped, so a caller does not mistake a partial list for the full one.
            if (!s) return fail_wrap("failed to scan server state", s.error());
            out.push_back(std::move(*s));
        }
    } catch (const std::exception& e) {
        return fail_wrap(query_error, sql_error(e));
    }
    return out;
}

// The columns a save writes whether it creates the row or rewrites it, bound
// in this order by bind_saved_columns.
constexpr std::array<const char*, 14> kSavedColumns = {
    "rootserver_id",  "mysql_id",   "system_user", "pid",       "status",     "cpu_usage",   "ram_usage",
    "last_heartbeat", "health_check_failures",     "install_path", "data_path", "start_time", "config_json",
    "sealed"};

// Binds kSavedColumns to the parameters 1 to 14, config_json as the sealed
// text (empty stays empty); returns the next index.
int bind_saved_columns(SQLite::Statement& st, const ServerState& s, const SealedPayload& config) {
    // The indexes follow kSavedColumns by position, and the compiler does not check this. Adding
    // or moving a column means changing the array, these calls and the returned index together;
    // otherwise values land in the wrong columns without an SQL error.
    st.bind(1, static_cast<int64_t>(s.RootServerID));
    bind_opt_int(st, 2, s.MySQLID);
    bind_text(st, 3, s.SystemUser);
    bind_opt_int(st, 4, s.PID);
    bind_text(st, 5, s.Status);
    st.bind(6, s.CPUUsage);
    st.bind(7, static_cast<int64_t>(s.RAMUsage));
    bind_opt_time(st, 8, s.LastHeartbeat);
    st.bind(9, static_cast<int64_t>(s.HealthCheckFailures));
    bind_text(st, 10, s.InstallPath);
    bind_text(st, 11, s.DataPath);
    bind_opt_time(st, 12, s.StartTime);
    // text and sealed describe one value and must be written together: openPayload is given the
    // sealed column to know how the text is stored. A new marker beside an old text would make the
    // payload unreadable.
    bind_text(st, 13, config.text);
    st.bind(14, config.sealed);
    // The first free parameter after the 14 saved columns. The insert continues here with
    // crash_count, the update with server_id.
    return 15;
}

// A new row: the saved columns, then the crash counters and the server id.
const std::string& insertSql() {
    // Built on first use and then reused; C++ runs the initializer of a local static once, even
    // when several threads arrive together.
    static const std::string sql = [] {
        std::string cols, marks;
        for (const char* c : kSavedColumns) {
            cols += fmt::format("{}, ", c);
            marks += "?, ";
        }
        // The lists in cols and marks each end with a comma and a space, so the three fixed
        // columns can follow directly. That makes 17 parameters: 1 to 14 from kSavedColumns, then
        // crash_count as 15, last_crash as 16 and server_id as 17.
        return fmt::format("INSERT INTO gameserver_processes ({}crash_count, last_crash, server_id) VALUES ({}?, ?, ?)",
                           cols, marks);
    }();
    return sql;
}

// Rewrites the saved columns of one server. With 14 assignments, the server_id in the WHERE clause
// is parameter 15, the index bind_saved_columns returns. crash_count and last_crash are absent
// from the SET list.
const std::string& updateSql() {
    static const std::string sql = [] {
        std::string sets;
        // The separator goes in front of every entry but the first, so the list does not end in a
        // comma before WHERE.
        for (const char* c : kSavedColumns) sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", c);
        return fmt::format("UPDATE gameserver_processes SET {} WHERE server_id = ?", sets);
    }();
    return sql;
}

}  // namespace

// Creates the server's row or rewrites it, looked up by ServerID. CrashCount and LastCrash of the
// argument count only when the row is created; on a rewrite they are ignored. Sealing comes first,
// so a payload that cannot be sealed fails the save before the database is touched.
Status Database::SaveServerState(const ServerState& s) {
    // The configuration is the start payload: sealed as the start records are.
    SealedPayload sealedConfig;
    // An empty configuration is not sealed: the default SealedPayload is bound in its place, so
    // empty text is stored rather than the sealed form of nothing.
    if (!s.ConfigJSON.empty()) {
        auto sealed = sealPayload(s.ConfigJSON);
        if (!sealed) return fail_wrap("failed to save server state", sealed.error());
        sealedConfig = std::move(*sealed);
    }
    // The lease keeps the look-up and the write together, so two saves of the
    // same server cannot both decide to insert. (An INSERT ... ON CONFLICT
    // would spend an AUTOINCREMENT id on every rewrite, so the ids of later
    // rows would change.)
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to check server state", c.error());
    SQLite::Database& db = c->db();
    bool exists = false;
    try {
        SQLite::Statement q(db, "SELECT 1 FROM gameserver_processes WHERE server_id = ?");
        bind_text(q, 1, s.ServerID);
        // A row coming back is the answer; its value is not read.
        exists = q.executeStep();
    } catch (const std::exception& e) {
        return fail_wrap("failed to check server state", sql_error(e));
    }
    if (!exists) {
        try {
            SQLite::Statement st(db, insertSql());
            int i = bind_saved_columns(st, s, sealedConfig);
            // i is 15 here, so the three binds fill parameters 15, 16 and 17 in the order of
            // insertSql.
            st.bind(i, static_cast<int64_t>(s.CrashCount));
            bind_opt_time(st, i + 1, s.LastCrash);
            bind_text(st, i + 2, s.ServerID);
            st.exec();
        } catch (const std::exception& e) {
            return fail_wrap("failed to insert server state", sql_error(e));
        }
        return ok();
    }
    // A rewrite keeps crash_count and last_crash: the start path rewrites the row
    // at every automatic restart, and the crash limit must survive that.
    try {
        // The update replaces the stored configuration, so the bytes of the former payload are to
        // be overwritten too and not left in freed space.
        SecureDelete wipe(db);
        SQLite::Statement st(db, updateSql());
        // The inner call runs first, as an argument: it binds 1 to 14 and returns 15, which
        // becomes the index for the server id.
        bind_text(st, bind_saved_columns(st, s, sealedConfig), s.ServerID);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to update server state", sql_error(e));
    }
    return ok();
}

// Newest rows first. The list covers every status, and a row whose configuration cannot be opened
// is still in it, with an empty ConfigJSON.
Result<std::vector<ServerState>> Database::GetAllServerStates() {
    // id breaks ties between rows created within the same second.
    return read_states(conn_,
                       fmt::format("SELECT {} FROM gameserver_processes ORDER BY created_at DESC, id DESC", kStateColumns),
                       "failed to get server states");
}

// Goes by the stored status alone; whether the process with that pid still lives is not checked
// here. There is no ORDER BY, so callers must not rely on the order of the rows.
Result<std::vector<ServerState>> Database::GetRunningServers() {
    return read_states(conn_,
                       fmt::format("SELECT {} FROM gameserver_processes WHERE status = 'running'", kStateColumns),
                       "failed to get running servers");
}

// A heartbeat also clears the failure count, so IncrementHealthCheckFailures counts failures in a
// row, not in total. A server id without a row changes nothing and still returns ok.
Status Database::UpdateServerHeartbeat(std::string_view server_id, double cpu_percent, int64_t ram_mb) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to update heartbeat", c.error());
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE gameserver_processes SET last_heartbeat = ?, cpu_usage = ?, ram_usage = ?, "
                             "health_check_failures = 0 WHERE server_id = ?");
        st.bind(1, now_text());
        st.bind(2, cpu_percent);
        st.bind(3, static_cast<int64_t>(ram_mb));
        bind_text(st, 4, server_id);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to update heartbeat", sql_error(e));
    }
    return ok();
}

// Writes a status together with the fields that depend on it, in one statement, so no reader sees
// a new status with an old pid. pid is used for "running" only. An unknown server id changes no
// row and returns ok.
Status Database::UpdateServerStatus(std::string_view server_id, std::string_view status, std::optional<int64_t> pid) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to update server status", c.error());
    // Taken once, so a start writes the same text to start_time and last_heartbeat.
    std::string now = now_text();
    try {
        // The statement differs by branch and has no default constructor, so the optional holds it
        // until the one exec after the branches.
        std::optional<SQLite::Statement> st;
        if (status == "running") {
            // A start begins with a fresh heartbeat and no failures, so results from the former
            // run do not count against the new one. crash_count stays, because automatic restarts
            // pass through here too.
            st.emplace(c->db(),
                       "UPDATE gameserver_processes SET status = ?, pid = ?, start_time = ?, last_heartbeat = ?, "
                       "health_check_failures = 0 WHERE server_id = ?");
            bind_text(*st, 1, status);
            bind_opt_int(*st, 2, pid);
            st->bind(3, now);
            st->bind(4, now);
            bind_text(*st, 5, server_id);
        } else if (status == "stopped") {
            // A stop clears what belongs to a live process but keeps start_time and the crash
            // counters.
            st.emplace(c->db(),
                       "UPDATE gameserver_processes SET status = ?, pid = NULL, last_heartbeat = NULL WHERE server_id = ?");
            bind_text(*st, 1, status);
            bind_text(*st, 2, server_id);
        } else if (status == "crashed") {
            // The count is raised inside the SQL, from the stored value: a row at 2 goes to 3
            // without being read first. Calling this twice for the same crash counts it twice.
            st.emplace(c->db(),
                       "UPDATE gameserver_processes SET status = ?, pid = NULL, crash_count = crash_count + 1, "
                       "last_crash = ?, last_heartbeat = NULL WHERE server_id = ?");
            bind_text(*st, 1, status);
            st->bind(2, now);
            bind_text(*st, 3, server_id);
        } else {
            // Any other status changes the status column alone: pid, times and counters stay as
            // they were.
            st.emplace(c->db(), "UPDATE gameserver_processes SET status = ? WHERE server_id = ?");
            bind_text(*st, 1, status);
            bind_text(*st, 2, server_id);
        }
        st->exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to update server status", sql_error(e));
    }
    return ok();
}

// Returns the count including this failure: a stored 2 is written and returned as 3. It goes back
// to 0 through UpdateServerHeartbeat or a change to "running".
Result<int64_t> Database::IncrementHealthCheckFailures(std::string_view server_id) {
    // Both statements under one lease: the count read back is the one written.
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to increment health check failures", c.error());
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE gameserver_processes SET health_check_failures = health_check_failures + 1 "
                             "WHERE server_id = ?");
        bind_text(st, 1, server_id);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to increment health check failures", sql_error(e));
    }
    try {
        SQLite::Statement q(c->db(), "SELECT health_check_failures FROM gameserver_processes WHERE server_id = ?");
        bind_text(q, 1, server_id);
        // The update accepts an unknown server id silently, so a missing row shows up only here
        // and is reported as not_found.
        if (!q.executeStep()) return fail_wrap("failed to get health check failures", Error("sql: no rows in result set", Errc::not_found));
        return q.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return fail_wrap("failed to get health check failures", sql_error(e));
    }
}

// Removes the row with its sealed configuration and crash counters. Deleting a server that has no
// row counts as success, so the call can be repeated.
Status Database::DeleteServerState(std::string_view server_id) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to delete server state", c.error());
    try {
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(), "DELETE FROM gameserver_processes WHERE server_id = ?");
        bind_text(st, 1, server_id);
        // The checkpoint is spent only when a row went; without a deletion there is no payload to
        // clear from the log.
        if (st.exec() > 0) truncateWal(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("failed to delete server state", sql_error(e));
    }
    return ok();
}

// Keeps one row for each server: a second start replaces token, payload and acceptance time of the
// first. From then on the first token no longer matches, which is what EndAcceptedStart relies on.
Status Database::NoteAcceptedStart(const AcceptedStart& a) {
    auto sealed = sealPayload(a.PayloadJSON);
    if (!sealed) return fail_wrap("failed to note accepted start", sealed.error());
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to note accepted start", c.error());
    try {
        SecureDelete wipe(c->db());
        // The conflict clause needs a unique server_id in accepted_starts. accepted_at is set by
        // hand on a replacement because a column default applies to inserts only, and
        // GetAcceptedStarts sorts by it.
        SQLite::Statement st(c->db(),
                             "INSERT INTO accepted_starts (server_id, token, payload_json, sealed) VALUES (?, ?, ?, ?) "
                             "ON CONFLICT(server_id) DO UPDATE SET token = excluded.token, "
                             "payload_json = excluded.payload_json, sealed = excluded.sealed, "
                             "accepted_at = CURRENT_TIMESTAMP");
        bind_text(st, 1, a.ServerID);
        bind_text(st, 2, a.Token);
        bind_text(st, 3, sealed->text);
        st.bind(4, sealed->sealed);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to note accepted start", sql_error(e));
    }
    return ok();
}

// Removes the record only while it still carries the given token. If start A is replaced by start
// B and A ends late, A's token matches nothing and B's record stays. That case returns ok as well.
Status Database::EndAcceptedStart(std::string_view server_id, std::string_view token) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to end accepted start", c.error());
    try {
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(), "DELETE FROM accepted_starts WHERE server_id = ? AND token = ?");
        bind_text(st, 1, server_id);
        bind_text(st, 2, token);
        if (st.exec() > 0) truncateWal(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("failed to end accepted start", sql_error(e));
    }
    return ok();
}

// Lists the accepted starts, oldest first. CURRENT_TIMESTAMP has a resolution of one second, so
// server_id settles the order of starts accepted within the same second.
Result<std::vector<AcceptedStart>> Database::GetAcceptedStarts() {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to get accepted starts", c.error());
    std::vector<AcceptedStart> out;
    try {
        SQLite::Statement q(c->db(), "SELECT server_id, token, payload_json, sealed FROM accepted_starts "
                                     "ORDER BY accepted_at, server_id");
        while (q.executeStep()) {
            // PayloadJSON starts empty and is filled only if the payload opens, so an empty one
            // can also mean that it could not be read.
            AcceptedStart a{column_text(q.getColumn(0)), column_text(q.getColumn(1)), {}};
            // The start is kept without its payload: its outcome is still owed.
            if (auto p = openStartPayload(a.ServerID, q.getColumn(2), q.getColumn(3))) a.PayloadJSON = std::move(*p);
            else log::linef("⚠️  [DB] Angenommener Start: {}", p.error());
            out.push_back(std::move(a));
        }
    } catch (const std::exception& e) {
        return fail_wrap("failed to get accepted starts", sql_error(e));
    }
    return out;
}

// Stores all replies or none. Rows take their ids in the order of the vector, and GetKeptReplies
// returns them in that order.
Status Database::KeepReplies(const std::vector<KeptReply>& replies) {
    if (replies.empty()) return ok();
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to keep replies", c.error());
    try {
        // If the function returns or throws before commit, the transaction's destructor rolls
        // back. A reply that cannot be sealed halfway through thus leaves none of the earlier ones
        // behind.
        SQLite::Transaction tx(c->db());
        SQLite::Statement st(c->db(), "INSERT INTO kept_replies (command_id, frame, sent_line) VALUES (?, ?, ?)");
        for (const auto& r : replies) {
            // A reply may carry what the dashboard asked for (a file's text,
            // a password set): at rest it is sealed as start payloads are.
            // No earlier release reads these rows: the frame rests sealed whole.
            auto sealed = security::Encrypt(r.Frame);
            if (!sealed) return fail_wrap("failed to keep replies", sealed.error());
            bind_text(st, 1, r.CommandID);
            bind_text(st, 2, *sealed);
            bind_text(st, 3, r.SentLine);
            st.exec();
            // A statement that has run to its end must be reset before it can be bound and run for
            // the next reply.
            st.reset();
        }
        tx.commit();
    } catch (const std::exception& e) {
        return fail_wrap("failed to keep replies", sql_error(e));
    }
    return ok();
}

// Returns the kept replies whose row id is greater than after, in ascending order. To read on,
// pass the row of the last reply received: after 7, the next list begins at 8 or later.
Result<std::vector<KeptReply>> Database::GetKeptReplies(std::int64_t after) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to read kept replies", c.error());
    std::vector<KeptReply> out;
    try {
        SQLite::Statement q(c->db(), "SELECT id, command_id, frame, sent_line FROM kept_replies WHERE id > ? ORDER BY id");
        q.bind(1, static_cast<int64_t>(after));
        while (q.executeStep()) {
            const std::int64_t row = q.getColumn(0).getInt64();
            std::string id = column_text(q.getColumn(1));
            auto frame = security::Decrypt(column_text(q.getColumn(2)));
            // A frame that cannot be opened is logged and left out, but its row stays in the
            // table. It does not hold back the replies behind it, and the result can be shorter
            // than the number of stored rows.
            if (!frame) {
                log::linef("⚠️  [DB] Aufbewahrte Antwort (ID: {}) nicht zu öffnen (Seal-Key verloren oder ersetzt?): {}",
                           cut_text(id), frame.error());
                continue;
            }
            // The row id travels with the reply because DeleteKeptReply needs it.
            out.push_back({std::move(id), std::move(*frame), column_text(q.getColumn(3)), row});
        }
    } catch (const std::exception& e) {
        return fail_wrap("failed to read kept replies", sql_error(e));
    }
    return out;
}

// Deletes by row id, not by command id, so exactly one stored reply goes even if several share a
// command. A row that is already gone is not an error.
Status Database::DeleteKeptReply(std::int64_t row) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to delete kept reply", c.error());
    try {
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(), "DELETE FROM kept_replies WHERE id = ?");
        st.bind(1, static_cast<int64_t>(row));
        if (st.exec() > 0) truncateWal(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("failed to delete kept reply", sql_error(e));
    }
    return ok();
}

// Stores the start payload for a server or replaces the one it has. The status is not part of this
// statement: a new row gets the column's default, and an existing row keeps its status until
// SetServerSetupStatus changes it.
Status Database::SaveServerSetup(std::string_view server_id, std::string_view payload_json) {
    auto sealed = sealPayload(payload_json);
    if (!sealed) return fail_wrap("failed to save server setup", sealed.error());
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to save server setup", c.error());
    try {
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(),
                             "INSERT INTO server_setups (server_id, payload_json, sealed) VALUES (?, ?, ?) "
                             "ON CONFLICT(server_id) DO UPDATE SET payload_json = excluded.payload_json, "
                             "sealed = excluded.sealed, updated_at = CURRENT_TIMESTAMP");
        bind_text(st, 1, server_id);
        bind_text(st, 2, sealed->text);
        st.bind(3, sealed->sealed);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to save server setup", sql_error(e));
    }
    return ok();
}

// Changes the status alone. The last condition skips a row that already has it, so repeating a
// status does not move updated_at. An unknown server and an unchanged status both return ok.
Status Database::SetServerSetupStatus(std::string_view server_id, std::string_view status) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to set server setup status", c.error());
    try {
        SQLite::Statement st(c->db(),
                             "UPDATE server_setups SET status = ?, updated_at = CURRENT_TIMESTAMP "
                             "WHERE server_id = ? AND status <> ?");
        bind_text(st, 1, status);
        bind_text(st, 2, server_id);
        bind_text(st, 3, status);
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to set server setup status", sql_error(e));
    }
    return ok();
}

// Three outcomes must be told apart: an error, an empty optional when the server has no setup, and
// the setup itself. A payload that cannot be opened is an error here, whereas GetServerSetups
// skips such a row.
Result<std::optional<ServerSetup>> Database::GetServerSetup(std::string_view server_id) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to get server setup", c.error());
    try {
        SQLite::Statement q(c->db(),
                            "SELECT server_id, payload_json, status, sealed FROM server_setups WHERE server_id = ?");
        bind_text(q, 1, server_id);
        if (!q.executeStep()) return std::optional<ServerSetup>();
        auto payload = openStartPayload(server_id, q.getColumn(1), q.getColumn(3));
        if (!payload) return fail(payload.error());
        return std::optional<ServerSetup>(
            ServerSetup{column_text(q.getColumn(0)), std::move(*payload), column_text(q.getColumn(2))});
    } catch (const std::exception& e) {
        return fail_wrap("failed to get server setup", sql_error(e));
    }
}

Result<std::vector<ServerSetup>> Database::GetServerSetups() {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to get server setups", c.error());
    std::vector<ServerSetup> out;
    try {
        SQLite::Statement q(c->db(),
                            "SELECT server_id, payload_json, status, sealed FROM server_setups ORDER BY server_id");
        while (q.executeStep()) {
            std::string id = column_text(q.getColumn(0));
            auto payload = openStartPayload(id, q.getColumn(1), q.getColumn(3));
            // One setup that cannot be opened must not hide those of the other servers, so it is
            // logged and left out; its row stays in the table.
            if (!payload) {
                log::linef("⚠️  [DB] {}", payload.error());
                continue;
            }
            out.push_back({std::move(id), std::move(*payload), column_text(q.getColumn(2))});
        }
    } catch (const std::exception& e) {
        return fail_wrap("failed to get server setups", sql_error(e));
    }
    return out;
}

// Removes the setup with its payload; as with the other deletes, a missing row is success and the
// log is cut only if something was removed.
Status Database::DeleteServerSetup(std::string_view server_id) {
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to delete server setup", c.error());
    try {
        SecureDelete wipe(c->db());
        SQLite::Statement st(c->db(), "DELETE FROM server_setups WHERE server_id = ?");
        bind_text(st, 1, server_id);
        if (st.exec() > 0) truncateWal(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("failed to delete server setup", sql_error(e));
    }
    return ok();
}

// Brings stored payloads of four tables into the form that resealStored gives them. Rows already
// in that form are not written, so a repeated run changes nothing. All tables share one
// transaction: an error in the last one also undoes the first.
Status Database::sealStartPayloads() {
    // Each table with a payload that may carry secrets: its key and payload column.
    struct Sealed {
        const char* table;
        const char* key;
        const char* payload;
    };
    // Table and column names cannot be bound as parameters, so they are formatted into the SQL.
    // They must remain constants from this list.
    static constexpr Sealed kTables[] = {{"server_setups", "server_id", "payload_json"},
                                         {"accepted_starts", "server_id", "payload_json"},
                                         {"task_queue", "id", "payload_json"},
                                         {"gameserver_processes", "id", "config_json"}};
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    SQLite::Database& db = c->db();
    int64_t count = 0, unopened = 0;
    try {
        SecureDelete wipe(db);
        // Declared after the guard, so a rollback also happens before secure_delete is put back.
        SQLite::Transaction tx(db);
        for (const auto& t : kTables) {
            struct Row {
                std::string key, payload;
                int64_t sealed;
            };
            // The rows are read in full before any is rewritten, and the inner block finalizes the
            // SELECT first. Updating a table while a query still steps through it could show a row
            // twice or miss one.
            std::vector<Row> rows;
            {
                // The condition drops empty payloads and also NULL ones, since a comparison with
                // NULL is not true in SQL.
                SQLite::Statement q(db, fmt::format("SELECT {}, {}, sealed FROM {} WHERE {} <> ''", t.key, t.payload,
                                                    t.table, t.payload));
                // A row without a sealed marker is taken as clear text.
                while (q.executeStep())
                    rows.push_back({column_text(q.getColumn(0)), column_text(q.getColumn(1)),
                                    q.getColumn(2).isNull() ? kSealedClear : q.getColumn(2).getInt64()});
            }
            for (const auto& row : rows) {
                auto sealed = resealStored(row.payload, row.sealed);
                if (!sealed) {
                    // Sealed under a key that is gone: left as it is, its
                    // readers say so.
                    if (row.sealed == kSealedWhole) {
                        ++unopened;
                        continue;
                    }
                    // For any row not marked kSealedWhole, a failure ends the run, and the
                    // transaction rolls back what was rewritten so far.
                    return fail(sealed.error());
                }
                if (!sealed->changed) continue;
                SQLite::Statement u(
                    db, fmt::format("UPDATE {} SET {} = ?, sealed = ? WHERE {} = ?", t.table, t.payload, t.key));
                bind_text(u, 1, sealed->text);
                u.bind(2, sealed->sealed);
                // The key was read as text, even where the id column is an integer. SQLite applies
                // the column's affinity to the bound text in the comparison, so "12" finds row 12.
                bind_text(u, 3, row.key);
                u.exec();
                ++count;
            }
        }
        tx.commit();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    if (unopened > 0)
        log::linef("⚠️  [DB] {} gespeicherte Start-Nutzlasten nicht zu öffnen (Seal-Key verloren oder ersetzt?)",
                   unopened);
    // Nothing was rewritten, so there is no earlier payload text in the log to remove.
    if (count == 0) return ok();
    // Runs after the try block, when the transaction is closed; the lease is still held, so db
    // remains valid.
    truncateWal(db);
    log::linef("🔐 [DB] {} gespeicherte Start-Nutzlasten versiegelt", count);
    return ok();
}

}  // namespace korvane::database
