#pragma once
// The SFTP accounts in sftp_users, as the dashboard sends them.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane::database {
class Connection;
}

namespace korvane::sftp {

struct SftpZugang {
    std::string Username;
    std::string Hash;  // bcrypt
    std::string GuildID;
    std::string ServerID;
};

// "sftp.user.sync": each value counts only when it is a JSON string.
struct UserSyncRequest {
    std::string Username, PasswordHash, Password, GuildID, ServerID;
    static UserSyncRequest from_json(const nlohmann::json& payload);
};

// "sftp.users.replace": the accounts to keep, in order.
struct UsersReplaceRequest {
    bool UsersIsList = false;        // "users" present and an array
    std::vector<SftpZugang> Users;   // elements with a user name and a bcrypt hash
    int SkippedWithoutHash = 0;      // objects without user name or hash
    std::vector<std::string> SkippedBadHash;  // user names whose hash is not bcrypt
    static UsersReplaceRequest from_json(const nlohmann::json& payload);
};

// Inserts the account, or rewrites the row of that user name (same id and
// created_at), enabled 1 and updated_at now either way.
Status UpsertZugang(database::Connection& db, const SftpZugang& z);

// Makes sftp_users hold exactly the list, in one transaction; returns the
// number of rows removed.
Result<int64_t> ErsetzeSftpBestand(database::Connection& db, const std::vector<SftpZugang>& list);

}  // namespace korvane::sftp
