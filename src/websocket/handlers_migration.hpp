#pragma once
// The migration commands: pack a server into an archive, read and write an
// archive inside frames, restore and remove it, and stream it to and from
// the dashboard over HTTPS.
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "gameserver/transfer.hpp"

namespace korvane::gameserver {
class Manager;
}

namespace korvane::websocket {

class Client;
class Router;

class MigrationHandlers {
public:
    MigrationHandlers(Client& session, gameserver::Manager* manager, gameserver::TransferOptions transfer = {})
        : session_(session), manager_(manager), transfer_(std::move(transfer)) {}
    void Register(Router& r);

    void backup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void download(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void upload(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void restore(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void cleanup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void uploadHTTP(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void downloadHTTP(const Context& ctx, const std::string& id, const nlohmann::json& payload);

private:
    std::string dashboardURL() const;

    Client& session_;
    gameserver::Manager* manager_;
    gameserver::TransferOptions transfer_;
};

}  // namespace korvane::websocket
