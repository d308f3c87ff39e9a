#pragma once
// Port allocator: hands out host ports to game servers from the port pool of
// each root server and records every port handed out, so that no port is
// given twice on one root server. Its two tables live in the store's
// database file and are created here.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane::database {
class Connection;
}

namespace korvane::manager {

// The fixed error values callers can test for with is_port_error. The first
// three are returned bare, the last three as the front of a longer text.
namespace port_errors {
inline constexpr std::string_view InvalidGuildID = "invalid guild ID";
inline constexpr std::string_view PoolNotFound = "port pool not found";
inline constexpr std::string_view PoolExhausted = "port pool exhausted";
inline constexpr std::string_view AssignmentFailed = "port assignment failed";
inline constexpr std::string_view ReleaseFailed = "port release failed";
inline constexpr std::string_view InvalidRange = "invalid port range";
}  // namespace port_errors

// True when e is, or wraps, the fixed error value.
bool is_port_error(const Error& e, std::string_view fixed);

// The pool of one root server as the allocator reads it (never sent anywhere).
struct PortPool {
    std::string RootserverID;
    int StartPort = 0;  // both bounds included
    int EndPort = 0;
    std::map<int, std::string> AllocatedPorts;  // created empty, left empty
    int AvailableCount = 0;                     // not filled
    std::chrono::system_clock::time_point UpdatedAt{};  // not filled
};

class PortManager {
public:
    // The handle is the store's single connection; it must outlive this object.
    PortManager(database::Connection& db, int default_start, int default_end);

    // Lowest free port of the root server's pool, recorded for the server.
    Result<int> AllocatePort(const std::string& guild_id, const std::string& server_id,
                             const std::string& rootserver_id, const std::string& port_type);
    // One port per type (port -> type), under one hold of the lock. A type the
    // server already holds on this root server keeps its port (a reinstall);
    // the server's other earlier ports there are given back on success. On the
    // first failure only the ports this call took are released, so those a
    // running container uses stay: "failed to allocate %s port: %w". fresh,
    // when given, receives the ports this call took.
    Result<std::map<int, std::string>> AllocatePorts(const std::string& guild_id, const std::string& server_id,
                                                     const std::string& rootserver_id,
                                                     const std::vector<std::string>& port_types,
                                                     std::vector<int>* fresh = nullptr);
    // Deletes the server's assignments; an empty or "unknown" guild id deletes
    // them under every guild.
    Status ReleasePortsByServer(const std::string& guild_id, const std::string& server_id);
    // Gives back exactly these ports of the server on the root server (an
    // install that never got going), leaving its other assignments alone.
    Status ReleasePorts(const std::string& rootserver_id, const std::string& server_id, const std::vector<int>& ports);
    // Validates the range and stores the pool (the same triple replaces its row).
    Status RegisterPortPool(const std::string& rootserver_id, int start_port, int end_port);
    static Status ValidatePortRange(int start_port, int end_port);

    // The creation script (tables and indexes, IF NOT EXISTS).
    Status initTables();

private:
    Result<PortPool> getPortPool(const std::string& rootserver_id);
    Result<int> findFreePort(const PortPool& pool);
    // The steps below expect mu_ held by the caller.
    Result<int> allocateLocked(const std::string& guild_id, const std::string& server_id,
                               const std::string& rootserver_id, const std::string& port_type);
    // The server's assignments on the root server: type -> port, lowest port first.
    Result<std::multimap<std::string, int>> serverPortsLocked(const std::string& server_id,
                                                              const std::string& rootserver_id);
    Status releaseLocked(const std::string& rootserver_id, const std::string& server_id, const std::vector<int>& ports);

    database::Connection& db_;
    std::shared_mutex mu_;  // guards allocations and releases (write side only)
    int defaultStart_;
    int defaultEnd_;
};

// Builds the allocator over the store's handle and creates its tables.
// Automatic pool registration happens only when both defaults are above 0.
// Errors: "database is required", "failed to initialize tables: %w".
Result<std::unique_ptr<PortManager>> NewPortManager(database::Connection* db, int default_start, int default_end);

}  // namespace korvane::manager
