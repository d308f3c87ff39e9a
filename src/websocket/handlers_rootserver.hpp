#pragma once
// The root-server commands: "virtual.create", "virtual.delete" and
// "rootserver.delete_user".
#include "rootserver/delete_user.hpp"
#include "websocket/handler.hpp"

namespace korvane::config {
struct FilesystemConfig;
}
namespace korvane::database {
class Database;
}
namespace korvane::gameserver::docker {
class VolumeManager;
}
namespace korvane::rootserver {
using VolumeManager = gameserver::docker::VolumeManager;
struct VirtualDeleteRequest;
}

namespace korvane::websocket {

class RootserverHandlers : public Handler {
public:
    // db may be null: the cache writes then only warn.
    RootserverHandlers(Client& session, rootserver::VolumeManager& volumes, database::Database* db,
                       const config::FilesystemConfig& fs, rootserver::UserDatabase users = rootserver::UserDatabase::system())
        : Handler(session), volumes_(volumes), db_(db), fs_(fs), users_(std::move(users)) {}
    void Register(Router& r);

    Reply virtualCreate(const Context& ctx, const Command& cmd);
    // Checks the payload on the message loop; the folder's removal runs as
    // background tree work and answers when done.
    Reply virtualDelete(const Context& ctx, const Command& cmd);
    Reply deleteUser(const Context& ctx, const Command& cmd);

private:
    // The removal of a checked folder id and its reply.
    Reply removeVolume(const rootserver::VirtualDeleteRequest& req);

    rootserver::VolumeManager& volumes_;
    database::Database* db_;
    const config::FilesystemConfig& fs_;
    rootserver::UserDatabase users_;
};

}  // namespace korvane::websocket
