/*
 * Registers command handlers by name and looks them up. Add throws on an empty or already taken
 * name, on a plain game-server action and on an empty handler; Find returns a null pointer for an
 * unknown name.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "websocket/dispatch.hpp"

namespace korvane::websocket {

void Router::Add(std::string_view name, CommandHandler fn) {
    if (name.empty()) throw std::logic_error("dispatch: a command without a name");
    // A handler there would shadow the action for every server.
    if (std::find(kFallbackActions.begin(), kFallbackActions.end(), name) != kFallbackActions.end())
        throw std::logic_error("dispatch: " + std::string(name) + " is a plain action on a game server");
    if (!fn) throw std::logic_error("dispatch: empty handler for " + std::string(name));
    if (!handlers_.emplace(std::string(name), std::move(fn)).second)
        throw std::logic_error("dispatch: second handler for " + std::string(name));
    // Reached only once the handler is in, so a refused command leaves no name behind.
    names_.emplace_back(name);
}

const CommandHandler* Router::Find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace korvane::websocket
