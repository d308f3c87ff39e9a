/*
 * Turns the string map a successful login hands over into a session record and keeps such records
 * in a store keyed by session id. The role is translated into four rights flags once, while the
 * record is built, so a stored session keeps those flags. The store guards its map with one shared
 * mutex: changes take it exclusively, lookups share it.
 */
#include "sftp/session.hpp"

#include <mutex>

#include <fmt/format.h>

namespace korvane::sftp {

PermissionHandler::Rights PermissionHandler::ForRole(const std::string& role) const {
    // The braces follow the field order of Rights: read, write, del, execute.
    if (role == "owner") return {true, true, true, true};
    if (role == "admin") return {true, true, true, false};
    return {true, false, false, false};
}

SessionInfo createSessionInfo(const Permissions& perms, const PermissionHandler& rights, std::function<void()> cancel) {
    // A missing key yields an empty string instead of an error; a missing role therefore ends up
    // with read only.
    auto value = [&](const char* k) {
        auto it = perms.find(k);
        return it == perms.end() ? std::string() : it->second;
    };
    auto now = std::chrono::system_clock::now();
    SessionInfo s;
    s.SessionID = fmt::format(
        "sess_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    s.Username = value("username");
    s.GuildID = value("guild_id");
    s.ServerID = value("user_id");
    s.RemoteAddr = value("remote_addr");
    s.AuthMethod = value("auth_method");
    s.Role = value("role");
    s.RootPath = value("root_path");
    auto r = rights.ForRole(s.Role);
    s.CanRead = r.read;
    s.CanWrite = r.write;
    s.CanDelete = r.del;
    s.CanExecute = r.execute;
    s.Cancel = std::move(cancel);
    s.ConnectedAt = s.LastAccess = now;
    return s;
}

void SessionStore::Add(SessionInfo s) {
    std::unique_lock l(sessions_mu_);
    // The id is copied out before the record is moved from; a record with an id already present
    // replaces the old one.
    std::string id = s.SessionID;
    sessions_[id] = std::move(s);
}

void SessionStore::Remove(const std::string& id) {
    std::unique_lock l(sessions_mu_);
    sessions_.erase(id);
}

std::optional<SessionInfo> SessionStore::Get(const std::string& id) const {
    std::shared_lock l(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    // Returns a copy made under the lock, so it stays valid after Remove.
    return it->second;
}

std::size_t SessionStore::Size() const {
    std::shared_lock l(sessions_mu_);
    return sessions_.size();
}

}  // namespace korvane::sftp
