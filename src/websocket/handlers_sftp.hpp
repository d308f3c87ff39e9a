#pragma once
// The SFTP account commands: "sftp.user.sync" and "sftp.users.replace".
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"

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

    void userSync(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void usersReplace(const Context& ctx, const std::string& id, const nlohmann::json& payload);

private:
    Client& session_;
    database::Database* db_;
};

}  // namespace korvane::websocket
