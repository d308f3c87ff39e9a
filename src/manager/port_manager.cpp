/*
 * Assigns ports to servers out of ranges registered per root server, and stores both ranges and
 * assignments in SQLite. An allocation looks up the root server's range, collects the ports
 * already assigned there, picks the lowest free one and inserts a row for it. The tables must
 * exist before any other call, so NewPortManager creates them before it hands out the manager.
 * Allocations and releases take mu_ in the public methods; the methods ending in Locked expect it
 * to be held already and do not take it. Failures carry fixed texts from port_errors, which
 * is_port_error finds along the cause chain.
 */
#include "manager/port_manager.hpp"

#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/log.hpp"
#include "database/database.hpp"
#include "common/text.hpp"

namespace korvane::manager {
namespace {

// The key of port_pools includes the range itself, so one root server can have several ranges but
// each exact range only once. In port_assignments the key is port plus root server: the same
// number may be in use on two root servers, never twice on one.
constexpr const char* kCreateScript = R"sql(
CREATE TABLE IF NOT EXISTS port_pools (
    rootserver_id TEXT NOT NULL,
    start_port INTEGER NOT NULL,
    end_port INTEGER NOT NULL,
    created_at DATETIME NOT NULL,
    PRIMARY KEY (rootserver_id, start_port, end_port)
);
CREATE TABLE IF NOT EXISTS port_assignments (
    port INTEGER NOT NULL,
    port_type TEXT NOT NULL,
    guild_id TEXT NOT NULL,
    server_id TEXT NOT NULL,
    rootserver_id TEXT NOT NULL,
    assigned_at DATETIME NOT NULL,
    PRIMARY KEY (port, rootserver_id)
);
CREATE INDEX IF NOT EXISTS idx_ports_guild ON port_assignments(guild_id);
CREATE INDEX IF NOT EXISTS idx_ports_server ON port_assignments(server_id);
CREATE INDEX IF NOT EXISTS idx_ports_rootserver ON port_assignments(rootserver_id);
)sql";

Error fixed(std::string_view text) { return Error(std::string(text)); }

// "<fixed>: <detail>", keeping the fixed value as the cause so callers can test it.
Error fixed_with(std::string_view text, std::string_view detail) {
    // The combined text no longer equals the fixed one, so a comparison has to reach the cause to
    // recognise the error.
    return Error::wrap_text(fmt::format("{}: {}", text, detail), fixed(text));
}

std::string now_text() { return sqlite_timestamp(std::chrono::system_clock::now()); }

}  // namespace

// Compares whole texts at every link, not prefixes. For an error built by
// fixed_with(AssignmentFailed, "disk full") the outer text differs, but its cause is exactly
// AssignmentFailed, so the result is true.
bool is_port_error(const Error& e, std::string_view text) {
    for (const Error* c = &e; c; c = c->cause())
        if (c->text() == text) return true;
    return false;
}

PortManager::PortManager(database::Connection& db, int default_start, int default_end)
    : db_(db), defaultStart_(default_start), defaultEnd_(default_end) {}

// The default range is not checked here. It goes through ValidatePortRange only when an allocation
// finds no pool and registers it.
Result<std::unique_ptr<PortManager>> NewPortManager(database::Connection* db, int default_start, int default_end) {
    if (!db) return fail("database is required");
    auto pm = std::make_unique<PortManager>(*db, default_start, default_end);
    if (auto st = pm->initTables(); !st) return fail_wrap("failed to initialize tables", st.error());
    return pm;
}

// Can run on every start, because each statement has IF NOT EXISTS. For the same reason a column
// changed in the script does not reach a table that already exists.
Status PortManager::initTables() {
    auto c = db_.acquire();
    if (!c) return fail(c.error());
    try {
        c->db().exec(kCreateScript);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return ok();
}

// Both ends belong to the range and must differ: 27015 to 27016 passes, 27015 to 27015 is refused.
Status PortManager::ValidatePortRange(int start_port, int end_port) {
    if (start_port < 1024 || start_port > 65535)
        return fail(fixed_with(port_errors::InvalidRange, "start port must be 1024-65535"));
    if (end_port < 1024 || end_port > 65535)
        return fail(fixed_with(port_errors::InvalidRange, "end port must be 1024-65535"));
    if (start_port >= end_port)
        return fail(fixed_with(port_errors::InvalidRange, "start port must be less than end port"));
    return ok();
}

// Registering the same range again replaces its row with a new created_at, which makes it the
// range getPortPool picks. A different range is added beside the old ones, and existing
// assignments stay untouched.
Status PortManager::RegisterPortPool(const std::string& rootserver_id, int start_port, int end_port) {
    if (auto st = ValidatePortRange(start_port, end_port); !st) return st;
    auto c = db_.acquire();
    if (!c) return fail_wrap("failed to register port pool", c.error());
    try {
        SQLite::Statement q(c->db(),
                            "INSERT OR REPLACE INTO port_pools (rootserver_id, start_port, end_port, created_at) "
                            "VALUES (?, ?, ?, ?)");
        q.bind(1, rootserver_id);
        q.bind(2, start_port);
        q.bind(3, end_port);
        q.bind(4, now_text());
        q.exec();
    } catch (const std::exception& e) {
        return fail_wrap("failed to register port pool", Error(e.what()));
    }
    return ok();
}

Result<PortPool> PortManager::getPortPool(const std::string& rootserver_id) {
    auto c = db_.acquire();
    if (!c) return fail_wrap("failed to query port pool", c.error());
    try {
        // A root server may hold several ranges; the one registered last wins.
        SQLite::Statement q(c->db(),
                            "SELECT start_port, end_port, created_at FROM port_pools WHERE rootserver_id = ? "
                            "ORDER BY created_at DESC, rowid DESC LIMIT 1");
        q.bind(1, rootserver_id);
        // No row is reported as PoolNotFound, apart from query failures, because allocateLocked
        // registers the default range only in that case.
        if (!q.executeStep()) return fail(fixed(port_errors::PoolNotFound));
        PortPool pool;
        pool.RootserverID = rootserver_id;
        pool.StartPort = q.getColumn(0).getInt();
        pool.EndPort = q.getColumn(1).getInt();
        return pool;
    } catch (const std::exception& e) {
        return fail_wrap("failed to query port pool", Error(e.what()));
    }
}

// Counts every assignment on the root server as taken, whatever its guild, server or type. With a
// pool of 27015 to 27020 and 27015, 27016 and 27018 assigned, the result is 27017. Nothing is
// reserved here, so mu_ must stay held until the row is inserted.
Result<int> PortManager::findFreePort(const PortPool& pool) {
    std::set<long long> taken;
    auto c = db_.acquire();
    if (!c) return fail_wrap("failed to query allocated ports", c.error());
    try {
        SQLite::Statement q(c->db(), "SELECT port FROM port_assignments WHERE rootserver_id = ?");
        q.bind(1, pool.RootserverID);
        while (q.executeStep()) {
            auto col = q.getColumn(0);
            // SQLite can store text in an INTEGER column, and getInt64 would turn text such as
            // "abc" into 0. The real port would then look free, so the search stops with an error
            // instead.
            if (!col.isInteger())
                return fail_wrap("failed to scan port", Error(fmt::format("port value of type {} is not an integer",
                                                                          col.getType())));
            taken.insert(col.getInt64());
        }
    } catch (const std::exception& e) {
        return fail_wrap("failed to query allocated ports", Error(e.what()));
    }
    for (long long p = pool.StartPort; p <= pool.EndPort; ++p)
        if (!taken.contains(p)) return static_cast<int>(p);
    return fail(fixed(port_errors::PoolExhausted));
}

Result<int> PortManager::AllocatePort(const std::string& guild_id, const std::string& server_id,
                                      const std::string& rootserver_id, const std::string& port_type) {
    // Held across search and insert; otherwise two threads could both find the same port free.
    std::unique_lock lock(mu_);
    return allocateLocked(guild_id, server_id, rootserver_id, port_type);
}

Result<int> PortManager::allocateLocked(const std::string& guild_id, const std::string& server_id,
                                        const std::string& rootserver_id, const std::string& port_type) {
    if (guild_id.empty()) return fail(fixed(port_errors::InvalidGuildID));
    if (server_id.empty()) return fail("server ID is required");
    if (rootserver_id.empty()) return fail("rootserver ID is required");

    auto pool = getPortPool(rootserver_id);
    // Both defaults must be above zero, so a zero switches automatic registration off. Other
    // lookup errors skip this branch and are returned below.
    if (!pool && is_port_error(pool.error(), port_errors::PoolNotFound) && defaultStart_ > 0 && defaultEnd_ > 0) {
        log::linef("⚠️  [PortManager] Port-Pool für {} nicht gefunden – auto-registriere {}-{}", rootserver_id,
                   defaultStart_, defaultEnd_);
        // Any failure here is reported as PoolNotFound. Defaults of 500 to 600, for example, are
        // refused by ValidatePortRange and end that way.
        if (!RegisterPortPool(rootserver_id, defaultStart_, defaultEnd_))
            return fail(fixed(port_errors::PoolNotFound));
        pool = getPortPool(rootserver_id);
    }
    if (!pool) return fail(pool.error());

    auto port = findFreePort(*pool);
    if (!port) return fail(port.error());

    auto c = db_.acquire();
    if (!c) return fail(fixed_with(port_errors::AssignmentFailed, c.error().text()));
    try {
        // A plain INSERT: if the port already has a row on this root server, the primary key makes
        // it fail with AssignmentFailed instead of taking the port from its holder.
        SQLite::Statement q(c->db(),
                            "INSERT INTO port_assignments (port, port_type, guild_id, server_id, rootserver_id, "
                            "assigned_at) VALUES (?, ?, ?, ?, ?, ?)");
        q.bind(1, *port);
        q.bind(2, port_type);
        q.bind(3, guild_id);
        q.bind(4, server_id);
        q.bind(5, rootserver_id);
        q.bind(6, now_text());
        q.exec();
    } catch (const std::exception& e) {
        return fail(fixed_with(port_errors::AssignmentFailed, e.what()));
    }
    return *port;
}

// A multimap, since a server may hold several ports of one type. ORDER BY port keeps those of
// equal type in ascending order.
Result<std::multimap<std::string, int>> PortManager::serverPortsLocked(const std::string& server_id,
                                                                       const std::string& rootserver_id) {
    auto c = db_.acquire();
    if (!c) return fail_wrap("failed to query allocated ports", c.error());
    std::multimap<std::string, int> out;
    try {
        SQLite::Statement q(c->db(),
                            "SELECT port_type, port FROM port_assignments WHERE server_id = ? AND rootserver_id = ? "
                            "ORDER BY port");
        q.bind(1, server_id);
        q.bind(2, rootserver_id);
        while (q.executeStep()) out.emplace(q.getColumn(0).getString(), q.getColumn(1).getInt());
    } catch (const std::exception& e) {
        return fail_wrap("failed to query allocated ports", Error(e.what()));
    }
    return out;
}

Status PortManager::releaseLocked(const std::string& rootserver_id, const std::string& server_id,
                                  const std::vector<int>& ports) {
    auto c = db_.acquire();
    if (!c) return fail(fixed_with(port_errors::ReleaseFailed, c.error().text()));
    try {
        for (int port : ports) {
            // The server_id condition protects a port that now belongs to another server. A DELETE
            // that matches no row counts as success, so releasing a port twice is harmless.
            SQLite::Statement q(c->db(),
                                "DELETE FROM port_assignments WHERE port = ? AND rootserver_id = ? AND server_id = ?");
            q.bind(1, port);
            q.bind(2, rootserver_id);
            q.bind(3, server_id);
            q.exec();
        }
    } catch (const std::exception& e) {
        return fail(fixed_with(port_errors::ReleaseFailed, e.what()));
    }
    return ok();
}

Result<std::map<int, std::string>> PortManager::AllocatePorts(const std::string& guild_id,
                                                              const std::string& server_id,
                                                              const std::string& rootserver_id,
                                                              const std::vector<std::string>& port_types,
                                                              std::vector<int>* fresh) {
    std::unique_lock lock(mu_);
    // A reinstall keeps the ports the server already holds here, one per type;
    // what it held beyond them is given back once the allocation succeeded.
    std::multimap<std::string, int> earlier;
    // With an empty ID the lookup is skipped and allocateLocked reports the bad input. With no
    // port types, earlier stays empty, so the call returns an empty map and releases nothing.
    if (!guild_id.empty() && !server_id.empty() && !rootserver_id.empty() && !port_types.empty()) {
        auto e = serverPortsLocked(server_id, rootserver_id);
        if (!e) return fail(e.error());
        earlier = std::move(*e);
    }
    std::map<int, std::string> out;
    std::vector<int> taken;  // new in this call: the only ports a failure gives back
    for (const auto& type : port_types) {
        // Erasing the match lets each held port serve one request only. If the server holds two
        // "game" ports and one "query" port and asks for "game" and "query", one "game" port is
        // left in earlier and becomes stale; asking for "game" twice would keep both.
        if (auto it = earlier.find(type); it != earlier.end()) {
            out[it->second] = type;
            earlier.erase(it);
            continue;
        }
        auto port = allocateLocked(guild_id, server_id, rootserver_id, type);
        if (!port) {
            (void)releaseLocked(rootserver_id, server_id, taken);
            return fail(Error::wrap(fmt::format("failed to allocate {} port", type), port.error()));
        }
        out[*port] = type;
        taken.push_back(*port);
    }
    std::vector<int> stale;
    for (const auto& [type, port] : earlier) stale.push_back(port);
    if (!stale.empty()) {
        // A failed release is only logged, because the new allocation is already valid. The
        // leftover rows keep their ports taken, and the next call for this server and root server
        // finds them as earlier ports again.
        if (auto st = releaseLocked(rootserver_id, server_id, stale); !st)
            log::linef("⚠️  [PortManager] frühere Ports von Server {} nicht freigegeben: {}", server_id, st.error());
        else
            log::linef("ℹ️  [PortManager] {} frühere Ports von Server {} freigegeben", stale.size(), server_id);
    }
    // Holds only ports newly assigned by this call, not the kept ones, so a caller can undo just
    // this call through ReleasePorts. On failure *fresh is not written.
    if (fresh) *fresh = std::move(taken);
    return out;
}

// Works across all root servers, since neither DELETE filters by rootserver_id. A guild_id that
// does not match the stored one deletes nothing and still returns success.
Status PortManager::ReleasePortsByServer(const std::string& guild_id, const std::string& server_id) {
    std::unique_lock lock(mu_);
    auto c = db_.acquire();
    if (!c) return fail(fixed_with(port_errors::ReleaseFailed, c.error().text()));
    try {
        if (guild_id.empty() || guild_id == "unknown") {
            log::linef("⚠️  [PortManager] guild_id leer/unknown – lösche Ports nur per server_id: {}", server_id);
            SQLite::Statement q(c->db(), "DELETE FROM port_assignments WHERE server_id = ?");
            q.bind(1, server_id);
            q.exec();
        } else {
            SQLite::Statement q(c->db(), "DELETE FROM port_assignments WHERE guild_id = ? AND server_id = ?");
            q.bind(1, guild_id);
            q.bind(2, server_id);
            q.exec();
        }
    } catch (const std::exception& e) {
        return fail(fixed_with(port_errors::ReleaseFailed, e.what()));
    }
    return ok();
}

Status PortManager::ReleasePorts(const std::string& rootserver_id, const std::string& server_id,
                                 const std::vector<int>& ports) {
    std::unique_lock lock(mu_);
    return releaseLocked(rootserver_id, server_id, ports);
}

}  // namespace korvane::manager
