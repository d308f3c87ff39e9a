#pragma once
// The SFTP account commands: "sftp.user.sync" and "sftp.users.replace".
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::database {
class Database;
}

namespace korvane::websocket {

class Client;
class Router;

class SftpHandlers {
public:
    // db may be null: every command then fails with a database error.
    SftpHandlers(Client& session, database::Database* db) : session_(session), db_(db) {}
    void Register(Router& r);

    Reply userSync(const Context& ctx, const Command& cmd);
    Reply usersReplace(const Context& ctx, const Command& cmd);

private:
    Client& session_;
    database::Database* db_;
};

}  // namespace korvane::websocket
