#pragma once
// The SFTP account commands: "sftp.user.sync" and "sftp.users.replace".
#include "websocket/handler.hpp"

namespace korvane::database {
class Database;
}

namespace korvane::websocket {

class SftpHandlers : public Handler {
public:
    // db may be null: every command then fails with a database error.
    SftpHandlers(Client& session, database::Database* db) : Handler(session), db_(db) {}
    void Register(Router& r);

    Reply userSync(const Context& ctx, const Command& cmd);
    Reply usersReplace(const Context& ctx, const Command& cmd);

private:
    database::Database* db_;
};

}  // namespace korvane::websocket
