#pragma once
// The command dispatch table: exact command name -> handler.
//
// Handlers of a feature are one object (handlers_<feature>.hpp/.cpp in this
// folder) built by the start-up with the narrow services it uses; its
// Register adds its commands to the client's router:
//
//     TaskHandlers tasks(client, db, &worker);
//     tasks.Register(client.router());
//
// The router is filled before the client connects and read only afterwards
// (by the message loop), so it needs no lock. A name of the table without a
// handler goes to the fallback (plain action on a game server, or the
// unknown-action answer).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"

namespace korvane::websocket {

// A command handler: answers the command (by its id) by itself. payload is
// the command's payload, always an object.
using CommandHandler =
    std::function<void(const Context& ctx, const std::string& id, const nlohmann::json& payload)>;

class Router {
public:
    // Adds the handler of a name of the table. A name outside the table, or
    // a second handler for one name, is a wiring fault of the start-up:
    // std::logic_error.
    void Add(std::string_view name, CommandHandler fn);

    // A member function of a handler object, called on that object.
    template <class H>
    void Add(std::string_view name, H* obj,
             void (H::*m)(const Context&, const std::string&, const nlohmann::json&)) {
        Add(name, [obj, m](const Context& ctx, const std::string& id, const nlohmann::json& payload) {
            (obj->*m)(ctx, id, payload);
        });
    }

    // The handler of an exact name, or null.
    const CommandHandler* Find(std::string_view name) const;

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// The 41 command names of the table, in table order.
const std::vector<std::string_view>& CommandNames();

}  // namespace korvane::websocket
