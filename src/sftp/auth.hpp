#pragma once
// Password checks of SFTP logins against sftp_users, each leaving one row in
// audit_log.
#include <functional>
#include <string>

#include "common/error.hpp"
#include "sftp/session.hpp"

namespace korvane::database {
class Connection;
}

namespace korvane::sftp {

// The longest user name an audit row keeps, in bytes; a longer one is cut
// (at a character boundary) and marked with "…". The name is the client's
// to choose, and every attempt leaves a row.
inline constexpr std::size_t kMaxAuditUserName = 128;

// Asked after a good password, before the login counts: an error refuses the
// login, and its text becomes the audit message.
using Admission = std::function<Status(const std::string& user)>;

class AuthHandler {
public:
    AuthHandler(database::Connection* db, PathResolver resolver) : db_(db), pfadAufloeser_(std::move(resolver)) {}

    // The login's permissions, or "user not found", "invalid username or
    // password", "authentication failed: ...". Every refusal costs the same
    // hash work, whether the account exists or not.
    Result<Permissions> AuthenticatePassword(const std::string& user, const std::string& password,
                                             const std::string& remote_addr, const Admission& admit = {}) const;

    // One audit row; a store failure is ignored.
    void logAuthAttempt(const std::string& user, const std::string& guild, const std::string& remote_addr,
                        const std::string& method, bool success, const std::string& message) const;

private:
    database::Connection* db_;
    PathResolver pfadAufloeser_;
};

}  // namespace korvane::sftp
