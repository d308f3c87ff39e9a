#pragma once
// What every feature's handler object starts from: the command and reply
// types, the router it registers with, the game-server manager most of them
// drive, and the dashboard session it answers and reports through.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/reply.hpp"

namespace korvane::gameserver {
class Manager;
}

namespace korvane::websocket {

class Client;
class Router;

// The base of a feature's handler object: the session it was built with.
class Handler {
protected:
    explicit Handler(Client& session) : session_(session) {}
    ~Handler() = default;

    Client& session_;
};

}  // namespace korvane::websocket
