#pragma once
// SFTP sessions: who logged in, where their files are and what they may do.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane::sftp {

// Maps a server id to the folder whose files the account may reach.
using PathResolver = std::function<Result<std::string>(const std::string& server_id)>;

// What a successful login hands to the connection: "role", "auth_method",
// "username", "user_id" (the server id), "guild_id", "root_path", "remote_addr".
using Permissions = std::map<std::string, std::string>;

struct SessionInfo {
    std::string SessionID;  // "sess_" + Unix nanoseconds
    std::string Username, GuildID, ServerID, RemoteAddr, AuthMethod, Role, RootPath;
    bool CanRead = false, CanWrite = false, CanDelete = false, CanExecute = false;
    std::function<void()> Cancel;  // closes the whole connection
    std::chrono::system_clock::time_point ConnectedAt, LastAccess;
};

// The rights of a role: "owner" all four, "admin" read, write and delete,
// every other role (password logins carry "gameserver") read only.
class PermissionHandler {
public:
    struct Rights {
        bool read = false, write = false, del = false, execute = false;
    };
    Rights ForRole(const std::string& role) const;
};

SessionInfo createSessionInfo(const Permissions& perms, const PermissionHandler& rights, std::function<void()> cancel);

class SessionStore {
public:
    void Add(SessionInfo s);
    void Remove(const std::string& id);
    std::optional<SessionInfo> Get(const std::string& id) const;
    std::size_t Size() const;

private:
    mutable std::shared_mutex sessions_mu_;
    std::map<std::string, SessionInfo> sessions_;
};

}  // namespace korvane::sftp
