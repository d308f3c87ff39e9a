#pragma once
// Deletion of a game-server system user of the host ("gs_guild_<n>" or
// "gs_server_<n>", uid 1000 or above), with its home folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane::rootserver {

struct DeleteUserRequest {
    std::int64_t RootserverID = 0;  // decoded, not used
    std::string Username;
};

// Fields other than Success are left out of the JSON form when empty or false.
struct DeleteUserResponse {
    bool Success = false;
    std::string Message;
    std::string Error;
    std::string ErrorCode;  // INVALID_JSON, INVALID_USERNAME, USER_NOT_FOUND, USERDEL_FAILED
    bool DeletedFiles = false;
    std::string HomeDirRemoved;

    nlohmann::json to_json() const;
};

// What the deletion asks of the host; tests replace both.
struct UserDatabase {
    struct Entry {
        std::int64_t uid = 0;
        std::string home;
    };
    // The user's entry, or nothing when no such user exists.
    std::function<std::optional<Entry>(const std::string& name)> lookup;
    // Runs "userdel -r -f <name>"; the error holds the combined output.
    std::function<Status(const std::string& name)> userdel;

    // The system's user database and userdel program.
    static UserDatabase system();
};

// The user-name rules: the name format, then a uid of at least 1000 when the user exists.
Status validateUsername(const std::string& name, const UserDatabase& users = UserDatabase::system());

// Decodes the request, checks the name, deletes the user. Never fails
// outward: every outcome is a response. With home_root set (the daemon
// passes its base directory), a user whose home folder does not lie below it,
// also once links are resolved, is refused as INVALID_USERNAME: userdel -r
// removes the home folder.
DeleteUserResponse HandleDeleteUser(std::string_view request_json,
                                    const UserDatabase& users = UserDatabase::system(),
                                    const std::string& home_root = {});

}  // namespace korvane::rootserver
