#pragma once
// The task commands: read one task, list the tasks of a server, cancel a task.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"

namespace korvane::database {
class Database;
}

namespace korvane::websocket {

class Client;
class Router;

class TaskHandlers {
public:
    // db may be null: every command then fails with "store not available".
    TaskHandlers(Client& session, database::Database* db) : session_(session), db_(db) {}
    void Register(Router& r);

    void get(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void list(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void cancel(const Context& ctx, const std::string& id, const nlohmann::json& payload);

private:
    Client& session_;
    database::Database* db_;
};

}  // namespace korvane::websocket
