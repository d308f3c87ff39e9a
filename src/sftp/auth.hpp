#pragma once
// Password checks of SFTP logins against sftp_users, each leaving one row in
// audit_log.
#include <string>

#include "common/error.hpp"
#include "sftp/session.hpp"

namespace korvane::database {
class Connection;
}

namespace korvane::sftp {

class AuthHandler {
public:
    AuthHandler(database::Connection* db, PathResolver resolver) : db_(db), pfadAufloeser_(std::move(resolver)) {}

    // The login's permissions, or "user not found", "invalid username or
    // password", "authentication failed: ...".
    Result<Permissions> AuthenticatePassword(const std::string& user, const std::string& password,
                                             const std::string& remote_addr) const;

    // One audit row; a store failure is ignored.
    void logAuthAttempt(const std::string& user, const std::string& guild, const std::string& remote_addr,
                        const std::string& method, bool success, const std::string& message) const;

private:
    database::Connection* db_;
    PathResolver pfadAufloeser_;
};

}  // namespace korvane::sftp
