#pragma once
// The SFTP account commands: "sftp.user.sync" and "sftp.users.replace".
#include "websocket/handler.hpp"

namespace korvane::database {
class Database;
}
namespace korvane::sftp {
class Server;
}

namespace korvane::websocket {

class SftpHandlers : public Handler {
public:
    // db may be null: every command then fails with a database error. With
    // a running SFTP service, every account written makes it hold its open
    // connections against the new accounts at once.
    SftpHandlers(Client& session, database::Database* db, sftp::Server* service = nullptr)
        : Handler(session), db_(db), service_(service) {}
    void Register(Router& r);

    Reply userSync(const Context& ctx, const Command& cmd);
    Reply usersReplace(const Context& ctx, const Command& cmd);

private:
    int costCeiling() const;  // the service's, else the default
    database::Database* db_;
    sftp::Server* service_;
};

}  // namespace korvane::websocket
