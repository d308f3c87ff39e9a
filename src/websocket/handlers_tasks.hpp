#pragma once
// The task commands: read one task, list the tasks of a server, cancel a task.
#include "websocket/handler.hpp"

namespace korvane::database {
class Database;
}

namespace korvane::worker {
class RunningTasks;
}

namespace korvane::websocket {

class TaskHandlers : public Handler {
public:
    // db may be null: every command then fails with "store not available".
    // running (the task worker) ends a cancelled task that runs; null: the
    // row alone is changed.
    TaskHandlers(Client& session, database::Database* db, worker::RunningTasks* running)
        : Handler(session), db_(db), running_(running) {}
    void Register(Router& r);

    Reply get(const Context& ctx, const Command& cmd);
    Reply list(const Context& ctx, const Command& cmd);
    Reply cancel(const Context& ctx, const Command& cmd);

private:
    database::Database* db_;
    worker::RunningTasks* running_;
};

}  // namespace korvane::websocket
