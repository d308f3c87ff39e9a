/*
 * Holds two SQL scripts as text: one creates the store's tables, indexes and triggers, the other
 * rebuilds sftp_users in place. The first skips whatever exists, so a column added to one of its
 * CREATE TABLE statements reaches new databases only; an existing one needs its own migration. The
 * rebuild has no such guard on sftp_users_neu and fails if that table is already there. Its order
 * matters: rows are copied with their ids before the old table is dropped, and the indexes come
 * last because dropping a table drops its indexes too. Both scripts spell out the sftp_users
 * columns, so a change to one belongs in the other.
 */
#pragma once
// The store's schema script: idempotent, executed as a whole at every start.
namespace korvane::database::detail {

// INSERT OR IGNORE keeps the config values of the first run, so editing '1.0.0' here leaves
// existing databases at their old value. sealed holds kSealedClear (0), kSealedWhole (1) or
// kSealedValues (2); a row inserted without it gets 0. The cascades act only on connections with
// foreign_keys on; there, deleting a rootserver_cache row, also through INSERT OR REPLACE, removes
// its processes and tasks, while server_setups and accepted_starts stay. The timestamp triggers
// update their own table, which ends after one round only while recursive_triggers is off,
// SQLite's default, and they override an updated_at the caller sets in an UPDATE.
inline constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS rootserver_cache (
    id INTEGER PRIMARY KEY,
    guild_id TEXT NOT NULL,
    mysql_id INTEGER NOT NULL UNIQUE,
    system_user TEXT NOT NULL,
    base_directory TEXT NOT NULL,
    status TEXT DEFAULT 'offline',
    last_heartbeat DATETIME,
    config_json TEXT,
    synced_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_rootserver_guild ON rootserver_cache(guild_id);
CREATE INDEX IF NOT EXISTS idx_rootserver_status ON rootserver_cache(status);
CREATE INDEX IF NOT EXISTS idx_rootserver_mysql ON rootserver_cache(mysql_id);

CREATE TABLE IF NOT EXISTS gameserver_processes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rootserver_id INTEGER NOT NULL,
    server_id TEXT NOT NULL UNIQUE,
    mysql_id INTEGER,
    system_user TEXT NOT NULL,
    pid INTEGER,
    status TEXT DEFAULT 'stopped',
    cpu_usage REAL DEFAULT 0.0,
    ram_usage INTEGER DEFAULT 0,
    last_heartbeat DATETIME,
    health_check_failures INTEGER DEFAULT 0,
    install_path TEXT,
    data_path TEXT,
    start_time DATETIME,
    crash_count INTEGER DEFAULT 0,
    last_crash DATETIME,
    config_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    sealed INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (rootserver_id) REFERENCES rootserver_cache(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_gameserver_rootserver ON gameserver_processes(rootserver_id);
CREATE INDEX IF NOT EXISTS idx_gameserver_server_id ON gameserver_processes(server_id);
CREATE INDEX IF NOT EXISTS idx_gameserver_status ON gameserver_processes(status);
CREATE INDEX IF NOT EXISTS idx_gameserver_pid ON gameserver_processes(pid);
CREATE INDEX IF NOT EXISTS idx_gameserver_heartbeat ON gameserver_processes(last_heartbeat) WHERE status = 'running';

-- Replies that no dashboard session took before the daemon handed over to
-- its successor (a self-update): the successor's first session writes
-- them, in the order they were due, before any other reply.
CREATE TABLE IF NOT EXISTS kept_replies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    command_id TEXT NOT NULL,
    frame TEXT NOT NULL,
    sent_line TEXT NOT NULL DEFAULT '',
    kept_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- Starts the dashboard was told were accepted and not yet told an outcome;
-- after a crash the daemon carries them on or reports them failed.
-- payload_json here and in server_setups and task_queue, and config_json of
-- gameserver_processes, are sealed with the seal key when sealed = 1; an
-- earlier build wrote them in the clear.
CREATE TABLE IF NOT EXISTS accepted_starts (
    server_id TEXT PRIMARY KEY,
    token TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    accepted_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    sealed INTEGER NOT NULL DEFAULT 0
);

-- The settings each started server was last started with (the start
-- payload as accepted, keys of later starts laid over earlier ones) and the
-- last state the daemon had of it: a server found again after the daemon
-- ended is rebuilt from them. Removed with the server.
CREATE TABLE IF NOT EXISTS server_setups (
    server_id TEXT PRIMARY KEY,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'offline',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    sealed INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS install_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    target_id INTEGER NOT NULL,
    guild_id TEXT NOT NULL,
    install_type TEXT,
    install_config TEXT,
    status TEXT DEFAULT 'pending',
    progress INTEGER DEFAULT 0,
    log_output TEXT,
    error TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    started_at DATETIME,
    completed_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_install_status ON install_queue(status);
CREATE INDEX IF NOT EXISTS idx_install_type ON install_queue(type);
CREATE INDEX IF NOT EXISTS idx_install_guild ON install_queue(guild_id);
CREATE INDEX IF NOT EXISTS idx_install_created ON install_queue(created_at);

CREATE TABLE IF NOT EXISTS task_queue (
    id TEXT PRIMARY KEY,
    task_type TEXT NOT NULL,
    server_id TEXT,
    rootserver_id INTEGER,
    guild_id TEXT NOT NULL,
    payload_json TEXT,
    status TEXT DEFAULT 'pending',
    priority INTEGER DEFAULT 0,
    progress INTEGER DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    max_attempts INTEGER DEFAULT 3,
    retry_after DATETIME,
    result_json TEXT,
    error TEXT,
    log_output TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    started_at DATETIME,
    completed_at DATETIME,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    depends_on TEXT,
    sealed INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (rootserver_id) REFERENCES rootserver_cache(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_task_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_type ON task_queue(task_type);
CREATE INDEX IF NOT EXISTS idx_task_server ON task_queue(server_id);
CREATE INDEX IF NOT EXISTS idx_task_rootserver ON task_queue(rootserver_id);
CREATE INDEX IF NOT EXISTS idx_task_guild ON task_queue(guild_id);
CREATE INDEX IF NOT EXISTS idx_task_retry ON task_queue(retry_after) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS idx_task_priority ON task_queue(priority DESC, created_at ASC);
CREATE TRIGGER IF NOT EXISTS update_task_queue_timestamp
AFTER UPDATE ON task_queue
FOR EACH ROW
BEGIN
    UPDATE task_queue SET updated_at = CURRENT_TIMESTAMP WHERE id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS event_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    data_json TEXT,
    sent_to_dashboard BOOLEAN DEFAULT 0,
    retry_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    sent_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_event_unsent ON event_log(sent_to_dashboard, created_at);
CREATE INDEX IF NOT EXISTS idx_event_pending ON event_log(sent_to_dashboard, id);
CREATE INDEX IF NOT EXISTS idx_event_type ON event_log(event_type);
CREATE INDEX IF NOT EXISTS idx_event_entity ON event_log(entity_type, entity_id);

CREATE TRIGGER IF NOT EXISTS update_gameserver_processes_timestamp
AFTER UPDATE ON gameserver_processes
FOR EACH ROW
BEGIN
    UPDATE gameserver_processes SET updated_at = CURRENT_TIMESTAMP WHERE id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS sftp_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL DEFAULT '',
    guild_id TEXT NOT NULL,
    server_id TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sftp_users_username ON sftp_users(username);
CREATE INDEX IF NOT EXISTS idx_sftp_users_guild ON sftp_users(guild_id);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    username TEXT,
    guild_id TEXT,
    remote_addr TEXT,
    action TEXT,
    target TEXT,
    result TEXT,
    message TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    attempts INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_audit_log_zeit ON audit_log(created_at);
CREATE INDEX IF NOT EXISTS idx_audit_log_guild ON audit_log(guild_id);

INSERT OR IGNORE INTO config (key, value) VALUES ('schema_version', '1.0.0');
INSERT OR IGNORE INTO config (key, value) VALUES ('db_initialized_at', datetime('now'));
)SQL";

// The rebuild of sftp_users without its plain password column (inside the
// migration's transaction).
inline constexpr const char* kSftpRebuild = R"SQL(
CREATE TABLE sftp_users_neu (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL DEFAULT '',
    guild_id TEXT NOT NULL,
    server_id TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO sftp_users_neu (id, username, password_hash, guild_id, server_id, enabled, created_at, updated_at)
    SELECT id, username, password_hash, guild_id, server_id, enabled, created_at, updated_at FROM sftp_users;
DROP TABLE sftp_users;
ALTER TABLE sftp_users_neu RENAME TO sftp_users;
CREATE INDEX IF NOT EXISTS idx_sftp_users_username ON sftp_users(username);
CREATE INDEX IF NOT EXISTS idx_sftp_users_guild ON sftp_users(guild_id);
)SQL";

}  // namespace korvane::database::detail
