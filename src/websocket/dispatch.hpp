#pragma once
// The command dispatch table: exact command name -> handler.
//
// Handlers of a feature are one object (handlers_<feature>.hpp/.cpp in this
// folder) built by the start-up with the narrow services it uses; its
// Register adds its commands to the client's router, one line each:
//
//     TaskHandlers tasks(client, db, &worker);
//     tasks.Register(client.router());
//
// The table is what was registered. The router is filled before the client
// connects and read only afterwards (by the message loop), so it needs no
// lock. A name without a handler goes to the fallback (a plain action on a
// game server, or the unknown-action answer).
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::websocket {

// A command handler: returns the command's reply (Reply::Later when a task
// of its own writes it). It must not throw.
using CommandHandler = std::function<Reply(const Context& ctx, const Command& cmd)>;

// The plain actions on a game server that the message loop carries out for
// a name without a handler.
inline constexpr std::array<std::string_view, 4> kFallbackActions{"start", "stop", "restart", "command"};

class Router {
public:
    // Adds the handler of a name. An empty name, a fallback action's name,
    // an empty handler or a second handler for one name is a wiring fault
    // of the start-up: std::logic_error.
    void Add(std::string_view name, CommandHandler fn);

    // A member function of a handler object, called on that object.
    template <class H>
    void Add(std::string_view name, H* obj, Reply (H::*m)(const Context&, const Command&)) {
        Add(name, [obj, m](const Context& ctx, const Command& cmd) { return (obj->*m)(ctx, cmd); });
    }

    // The handler of an exact name, or null.
    const CommandHandler* Find(std::string_view name) const;

    // The names of the table, in the order of their registration.
    const std::vector<std::string>& Names() const { return names_; }

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
    std::vector<std::string> names_;
};

}  // namespace korvane::websocket
