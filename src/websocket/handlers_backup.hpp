#pragma once
// The backup commands: make, restore and delete a named backup archive.
#include <expected>
#include <optional>
#include <vector>

#include "websocket/handler.hpp"

namespace korvane::websocket {

// The two names every backup command carries; missing names the first absent key.
struct BackupRequest {
    std::string server_id;
    std::string backup_name;
    std::string missing;  // "server_id" or "backup_name"; empty when both are there
};

// The entries a backup left out (FIFOs, sockets, devices) or found changed,
// as the reply's "skipped" or "changed" list: the first 100.
nlohmann::json namedEntries(const std::vector<std::string>& entries);

class BackupHandlers : public Handler {
public:
    BackupHandlers(Client& session, gameserver::Manager& manager) : Handler(session), manager_(manager) {}
    void Register(Router& r);

    Reply backup(const Context& ctx, const Command& cmd);
    Reply restore(const Context& ctx, const Command& cmd);
    Reply remove(const Context& ctx, const Command& cmd);

private:
    std::expected<BackupRequest, Reply> accept(const std::string& action, const nlohmann::json& payload);

    gameserver::Manager& manager_;
};

}  // namespace korvane::websocket
