#pragma once
// The migration commands: pack a server into an archive, read and write an
// archive inside frames, restore and remove it, and stream it to and from
// the dashboard over HTTPS.
#include "gameserver/transfer.hpp"
#include "websocket/handler.hpp"

namespace korvane::websocket {

class MigrationHandlers : public Handler {
public:
    MigrationHandlers(Client& session, gameserver::Manager& manager, gameserver::TransferOptions transfer = {})
        : Handler(session), manager_(manager), transfer_(std::move(transfer)) {}
    void Register(Router& r);

    Reply backup(const Context& ctx, const Command& cmd);
    Reply download(const Context& ctx, const Command& cmd);
    Reply upload(const Context& ctx, const Command& cmd);
    Reply restore(const Context& ctx, const Command& cmd);
    Reply cleanup(const Context& ctx, const Command& cmd);
    Reply uploadHTTP(const Context& ctx, const Command& cmd);
    Reply downloadHTTP(const Context& ctx, const Command& cmd);

private:
    std::string dashboardURL() const;

    gameserver::Manager& manager_;
    gameserver::TransferOptions transfer_;
};

}  // namespace korvane::websocket
