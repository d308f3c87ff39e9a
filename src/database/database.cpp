/*
 * Keeps the daemon's local state in one SQLite file and serves settings, the root-server cache and
 * a buffer of events on their way to the dashboard. New vets or creates the file, opens it,
 * switches it to WAL, runs the schema and migrations, and only then hands out the store. The
 * queries reach the handle through a lease from conn_.acquire(), which holds the connection's
 * mutex for as long as it lives. That mutex also guards eventTally_, the running count of unsent
 * events and their bytes: buffering raises it, delivery and deletion lower it, and the trim holds
 * it against eventLimit_. SQLite's exceptions end here and leave as Status or Result.
 */
#include "database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "database/internal.hpp"
#include "database/schema.hpp"
#include "security/bcrypt.hpp"

namespace korvane::database {

using namespace detail;
namespace fs = std::filesystem;

// ---- Connection ----------------------------------------------------------

Connection::~Connection() = default;

// The lock is taken before db_ is tested and moves into the lease with the pointer, so Close
// cannot destroy the handle while a lease is alive. After Close, callers get an error instead of a
// null handle. Keep leases short: every other thread that needs the database waits for them.
Result<Connection::Lease> Connection::acquire() {
    std::unique_lock lock(connection_mu_);
    if (!db_) return fail("sql: database is closed");
    SQLite::Database* db = db_.get();
    return Lease(std::move(lock), db);
}

// ---- opening -------------------------------------------------------------

namespace {

// How long a statement waits for a lock held by another connection to the file before SQLite gives
// up with a busy error: 5000 ms are 5 s.
constexpr int kBusyTimeoutMs = 5000;
constexpr mode_t kFileMode = 0600;  // the file holds payloads with passwords

// Columns that the migrations add to older files; their absence is no sign of a
// foreign database.
bool migrated_column(std::string_view table, std::string_view column) {
    // This list has to match the spalteNachruesten calls in initSchema and
    // migriereSftpPasswoerter. A column added there but missing here would make check_existing
    // refuse older files before the migration could run. An audit_log without attempts, for
    // instance, has to pass.
    return (table == "audit_log" && (column == "remote_addr" || column == "attempts")) ||
           (table == "sftp_users" && column == "password_hash") ||
           ((table == "server_setups" || table == "accepted_starts" || table == "task_queue" ||
             table == "gameserver_processes") &&
            column == "sealed");
}

// Maps each table to the names of its columns. check_existing calls it on the opened file and on a
// reference built from kSchema, so both sides are read the same way. SQLite's internal tables are
// left out; a file without tables of its own gives an empty map.
std::map<std::string, std::set<std::string>> table_columns(SQLite::Database& db) {
    std::map<std::string, std::set<std::string>> out;
    std::vector<std::string> tables;
    {
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    }
    for (const auto& t : tables) {
        // Table names come from the file itself; quote them as identifiers.
        std::string quoted = "\"";
        // A quote inside the name is doubled, which is how SQL escapes it in a quoted identifier:
        // a"b becomes "a""b".
        for (char ch : t) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += "\"";
        SQLite::Statement q(db, "PRAGMA table_info(" + quoted + ")");
        auto& cols = out[t];
        while (q.executeStep()) cols.insert(q.getColumn(1).getString());
    }
    return out;
}

// Refuses a file that is not a sound database of this daemon, before anything
// is written to it. A database with tables of its own must carry the config
// table, and every table of the schema it has must have the schema's columns.
Status check_existing(SQLite::Database& db, const fs::path& path) {
    try {
        {
            // quick_check returns the single row "ok" for a sound file and one row per problem
            // otherwise. It does not compare index contents with the tables, which makes it
            // cheaper than integrity_check at every start.
            SQLite::Statement q(db, "PRAGMA quick_check");
            std::string report;
            // At most four rows are read, which keeps the error message short; a skipped header
            // row counts towards the four. Two problems are joined as "first; second".
            for (int i = 0; i < 4 && q.executeStep(); ++i) {
                std::string line = q.getColumn(0).getString();
                if (line.starts_with("***")) continue;  // "*** in database main ***"
                report += (report.empty() ? "" : "; ") + line;
            }
            // Anything but exactly "ok" refuses the file, including an empty report left when the
            // rows read were all skipped.
            if (report != "ok") return failf("{} ist beschädigt: {}", path.string(), report);
        }
        auto have = table_columns(db);
        // A valid SQLite file without tables counts as new: initSchema fills it later.
        if (have.empty()) return ok();
        // The expected columns come from running kSchema in a database in memory, so they follow
        // the schema without a second list to maintain.
        SQLite::Database ref(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ref.exec(kSchema);
        auto want = table_columns(ref);
        if (!have.contains("config"))
            return failf("{} ist keine Datenbank dieses Daemons (Tabelle config fehlt)", path.string());
        // The comparison goes one way. A schema table missing from the file passes, because
        // initSchema runs kSchema afterwards. Extra tables and columns pass too, and one of them
        // matters: the old password column of sftp_users, which migriereSftpPasswoerter still has
        // to convert.
        for (const auto& [table, cols] : want) {
            auto it = have.find(table);
            if (it == have.end()) continue;
            for (const auto& c : cols)
                if (!it->second.contains(c) && !migrated_column(table, c))
                    return failf("{} ist keine Datenbank dieses Daemons (Tabelle {} ohne Spalte {})",
                                 path.string(), table, c);
        }
        return ok();
    } catch (const std::exception& e) {
        // Reading a damaged page makes SQLite report an error rather than return rows, so an
        // exception from this block is taken as damage as well.
        return failf("{} ist beschädigt: {}", path.string(), e.what());
    }
}

// Creates the file with mode 0600 when it is missing; checks the header of an
// existing one. Returns whether the file already held data.
Result<bool> prepare_file(const fs::path& path) {
    // The first open is read-only and without O_CREAT, so an existing file is examined without
    // being changed, and ENOENT tells a missing file from an unreadable one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes the call fail if something has appeared at the path since the first open.
        // It also covers a dangling symlink: that gives ENOENT above, and here the call fails
        // instead of creating the link's target.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
        if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
        ::fchmod(fd, kFileMode);  // in spite of the umask
        ::close(fd);
        return false;
    }
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
    UniqueFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    // A directory can be opened read-only without an error, so the type needs a test of its own.
    if (!S_ISREG(st.st_mode)) return failf("{} ist keine Datei", path.string());
    // SQLite treats a file of zero bytes as a new database. It has no header yet, so it is
    // reported as holding no data and New skips check_existing.
    if (st.st_size == 0) return false;
    // The header of an SQLite 3 file: 15 characters and the closing zero byte make 16, all of
    // which are compared. A file of 1 to 15 bytes gives a short read below and is refused.
    static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    char head[16] = {};
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0)
        return failf("{} ist keine SQLite-Datenbank", path.string());
    return true;
}


}  // namespace

// The object starts without a connection; New moves the opened handle into conn_ afterwards. Until
// then acquire reports a closed database.
Database::Database(fs::path path, Clock clock, EventBufferLimit eventLimit)
    : path_(std::move(path)), clock_(std::move(clock)), eventLimit_(eventLimit) {
    // A caller that passes no clock gets the system clock, so now() and now_text() can call clock_
    // without testing it.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Does nothing after an explicit Close. A destructor has no way to return the status, so callers
// who need it call Close themselves.
Database::~Database() { (void)Close(); }

TimePoint Database::now() const { return clock_(); }
// The times written here come from clock_, not from SQLite's own clock, and share one text format
// with the limits of the cleanup methods, which compare them as text.
std::string Database::now_text() const { return sqlite_timestamp(clock_()); }

Result<std::unique_ptr<Database>> Database::New(const fs::path& path, Options opts) {
    if (auto st = make_dirs(path.parent_path(), 0755); !st)
        return fail_wrap("konnte Datenbank-Verzeichnis nicht erstellen", st.error());

    // Has to be finished before SQLite opens the file: closing any descriptor of a file drops the
    // process's POSIX locks on it, and SQLite relies on those locks.
    auto had_data = prepare_file(path);
    if (!had_data) return fail_wrap("konnte Datenbank nicht öffnen", had_data.error());

    std::unique_ptr<SQLite::Database> handle;
    try {
        // OPEN_CREATE is left out on purpose of the flow above: prepare_file has already made the
        // file with mode 0600, so SQLite does not create one with the mode the umask allows. If
        // the file vanishes in between, opening fails.
        handle = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX,
                                                    kBusyTimeoutMs);
    } catch (const std::exception& e) {
        return fail_wrap("konnte Datenbank nicht öffnen", sql_error(e));
    }
    if (*had_data) {
        if (auto st = check_existing(*handle, path); !st) return fail_wrap("konnte Datenbank nicht öffnen", st.error());
    }
    try {
        SQLite::Statement ping(*handle, "SELECT 1");
        (void)ping.executeStep();
    } catch (const std::exception& e) {
        return fail_wrap("datenbank-ping fehlgeschlagen", sql_error(e));
    }
    try {
        // The WAL mode is recorded in the file itself, so this must stay behind check_existing, or
        // a foreign database would be changed before it is refused. With WAL, synchronous = NORMAL
        // keeps the file consistent after a power failure, though the latest commits may be lost.
        handle->exec("PRAGMA journal_mode = WAL");
        handle->exec("PRAGMA synchronous = NORMAL");
    } catch (const std::exception& e) {
        return fail_wrap("konnte Datenbank nicht öffnen", sql_error(e));
    }
    // A file of an earlier run may have been made with looser permissions.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The -wal file holds recently written rows, payloads included, so it needs the same mode
        // as the database.
        fs::path p = path;
        p += suffix;
        struct stat st{};
        // lstat together with S_ISREG passes over symlinks and over a -wal or -shm that does not
        // exist. A file with mode 0644 differs from 0600 and is changed.
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != kFileMode)
            ::chmod(p.c_str(), kFileMode);
    }

    std::unique_ptr<Database> store(new Database(path, std::move(opts.clock), opts.eventBuffer));
    store->conn_.db_ = std::move(handle);
    if (auto st = store->initSchema(); !st) {
        (void)store->Close();
        return fail_wrap("schema-initialisierung fehlgeschlagen", st.error());
    }
    // A buffer of an earlier run (or under a larger bound) is brought within the bound at once.
    if (auto c = store->conn_.acquire(); c)
        if (auto t = store->eventTally(c->db()); t) (void)store->trimEventBuffer(c->db(), **t);
    log::linef("✅ SQLite-Datenbank initialisiert: {}", path.string());
    return store;
}

// Locks the mutex directly instead of calling acquire, which would report an already closed
// database as an error; here a second call returns ok. The lock waits until leases of other
// threads have ended.
Status Database::Close() {
    std::unique_lock lock(conn_.connection_mu_);
    if (!conn_.db_) return ok();
    logDroppedEvents();  // drops of a crowded spell not yet in a line
    try {
        conn_.db_.reset();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}

// ---- schema and migrations -----------------------------------------------

Status Database::initSchema() {
    // This lease lives to the end of the method while the helpers below take leases of their own,
    // so connection_mu_ has to be a mutex that the same thread can lock again. The whole sequence
    // runs at every open, so each step must be repeatable.
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        // Comes first, because the index and the added columns below refer to tables that the
        // schema creates.
        c->db().exec(kSchema);
    } catch (const std::exception& e) {
        return fail_wrap("fehler beim Ausführen des Schemas", sql_error(e));
    }
    if (auto st = indexStreamedEvents(); !st) return st;
    if (auto st = spalteNachruesten("audit_log", "remote_addr", "TEXT"); !st) return st;
    // Failed logins of one source in one minute share a row and count here.
    if (auto st = spalteNachruesten("audit_log", "attempts", "INTEGER NOT NULL DEFAULT 1"); !st) return st;
    // Payloads an earlier build wrote are in the clear (sealed = 0).
    for (const char* table : {"server_setups", "accepted_starts", "task_queue", "gameserver_processes"})
        if (auto st = spalteNachruesten(table, "sealed", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
    // Needs the sealed columns added just above. A failure here is only logged, while a failure of
    // any other step makes New fail.
    if (auto st = sealStartPayloads(); !st)
        log::linef("⚠️  [DB] Start-Nutzlasten nicht versiegelt (bleiben lesbar, nächster Versuch beim nächsten Öffnen): {}",
                   st.error());
    return migriereSftpPasswoerter();
}

Result<bool> Database::hatSpalte(std::string_view table, std::string_view column) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    // table is always a constant of this code.
    std::optional<SQLite::Statement> q;
    // The statement sits in an optional so that preparing and stepping can have separate try
    // blocks: a failure to prepare names the table in its message.
    try {
        q.emplace(c->db(), fmt::format("PRAGMA table_info({})", table));
    } catch (const std::exception& e) {
        return fail_wrap(fmt::format("table_info({}) fehlgeschlagen", table), sql_error(e));
    }
    try {
        while (q->executeStep())
            if (q->getColumn(1).getString() == column) return true;
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return false;
}

// ALTER TABLE has no IF NOT EXISTS for columns, so the column is looked up first and a second run
// changes nothing. A type with NOT NULL needs a default that is not null, which existing rows then
// take: attempts reads 1 in old audit rows. All three strings go into the SQL as they are and must
// be constants.
Status Database::spalteNachruesten(std::string_view table, std::string_view column, std::string_view type) {
    auto has = hatSpalte(table, column);
    if (!has) return fail(has.error());
    if (*has) return ok();
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        c->db().exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
    } catch (const std::exception& e) {
        return fail_wrap(fmt::format("spalte {}.{} nicht nachruestbar", table, column), sql_error(e));
    }
    log::linef("🔧 [DB] Spalte {}.{} nachgeruestet", table, column);
    return ok();
}

// Replaces the plain passwords of the SFTP users by bcrypt hashes. The old password column marks a
// file that is still to be converted; without it the method only makes sure that password_hash
// exists.
Status Database::migriereSftpPasswoerter() {
    auto has_plain = hatSpalte("sftp_users", "password");
    if (!has_plain) return fail(has_plain.error());
    // Has to run before the SELECT below, which names password_hash.
    if (auto st = spalteNachruesten("sftp_users", "password_hash", "TEXT NOT NULL DEFAULT ''"); !st) return st;
    if (!*has_plain) return ok();

    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    SQLite::Database& db = c->db();

    // Hashing is finished before the transaction opens. bcrypt is slow by design, so the
    // transaction stays short, and a password that cannot be hashed ends the migration before any
    // row has changed.
    std::map<std::string, std::string> hashes;
    {
        std::vector<std::pair<std::string, std::string>> rows;
        try {
            // Users without a password are skipped, and so are users who already have a hash, so
            // that an existing hash is not overwritten.
            SQLite::Statement q(db, "SELECT username, password FROM sftp_users WHERE password != '' AND password_hash = ''");
            while (q.executeStep()) rows.emplace_back(column_text(q.getColumn(0)), column_text(q.getColumn(1)));
        } catch (const std::exception& e) {
            return fail_wrap("sftp_users nicht lesbar", sql_error(e));
        }
        for (const auto& [user, pw] : rows) {
            auto h = security::BcryptHash(pw);
            if (!h) return fail_wrap(fmt::format("passwort von '{}' nicht hashbar", user), h.error());
            hashes[user] = std::move(*h);
        }
    }

    std::optional<SQLite::Transaction> tx;
    try {
        tx.emplace(db);
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    // Leaving this scope without commit rolls the transaction back.
    for (const auto& [user, hash] : hashes) {
        try {
            SQLite::Statement u(db, "UPDATE sftp_users SET password_hash = ? WHERE username = ?");
            u.bind(1, hash);
            u.bind(2, user);
            u.exec();
        } catch (const std::exception& e) {
            return fail_wrap(fmt::format("hash fuer '{}' nicht speicherbar", user), sql_error(e));
        }
    }
    try {
        // The rebuild shares the transaction with the new hashes: after a failure or a crash the
        // file has either both or neither, and no user loses the plain password without having the
        // hash.
        db.exec(kSftpRebuild);
    } catch (const std::exception& e) {
        return fail_wrap("sftp_users nicht umbaubar", sql_error(e));
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    log::linef("🔐 [DB] SFTP-Passwoerter auf bcrypt umgestellt ({} Eintraege), Klartext-Spalte entfernt", hashes.size());
    return ok();
}

// ---- settings, root-server cache, event buffer ---------------------------

Status Database::SetConfig(std::string_view key, std::string_view value) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        // One row per key: a second call with "daemon_version" replaces value and time instead of
        // adding a row. ON CONFLICT(key) needs a unique constraint on key in the schema.
        SQLite::Statement st(c->db(),
                             "INSERT INTO config (key, value, updated_at) VALUES (?, ?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        bind_text(st, 1, key);
        bind_text(st, 2, value);
        st.bind(3, now_text());
        st.exec();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}

Status Database::CacheRootServer(const RootServerCache& rs) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        // The conflict on mysql_id updates the row in place, so its local id, the one
        // RootServerRowID returns, stays the same; replacing the row could give it a new one.
        // last_heartbeat is not in the list and keeps its value.
        SQLite::Statement st(c->db(),
                             "INSERT INTO rootserver_cache (guild_id, mysql_id, system_user, base_directory, status, "
                             "config_json, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT(mysql_id) DO UPDATE SET guild_id = excluded.guild_id, "
                             "system_user = excluded.system_user, base_directory = excluded.base_directory, "
                             "status = excluded.status, config_json = excluded.config_json, "
                             "synced_at = excluded.synced_at");
        bind_text(st, 1, rs.GuildID);
        st.bind(2, static_cast<int64_t>(rs.MySQLID));
        bind_text(st, 3, rs.SystemUser);
        bind_text(st, 4, rs.BaseDirectory);
        bind_text(st, 5, rs.Status);
        // Without a config, NULL is bound, which also clears a config stored earlier.
        if (rs.ConfigJSON) st.bind(6, *rs.ConfigJSON);
        else st.bind(6);
        st.bind(7, now_text());
        st.exec();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}

Result<std::vector<RootServerCache>> Database::GetAllRootServers() {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    std::vector<RootServerCache> out;
    try {
        SQLite::Statement q(c->db(),
                            "SELECT id, guild_id, mysql_id, system_user, base_directory, status, last_heartbeat, "
                            "config_json, synced_at FROM rootserver_cache ORDER BY id ASC");
        while (q.executeStep()) {
            RootServerCache r;
            r.ID = q.getColumn(0).getInt64();
            r.GuildID = column_text(q.getColumn(1));
            r.MySQLID = q.getColumn(2).getInt64();
            r.SystemUser = column_text(q.getColumn(3));
            r.BaseDirectory = column_text(q.getColumn(4));
            r.Status = column_text(q.getColumn(5));
            r.LastHeartbeat = column_rfc3339(q.getColumn(6));
            // NULL leaves ConfigJSON unset, so a missing config stays distinct from an empty text.
            if (!q.getColumn(7).isNull()) r.ConfigJSON = q.getColumn(7).getString();
            // A time that cannot be converted becomes an empty text here, while LastHeartbeat
            // above keeps its absence visible.
            r.SyncedAt = column_rfc3339(q.getColumn(8)).value_or("");
            out.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return out;
}

Result<int64_t> Database::RootServerRowID(int64_t mysql_id) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        SQLite::Statement q(c->db(), "SELECT id FROM rootserver_cache WHERE mysql_id = ?");
        q.bind(1, mysql_id);
        // Errc::not_found lets a caller tell a root server that is not cached from a failed query.
        if (!q.executeStep()) return fail("sql: no rows in result set", Errc::not_found);
        return q.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Status Database::DeleteRootServer(int64_t mysql_id) {
    {
        // The inner scope gives the lease back before the log line is written, so other threads do
        // not wait for the logging.
        auto c = conn_.acquire();
        if (!c) return fail_wrap("rootserver delete fehlgeschlagen", c.error());
        try {
            SQLite::Statement st(c->db(), "DELETE FROM rootserver_cache WHERE mysql_id = ?");
            st.bind(1, static_cast<int64_t>(mysql_id));
            // exec returns the number of rows changed, so an unknown mysql_id is an error here;
            // DeleteEvent, in contrast, returns ok for an unknown id.
            if (st.exec() == 0) return failf("rootserver {} nicht gefunden", mysql_id);
        } catch (const std::exception& e) {
            return fail_wrap("rootserver delete fehlgeschlagen", sql_error(e));
        }
    }
    log::linef("🗑️  RootServer {} aus lokalem Cache entfernt", mysql_id);
    return ok();
}

// Payload bytes of a row: its text's length in bytes, not in characters.
constexpr const char* kEventBytes = "COALESCE(length(CAST(data_json AS BLOB)), 0)";

namespace {

// The events that are streamed output, by namespace and action: each line or
// stage is followed by the next, so the bound may drop the oldest of them.
// Everything not listed carries a state or an outcome (status changes,
// crashes, install, update and backup outcomes, quota states) and is never
// dropped, so an event of a new kind is kept until it is listed here.
struct StreamedEvent {
    // ns is compared with the column entity_type and action with event_type. LogEvent takes them
    // the other way round, event_type first.
    const char* ns;
    const char* action;
};
// The one list behind both the SQL condition and IsStreamedEvent. A changed entry changes the
// condition, and indexStreamedEvents then rebuilds the index at the next open.
constexpr StreamedEvent kStreamedEvents[] = {
    {"console", "output"},        // console lines
    {"install", "output"},        // install and update output lines
    {"gameserver", "readiness"},  // the init's stages; see kReadinessKept
};

// Whether an event_log row is streamed output, as an SQL condition on its
// columns (the buffer's rows keep namespace and action, so rows of earlier
// runs are judged alike).
const std::string& streamed_condition() {
    // Built once, on first use. The outer parentheses keep the ORs together when callers add AND
    // in front. Names go into the SQL unescaped, so entries of the list must not contain a single
    // quote.
    static const std::string cond = [] {
        std::string c;
        for (const auto& e : kStreamedEvents)
            c += fmt::format("{}(entity_type = '{}' AND event_type = '{}')", c.empty() ? "" : " OR ", e.ns, e.action);
        return "(" + c + ")";
    }();
    return cond;
}

// An init reports its progress, its readiness and its failure alike as
// "readiness": the newest of a server's readiness rows is never dropped, so
// that the stage it ended on (ready or failed) outlives a flood of progress.
constexpr const char* kReadinessKept =
    "NOT (entity_type = 'gameserver' AND event_type = 'readiness' AND NOT EXISTS ("
    "SELECT 1 FROM event_log AS newer WHERE newer.entity_type = 'gameserver' AND newer.entity_id = e.entity_id "
    "AND newer.id > e.id AND newer.event_type = 'readiness'))";

// The unsent streamed rows in buffer order, for the trim.
const std::string& streamed_index_sql() {
    // A partial index: a row leaves it once it is marked as sent. The trim repeats these
    // conditions in its WHERE, which SQLite requires before it will use such an index.
    static const std::string sql = "CREATE INDEX IF NOT EXISTS idx_event_streamed ON event_log(id) "
                                   "WHERE sent_to_dashboard = 0 AND " + streamed_condition();
    return sql;
}

}  // namespace

// Decides by namespace and action alone, so it is true for each gameserver readiness event, even
// though the trim keeps the newest one of every server.
bool IsStreamedEvent(std::string_view ns, std::string_view action) {
    for (const auto& e : kStreamedEvents)
        if (ns == e.ns && action == e.action) return true;
    return false;
}

namespace {

// Shows the byte limit in MiB only if it divides evenly: 16777216 gives "16 MiB", 1000000 stays
// "1000000 Bytes".
std::string limit_text(const EventBufferLimit& lim) {
    constexpr int64_t kMiB = 1 << 20;
    return lim.bytes % kMiB == 0 ? fmt::format("{} Events / {} MiB", lim.rows, lim.bytes / kMiB)
                                 : fmt::format("{} Events / {} Bytes", lim.rows, lim.bytes);
}

}  // namespace

Status Database::indexStreamedEvents() {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        SQLite::Database& db = c->db();
        // An index of an earlier run over another list of streamed events is made anew.
        bool stale = false;
        {
            // SQLite keeps the text of CREATE INDEX as it was written, so searching it for today's
            // condition shows whether the list has changed. Without an index stale stays false.
            // The scope ends the statement first, since a DROP INDEX fails while a SELECT is still
            // running.
            SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_event_streamed'");
            stale = q.executeStep() && column_text(q.getColumn(0)).find(streamed_condition()) == std::string::npos;
        }
        if (stale) db.exec("DROP INDEX idx_event_streamed");
        db.exec(streamed_index_sql());
    } catch (const std::exception& e) {
        return fail_wrap("index idx_event_streamed nicht anlegbar", sql_error(e));
    }
    return ok();
}

// Counts the table once and then keeps the result, so that buffering an event needs no full count.
// The caller must hold a lease. The pointer leads into eventTally_ and must not be used after a
// failed trim, which resets that member.
Result<Database::EventTally*> Database::eventTally(SQLite::Database& db) {
    if (eventTally_) return &*eventTally_;
    try {
        SQLite::Statement q(db, fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM event_log "
                                            "WHERE sent_to_dashboard = 0",
                                            kEventBytes));
        (void)q.executeStep();
        eventTally_ = EventTally{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return &*eventTally_;
}

// Called when one unsent row has been delivered or deleted, with its payload bytes. If nothing has
// been counted yet there is nothing to correct: the first count will see the table as it is then.
void Database::eventLeft(int64_t bytes) {
    if (!eventTally_) return;
    eventTally_->rows = std::max<int64_t>(0, eventTally_->rows - 1);
    eventTally_->bytes = std::max<int64_t>(0, eventTally_->bytes - bytes);
    settleEventTrim();
}

// Resets the counter after the line, so each dropped event is reported once even when drops gather
// over several trims.
void Database::logDroppedEvents() {
    if (eventTrimLog_.unlogged == 0) return;
    log::linef("⚠️  [DB] {} gepufferte Events verworfen (Puffergrenze {}, die ältesten zuerst)", eventTrimLog_.unlogged,
               limit_text(eventLimit_));
    eventTrimLog_.unlogged = 0;
}

// Ends a crowded spell once deliveries have brought the buffer down, and logs the drops that are
// still unreported.
void Database::settleEventTrim() {
    if (!eventTrimLog_.crowded || !eventTally_) return;
    const EventBufferLimit& lim = eventLimit_;
    // Both values must be at nine tenths or below. With a limit of 1000 rows that is 1000 - 100 =
    // 900; at 950 the spell goes on.
    if (eventTally_->rows > lim.rows - lim.rows / 10 || eventTally_->bytes > lim.bytes - lim.bytes / 10) return;
    logDroppedEvents();
    eventTrimLog_.crowded = false;
    eventTrimLog_.keptNoted = false;
}

// Drops the oldest unsent rows of streamed output until rows and bytes are at
// nine tenths of the bound, in one transaction. Rows that carry a state or an
// outcome stay, even when they alone pass the bound.
Result<int64_t> Database::trimEventBuffer(SQLite::Database& db, EventTally& tally) {
    const EventBufferLimit& lim = eventLimit_;
    if (tally.rows <= lim.rows && tally.bytes <= lim.bytes) {
        settleEventTrim();
        return int64_t{0};
    }
    // Trimming below the bound spares a trim on every insert. With 1000 rows allowed, row 1001
    // triggers the trim, 101 rows go, 900 stay, and the next 100 events fit without another one.
    const int64_t keepRows = lim.rows - lim.rows / 10, keepBytes = lim.bytes - lim.bytes / 10;
    // The loop calculates on a copy, so the shared tally changes only after the rows are really
    // gone.
    EventTally left = tally;
    std::vector<int64_t> ids;
    try {
        {
            // Through the index of streamed rows (the planner would walk every
            // unsent row): while outcomes fill the buffer, each streamed row
            // is trimmed as it comes.
            SQLite::Statement q(db, fmt::format("SELECT id, {} FROM event_log AS e INDEXED BY idx_event_streamed "
                                                "WHERE sent_to_dashboard = 0 AND {} AND {} ORDER BY id ASC",
                                                kEventBytes, streamed_condition(), kReadinessKept));
            // The limits are tested before each step, so no more rows are picked than needed. The
            // loop also ends when no droppable row is left, possibly still above the target.
            while ((left.rows > keepRows || left.bytes > keepBytes) && q.executeStep()) {
                ids.push_back(q.getColumn(0).getInt64());
                --left.rows;
                left.bytes -= q.getColumn(1).getInt64();
            }
        }  // the reading statement ends before the rows go
        SQLite::Transaction tx(db);
        SQLite::Statement del(db, "DELETE FROM event_log WHERE id = ?");
        for (int64_t id : ids) {
            del.bind(1, id);
            del.exec();
            // A statement that has run must be reset before new values can be bound to it.
            del.reset();
        }
        tx.commit();
    } catch (const std::exception& e) {
        eventTally_.reset();  // counted again on the next use
        return fail_wrap("event buffer trim failed", sql_error(e));
    }
    // tally refers to the value inside eventTally_, so this assignment updates the shared count.
    tally = EventTally{std::max<int64_t>(0, left.rows), std::max<int64_t>(0, left.bytes)};
    EventTrimLog& tl = eventTrimLog_;
    // Drops add up across trims until a line reports them. With a limit of 1000 rows, a crowded
    // spell logs its first trim and then again whenever 100 drops have gathered.
    tl.unlogged += static_cast<int64_t>(ids.size());
    if (tally.rows <= keepRows && tally.bytes <= keepBytes) {
        logDroppedEvents();
        tl.crowded = false;
        tl.keptNoted = false;
    } else {
        // Out of streamed rows above nine tenths: the first trim of the spell
        // is logged at once, later ones per tenth of the bound.
        if (!tl.crowded || tl.unlogged >= std::max<int64_t>(1, lim.rows / 10)) logDroppedEvents();
        tl.crowded = true;
        // Warns once per spell, and only above the full bound. With a limit of 1000, a trim that
        // ends at 950 rows makes the spell crowded without this warning; one that ends at 1001
        // gives it.
        if (!tl.keptNoted && (tally.rows > lim.rows || tally.bytes > lim.bytes)) {
            log::linef("⚠️  [DB] Puffergrenze {} überschritten: {} ungesendete Events ({} Bytes) werden behalten, "
                       "Zustände und Ergebnisse werden nie verworfen",
                       limit_text(lim), tally.rows, tally.bytes);
            tl.keptNoted = true;
        }
    }
    return static_cast<int64_t>(ids.size());
}

// Returns how many older events were dropped to make room, not the id of the new row. 0 also
// covers the case that the trim failed.
Result<int64_t> Database::LogEvent(std::string_view event_type, std::string_view entity_type,
                                   std::string_view entity_id, std::string_view data_json) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    // Must come before the INSERT: the first call counts the table, and a row already inserted
    // would be counted there and added once more below.
    auto tally = eventTally(c->db());
    if (!tally) return fail(tally.error());
    try {
        SQLite::Statement st(c->db(),
                             "INSERT INTO event_log (event_type, entity_type, entity_id, data_json, created_at) "
                             "VALUES (?, ?, ?, ?, ?)");
        bind_text(st, 1, event_type);
        bind_text(st, 2, entity_type);
        bind_text(st, 3, entity_id);
        bind_text(st, 4, data_json);
        st.bind(5, now_text());
        st.exec();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    ++(*tally)->rows;
    (*tally)->bytes += static_cast<int64_t>(data_json.size());
    // The row is buffered whatever the trim does; a failed trim is tried again with the next row.
    auto dropped = trimEventBuffer(c->db(), **tally);
    if (!dropped) {
        log::linef("⚠️  [DB] Puffergrenze nicht durchgesetzt: {}", dropped.error());
        return int64_t{0};
    }
    return *dropped;
}

namespace {
// The unsent rows' columns as EventLog reads them.
constexpr const char* kUnsentColumns =
    "SELECT id, event_type, entity_type, entity_id, data_json, sent_to_dashboard, retry_count, created_at, sent_at "
    "FROM event_log WHERE sent_to_dashboard = 0 ";

// The column numbers follow the order in kUnsentColumns, so the two have to change together.
std::vector<EventLog> read_events(SQLite::Statement& q, EventCursor& cursor) {
    std::vector<EventLog> out;
    while (q.executeStep()) {
        EventLog e;
        e.ID = q.getColumn(0).getInt64();
        e.EventType = column_text(q.getColumn(1));
        e.EntityType = column_text(q.getColumn(2));
        e.EntityID = column_text(q.getColumn(3));
        e.DataJSON = column_text(q.getColumn(4));
        e.SentToDashboard = q.getColumn(5).getInt64() != 0;
        e.RetryCount = q.getColumn(6).getInt64();
        e.CreatedAt = column_rfc3339(q.getColumn(7)).value_or("");
        e.SentAt = column_rfc3339(q.getColumn(8));
        // After the loop the cursor stands on the last row read; if there was none, it stays where
        // it was.
        cursor.id = e.ID;
        out.push_back(std::move(e));
    }
    return out;
}
}  // namespace

// Uses a new cursor for every call, so the same events come back until they are marked as sent or
// deleted.
Result<std::vector<EventLog>> Database::GetUnsentEvents(int64_t limit) {
    EventCursor fromStart;
    return GetUnsentEventsAfter(fromStart, limit);
}

// Reads the buffer page by page while the caller keeps the cursor. With unsent ids 3, 5 and 9, a
// cursor at 0 and a limit of 2, the first call returns 3 and 5 and the second returns 9.
Result<std::vector<EventLog>> Database::GetUnsentEventsAfter(EventCursor& cursor, int64_t limit) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        // The row id is the order of buffering; the clock may have been set
        // back meanwhile, so buffering times would skip or repeat rows.
        SQLite::Statement q(c->db(), std::string(kUnsentColumns) + "AND id > ?1 ORDER BY id ASC LIMIT ?2");
        q.bind(1, cursor.id);
        q.bind(2, limit);
        return read_events(q, cursor);
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
}

namespace {
// With text, the text takes the first placeholder and the id the second; without it the id takes
// the first. An id that matches no row still returns ok.
Status exec_by_id(Connection& conn, const char* sql, int64_t id, const std::string* text = nullptr) {
    auto c = conn.acquire();
    if (!c) return fail(c.error());
    try {
        SQLite::Statement st(c->db(), sql);
        int i = 1;
        if (text) st.bind(i++, *text);
        st.bind(i, static_cast<int64_t>(id));
        st.exec();
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}
}  // namespace

Status Database::MarkEventAsSent(int64_t id) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        // The condition on sent_to_dashboard makes a repeated call for the same id match nothing,
        // so the tally goes down once per event. RETURNING supplies the payload bytes without a
        // second query.
        SQLite::Statement st(c->db(), fmt::format("UPDATE event_log SET sent_to_dashboard = 1, sent_at = ? "
                                                  "WHERE id = ? AND sent_to_dashboard = 0 RETURNING {}",
                                                  kEventBytes));
        st.bind(1, now_text());
        st.bind(2, id);
        // SQLite carries out the whole UPDATE in the first step, so one step is enough to change
        // the row and read its size.
        if (st.executeStep()) eventLeft(st.getColumn(0).getInt64());
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}

Status Database::IncrementEventRetry(int64_t id) {
    return exec_by_id(conn_, "UPDATE event_log SET retry_count = retry_count + 1 WHERE id = ?", id);
}

Status Database::DeleteEvent(int64_t id) {
    auto c = conn_.acquire();
    if (!c) return fail(c.error());
    try {
        SQLite::Statement st(c->db(),
                             fmt::format("DELETE FROM event_log WHERE id = ? RETURNING sent_to_dashboard, {}", kEventBytes));
        st.bind(1, id);
        // A delivered row left the tally in MarkEventAsSent already, so only a row that was still
        // unsent is subtracted here.
        if (st.executeStep() && st.getColumn(0).getInt64() == 0) eventLeft(st.getColumn(1).getInt64());
    } catch (const std::exception& e) {
        return fail(sql_error(e));
    }
    return ok();
}

Status Database::CleanupDeliveredEvents() {
    // Delivered events stay for 7 days, or 168 hours. They are not part of the tally, so deleting
    // them needs no correction to it.
    constexpr auto kKeepDelivered = std::chrono::hours(24 * 7);
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to cleanup delivered events", c.error());
    try {
        // Both times are compared as text, which requires a format whose text order is the order
        // in time. An event sent exactly at the limit stays.
        SQLite::Statement st(c->db(), "DELETE FROM event_log WHERE sent_to_dashboard = 1 AND sent_at < ?");
        st.bind(1, sqlite_timestamp(clock_() - kKeepDelivered));
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to cleanup delivered events", sql_error(e));
    }
    return ok();
}

Status Database::CleanupOldAuditLog() {
    // Counted back from clock_, so an entry is deleted once it is more than 90 days old by the
    // store's own clock, whatever kind of entry it is.
    constexpr auto kKeepAuditLog = std::chrono::days(90);
    auto c = conn_.acquire();
    if (!c) return fail_wrap("failed to cleanup audit log", c.error());
    try {
        SQLite::Statement st(c->db(), "DELETE FROM audit_log WHERE created_at < ?");
        st.bind(1, sqlite_timestamp(clock_() - kKeepAuditLog));
        st.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to cleanup audit log", sql_error(e));
    }
    return ok();
}

}  // namespace korvane::database
