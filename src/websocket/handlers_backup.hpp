#pragma once
// The backup commands: make, restore and delete a named backup archive.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"

namespace korvane::gameserver {
class Manager;
}

namespace korvane::websocket {

class Client;
class Router;

class BackupHandlers {
public:
    BackupHandlers(Client& session, gameserver::Manager* manager) : session_(session), manager_(manager) {}
    void Register(Router& r);

    void backup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void restore(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void remove(const Context& ctx, const std::string& id, const nlohmann::json& payload);

private:
    Client& session_;
    gameserver::Manager* manager_;
};

}  // namespace korvane::websocket
