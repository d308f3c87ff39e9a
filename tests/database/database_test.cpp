/*
 * Exercises the SQLite store against real files in temporary directories. The StoreOpen tests call
 * Database::New themselves on a fresh, foreign, damaged or outdated file and then look at the
 * schema, the log text or the error it gave. The StoreTest ones work on the fixture's open store
 * and move its clock by hand, so that timestamps and ages are exact. Raw SQL goes through a lease
 * from GetDB().acquire(), which holds back other threads until it is released; a block that takes
 * a lease therefore ends before the file is read, reopened or a waiting thread is joined.
 */
#include <crypt.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

using namespace korvane;
using namespace korvane::database;
using kdbtest::StoreTest;
namespace fs = std::filesystem;

namespace {

using ktest::mode_of;

// The NOT LIKE filter drops SQLite's own objects, such as sqlite_sequence for AUTOINCREMENT and
// the automatic indexes behind UNIQUE, so the result can be compared with the declared schema as a
// whole. The type is pasted into the SQL, so pass literals only.
std::set<std::string> names(SQLite::Database& db, const char* type) {
    std::set<std::string> out;
    SQLite::Statement q(db, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                "' AND name NOT LIKE 'sqlite_%'");
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
}

// Column 1 of table_info is the column name, and rows come in declaration order, which lets a
// caller compare order as well as content. A table that does not exist gives an empty vector, not
// an error.
std::vector<std::string> columns(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> out;
    SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
    while (q.executeStep()) out.push_back(q.getColumn(1).getString());
    return out;
}

}  // namespace

TEST(StoreOpen, FreshFileSchemaAndSecondOpen) {
    ktest::TempDir dir;
    // Neither "a" nor "b" exists yet, so opening has to create the missing parent directories too.
    fs::path path = dir.path() / "a" / "b" / "korvane.db";
    ktest::LogCapture logs;
    std::string first_init;
    {
        auto db = Database::New(path);
        ASSERT_TRUE(db) << db.error().text();
        // The mask makes this a minimum: extra mode bits on the directory are tolerated, while the
        // database files below must be exactly 0600.
        EXPECT_EQ(mode_of(dir.path() / "a") & 0755, 0755);
        EXPECT_EQ(mode_of(path), 0600u);
        // The -wal and -shm files hold database content as well, so they need the same mode. They
        // have to be checked while the store is open, because SQLite normally removes them when
        // the last connection closes.
        EXPECT_EQ(mode_of(fs::path(path.string() + "-wal")), 0600u);
        EXPECT_EQ(mode_of(fs::path(path.string() + "-shm")), 0600u);

        // Declared after db, so the lease is given back before the store closes at the end of the
        // block.
        auto c = (*db)->GetDB().acquire();
        ASSERT_TRUE(c);
        SQLite::Database& h = c->db();
        EXPECT_EQ(names(h, "table"), (std::set<std::string>{"config", "rootserver_cache", "gameserver_processes",
                                                           "install_queue", "task_queue", "event_log", "sftp_users",
                                                           "audit_log", "accepted_starts", "server_setups",
                                                           "kept_replies"}));
        EXPECT_EQ(names(h, "index"),
                  (std::set<std::string>{
                      "idx_rootserver_guild", "idx_rootserver_status", "idx_rootserver_mysql",
                      "idx_gameserver_rootserver", "idx_gameserver_server_id", "idx_gameserver_status",
                      "idx_gameserver_pid", "idx_gameserver_heartbeat", "idx_install_status", "idx_install_type",
                      "idx_install_guild", "idx_install_created", "idx_task_status", "idx_task_type",
                      "idx_task_server", "idx_task_rootserver", "idx_task_guild", "idx_task_retry",
                      "idx_task_priority", "idx_event_unsent", "idx_event_pending", "idx_event_streamed",
                      "idx_event_type", "idx_event_entity",
                      "idx_sftp_users_username", "idx_sftp_users_guild", "idx_audit_log_zeit", "idx_audit_log_guild"}));
        EXPECT_EQ(names(h, "trigger"),
                  (std::set<std::string>{"update_task_queue_timestamp", "update_gameserver_processes_timestamp"}));
        EXPECT_EQ(h.execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(h.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
        // Enforcement stays off; the RootServerCache test depends on it when it deletes a root
        // server that a process row still names.
        EXPECT_EQ(h.execAndGet("PRAGMA foreign_keys").getInt(), 0);
        EXPECT_EQ(h.execAndGet("SELECT value FROM config WHERE key = 'schema_version'").getString(), "1.0.0");
        // Kept outside the block to compare with the value after the second open.
        first_init = h.execAndGet("SELECT value FROM config WHERE key = 'db_initialized_at'").getString();
        EXPECT_TRUE(parse_sqlite_timestamp(first_init)) << first_init;
        EXPECT_EQ(columns(h, "sftp_users").size(), 8u);
    }
    // A fresh file already has the current shape, so neither the added-column message nor the
    // password migration message may appear.
    EXPECT_EQ(logs.text().find("nachgeruestet"), std::string::npos);
    EXPECT_EQ(logs.text().find("SFTP-Passwoerter"), std::string::npos);
    EXPECT_NE(logs.text().find("✅ SQLite-Datenbank initialisiert: " + path.string()), std::string::npos);

    logs.clear();
    auto again = Database::New(path);
    ASSERT_TRUE(again) << again.error().text();
    auto c = (*again)->GetDB().acquire();
    // Reopening must keep the first initialization time, not stamp a new one.
    EXPECT_EQ(c->db().execAndGet("SELECT value FROM config WHERE key = 'db_initialized_at'").getString(), first_init);
    // The two rows are schema_version and db_initialized_at; a second open adds none.
    EXPECT_EQ(c->db().execAndGet("SELECT count(*) FROM config").getInt(), 2);
    // Only the opening line.
    std::string text = logs.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(StoreOpen, RefusesCorruptOrForeignFileAndLeavesIt) {
    // A sound file of the daemon, to damage below.
    ktest::TempDir src;
    {
        auto db = Database::New(src.path() / "korvane.db");
        ASSERT_TRUE(db);
        // 200 rows with 200 bytes of payload each come to about 40,000 bytes, enough to push the
        // file well past the three pages' worth that the damage below reaches into.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE((*db)->LogEvent("status_changed", "gameserver", "s", std::string(200, 'x')));
        auto c = (*db)->GetDB().acquire();
        // Moves the WAL content into the main file and leaves WAL mode, so that the one file read
        // below is complete by itself. Without this, recent rows could still sit in the -wal file
        // and be missing from the copy.
        c->db().exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE");
    }
    std::string sound = read_file(src.path() / "korvane.db").value();
    std::string damaged = sound;
    // Overwrites bytes 4096 to 12287, which are pages 2 and 3 at SQLite's default page size. Page
    // 1 with the file header stays whole, so the file still passes as SQLite and has to be caught
    // by a check of its content.
    for (size_t i = 4096; i < damaged.size() && i < 4096 * 3; ++i) damaged[i] = static_cast<char>(i * 7);

    // The handle closes on return, so the file is finished before the test takes its bytes for
    // comparison.
    auto foreign_db = [](const fs::path& p, const char* sql) {
        SQLite::Database d(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        d.exec(sql);
    };
    // want is a fragment that tells the reasons for refusal apart; the prefix common to all cases
    // is checked separately in the loop.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* want;
    } cases[] = {
        {"text", [](const fs::path& p) { std::ofstream(p) << "not a database at all, just some text\n"; },
         "keine SQLite-Datenbank"},
        {"damaged pages", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << damaged; }, "ist beschädigt: "},
        {"other application", [&](const fs::path& p) { foreign_db(p, "CREATE TABLE photos (id INTEGER, blob BLOB)"); },
         "keine Datenbank dieses Daemons"},
        {"task table of another shape",
         [&](const fs::path& p) {
             // With a config table present the file is not turned away as another application's;
             // the refusal has to come from the missing task_queue columns.
             foreign_db(p, "CREATE TABLE config (key TEXT, value TEXT, updated_at TEXT); CREATE TABLE task_queue (id TEXT, kind TEXT)");
         },
         "Tabelle task_queue ohne Spalte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::TempDir dir;
        fs::path path = dir.path() / "korvane.db";
        c.make(path);
        std::string before = read_file(path).value();
        auto db = Database::New(path);
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().text().starts_with("konnte Datenbank nicht öffnen: ")) << db.error().text();
        EXPECT_NE(db.error().text().find(c.want), std::string::npos) << db.error().text();
        // A refused file must stay byte for byte the same. Switching to WAL mode rewrites the
        // header, so the checks have to come before that switch and before any schema statement.
        EXPECT_EQ(read_file(path).value(), before);
        EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    }
}

TEST(StoreOpen, MigratesOldColumnsAndPlainSftpPasswords) {
    ktest::TempDir dir;
    fs::path path = dir.path() / "korvane.db";
    {
        SQLite::Database d(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // An older layout: audit_log lacks remote_addr and sftp_users keeps plain passwords. The
        // ids 7 and 9 leave a gap and the timestamps lie in the past, so a migration that
        // renumbers or restamps rows would show.
        d.exec(R"(
            CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
            INSERT INTO config (key, value) VALUES ('schema_version', '1.0.0');
            CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, username TEXT,
                guild_id TEXT, action TEXT, target TEXT, result TEXT, message TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
            CREATE TABLE sftp_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,
                password TEXT NOT NULL DEFAULT '', guild_id TEXT NOT NULL, server_id TEXT,
                enabled INTEGER NOT NULL DEFAULT 1, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
            INSERT INTO sftp_users (id, username, password, guild_id, created_at, updated_at)
                VALUES (7, 'alice', 'geheim1', 'g1', '2025-01-02 03:04:05', '2025-01-02 03:04:06'),
                       (9, 'bob', '', 'g1', '2025-01-03 03:04:05', '2025-01-03 03:04:06');
        )");
    }
    ktest::LogCapture logs;
    auto db = Database::New(path);
    ASSERT_TRUE(db) << db.error().text();
    std::string text = logs.text();
    EXPECT_NE(text.find("🔧 [DB] Spalte audit_log.remote_addr nachgeruestet"), std::string::npos) << text;
    // One entry, not two: bob's password is empty, so there is nothing to hash and he is not
    // counted.
    EXPECT_NE(text.find("🔐 [DB] SFTP-Passwoerter auf bcrypt umgestellt (1 Eintraege), Klartext-Spalte entfernt"),
              std::string::npos)
        << text;

    auto c = (*db)->GetDB().acquire();
    SQLite::Database& h = c->db();
    // Compares order too: password_hash has to stand where the plain column stood, and no password
    // column may remain.
    EXPECT_EQ(columns(h, "sftp_users"), (std::vector<std::string>{"id", "username", "password_hash", "guild_id",
                                                                  "server_id", "enabled", "created_at", "updated_at"}));
    // Both indexes must exist on the migrated table, as on a fresh one.
    auto idx = names(h, "index");
    EXPECT_TRUE(idx.contains("idx_sftp_users_username") && idx.contains("idx_sftp_users_guild"));
    SQLite::Statement q(h, "SELECT id, username, password_hash, created_at FROM sftp_users ORDER BY id");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 7);
    std::string hash = q.getColumn(2).getString();
    // The prefix names the bcrypt variant 2b and cost 10, which means 2^10 = 1024 rounds.
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
    crypt_data cd{};
    // crypt_r reads variant, cost and salt from the hash passed as its setting, so hashing the
    // right password again yields the identical string. This proves the hash was made from
    // 'geheim1'.
    EXPECT_EQ(std::string(crypt_r("geheim1", hash.c_str(), &cd)), hash);
    EXPECT_EQ(q.getColumn(3).getString(), "2025-01-02 03:04:05");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(1).getString(), "bob");
    // An empty password stays empty; a hash of the empty string would turn an account without a
    // password into one that accepts an empty one.
    EXPECT_EQ(q.getColumn(2).getString(), "");
}

TEST(StoreOpen, OverlongPlainPasswordStopsTheMigration) {
    ktest::TempDir dir;
    fs::path path = dir.path() / "korvane.db";
    {
        SQLite::Database d(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        d.exec("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME);"
               "CREATE TABLE sftp_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,"
               " password TEXT NOT NULL DEFAULT '', guild_id TEXT NOT NULL, server_id TEXT,"
               " enabled INTEGER NOT NULL DEFAULT 1, created_at DATETIME, updated_at DATETIME);");
        // 73 bytes is one more than the 72 that bcrypt takes into account. Hashing it would
        // silently ignore the last byte, so opening has to fail and name the user.
        d.exec("INSERT INTO sftp_users (username, password, guild_id) VALUES ('carol', '" + std::string(73, 'p') +
               "', 'g')");
    }
    auto db = Database::New(path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().text().starts_with(
        "schema-initialisierung fehlgeschlagen: passwort von 'carol' nicht hashbar: "))
        << db.error().text();
    // Opened directly and read-only, since Database::New gave no store and looking must not change
    // the file.
    SQLite::Database d(path.string(), SQLite::OPEN_READONLY);
    auto cols = columns(d, "sftp_users");
    // The plain column is still there, so the failed migration has not thrown away the passwords
    // it could not convert.
    EXPECT_NE(std::find(cols.begin(), cols.end(), "password"), cols.end());
}

TEST_F(StoreTest, RootServerCache) {
    RootServerCache rs{.GuildID = "g1", .MySQLID = 42, .SystemUser = "u1", .BaseDirectory = "/srv/a", .Status = "online"};
    ASSERT_TRUE(store->CacheRootServer(rs));
    // Separates the two writes in time, so that SyncedAt below can only match the second one.
    clock.advance(std::chrono::seconds(10));
    rs.GuildID = "g2";
    rs.ConfigJSON = R"({"a":1})";
    // Same MySQLID with another guild: the row is updated in place, which is why two rows, not
    // three, are expected after the next call.
    ASSERT_TRUE(store->CacheRootServer(rs));
    ASSERT_TRUE(store->CacheRootServer({.GuildID = "g3", .MySQLID = 43, .SystemUser = "u3", .BaseDirectory = "/b"}));

    auto all = store->GetAllRootServers();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].GuildID, "g2");
    EXPECT_EQ((*all)[0].ConfigJSON.value_or(""), R"({"a":1})");
    EXPECT_EQ((*all)[0].SyncedAt, rfc3339_utc(clock.now()));
    EXPECT_FALSE((*all)[0].LastHeartbeat);
    EXPECT_FALSE((*all)[1].ConfigJSON);

    // Rows that name the root server stay (foreign keys are not enforced).
    exec(fmt::format("INSERT INTO gameserver_processes (rootserver_id, server_id, system_user) VALUES ({}, 's', 'u')",
                     (*all)[0].ID));
    ASSERT_TRUE(store->DeleteRootServer(42));
    EXPECT_EQ(scalar("SELECT count(*) FROM gameserver_processes"), "1");
    // Deleting a row that is already gone is an error that names the id, not a silent success.
    auto missing = store->DeleteRootServer(42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "rootserver 42 nicht gefunden");
}

TEST_F(StoreTest, EventBufferOldestFirstInPasses) {
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(store->LogEvent("status_changed", "gameserver", fmt::format("s{}", i), "{}"));
        // The clock moves after rows 49, 99 and 149, so 50 rows at a time share one timestamp.
        // Time alone cannot order them; the first 100 must still come back as s0 to s99.
        if (i % 50 == 49) clock.advance(std::chrono::seconds(1));
    }
    auto first = store->GetUnsentEvents(100);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 100u);
    for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].EntityID, fmt::format("s{}", i));

    ASSERT_TRUE(store->MarkEventAsSent((*first)[0].ID));
    ASSERT_TRUE(store->MarkEventAsSent((*first)[1].ID));
    // A retry only raises the counter: s2 stays unsent and keeps its place, so it leads the next
    // read with RetryCount 2 once s0 and s1 are sent.
    ASSERT_TRUE(store->IncrementEventRetry((*first)[2].ID));
    ASSERT_TRUE(store->IncrementEventRetry((*first)[2].ID));
    auto next = store->GetUnsentEvents(2);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ((*next)[0].EntityID, "s2");
    EXPECT_EQ((*next)[0].RetryCount, 2);
    EXPECT_FALSE((*next)[0].SentAt);
    EXPECT_EQ(scalar(fmt::format("SELECT sent_to_dashboard FROM event_log WHERE id = {}", (*first)[0].ID)), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM event_log"), "150");  // sent rows stay
}

TEST_F(StoreTest, ConnectionIsSharedAndClosed) {
    ASSERT_TRUE(store->SetConfig("daemon_version", "1.2.3"));
    // A second write to the same key replaces the value.
    ASSERT_TRUE(store->SetConfig("daemon_version", "1.2.4"));
    EXPECT_EQ(scalar("SELECT value FROM config WHERE key = 'daemon_version'"), "1.2.4");

    // Another package's table in the same file, written from another thread
    // while this one holds the lease.
    exec("CREATE TABLE IF NOT EXISTS port_pools (id INTEGER PRIMARY KEY, name TEXT)");
    std::atomic<bool> wrote = false;
    // Declared outside the block because the join has to wait until the lease is released; joining
    // inside would deadlock, with this thread waiting for one that waits for its lease.
    std::thread other;
    {
        auto lease = store->GetDB().acquire();
        ASSERT_TRUE(lease);
        other = std::thread([&] {
            auto c = store->GetDB().acquire();
            c->db().exec("INSERT INTO port_pools (name) VALUES ('x')");
            wrote = true;
        });
        // Gives the other thread time to reach acquire(). If it starts later, wrote is still
        // false, so timing cannot make the check below fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(wrote);  // waits for the lease
        EXPECT_TRUE(store->SetConfig("k", "v"));  // the same thread may go on
    }
    other.join();
    EXPECT_EQ(scalar("SELECT count(*) FROM port_pools"), "1");

    ASSERT_TRUE(store->Close());
    // After Close the store hands out no lease, and reads and writes report failure through their
    // result.
    EXPECT_FALSE(store->GetDB().acquire());
    EXPECT_FALSE(store->SetConfig("k", "v"));
    EXPECT_FALSE(store->GetTaskByID("x"));
}

namespace {
// Delivered rows older than 7 days go in the daily cleanup; unsent rows and
// recently delivered ones stay.
TEST_F(StoreTest, CleanupDeliveredEventsKeepsUnsentAndRecentRows) {
    ASSERT_TRUE(store->LogEvent("a", "gameserver", "s", "{}"));
    ASSERT_TRUE(store->LogEvent("b", "gameserver", "s", "{}"));
    ASSERT_TRUE(store->LogEvent("c", "gameserver", "s", "{}"));
    auto rows = store->GetUnsentEvents(10);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(store->MarkEventAsSent((*rows)[0].ID));
    // One second past the seven days: the first row's delivery is now too old, while the second is
    // marked delivered only after the jump.
    clock.advance(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
    ASSERT_TRUE(store->MarkEventAsSent((*rows)[1].ID));
    ASSERT_TRUE(store->CleanupDeliveredEvents());
    // All three rows were created at the same moment, so b survives by its delivery time and c
    // because it was never sent; age since creation does not count.
    EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM event_log ORDER BY id"), "b,c");
}

// Audit rows of SFTP logins older than 90 days go in the daily cleanup.
TEST_F(StoreTest, CleanupOldAuditLogKeepsTheLast90Days) {
    const std::chrono::seconds day = std::chrono::hours(24), s1(1);
    // 'old' lies one second beyond 90 days and 'edge' one second within, which pins the limit from
    // both sides.
    exec("INSERT INTO audit_log (event_type, username, created_at) VALUES ('auth', 'old', '" + at(-90 * day - s1) +
         "'), ('auth', 'edge', '" + at(-90 * day + s1) + "'), ('auth', 'new', '" + at(-day) + "')");
    ASSERT_TRUE(store->CleanupOldAuditLog());
    EXPECT_EQ(scalar("SELECT group_concat(username) FROM audit_log ORDER BY id"), "edge,new");
}
}  // namespace
