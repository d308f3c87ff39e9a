#pragma once
// The eight file-manager commands, each confined to a server's file root.
#include "common/error.hpp"
#include "websocket/handler.hpp"

namespace korvane::websocket {

// The success frame of "gameserver.files.list" as the text sent, written
// straight from the folder's entries: the same bytes as the frame encoder
// gives for the reply's JSON document, without building that document.
Result<std::string> fileListFrame(const gameserver::Manager& manager, const std::string& id,
                                  const std::string& serverID, const std::string& path);

class FileHandlers : public Handler {
public:
    FileHandlers(Client& session, gameserver::Manager& manager) : Handler(session), manager_(manager) {}
    void Register(Router& r);

    // Off the message loop in a lane of its own, answered when done.
    Reply list(const Context& ctx, const Command& cmd);
    Reply read(const Context& ctx, const Command& cmd);
    // write, delete, mkdir, rename, rmdir and mv (the command's name): a
    // plain success or failure reply. The removal of a folder (rmdir, a
    // delete that meets a folder) is tree work off the message loop and
    // answers when done; while one waits or runs, the server's other
    // changes are refused.
    Reply change(const Context& ctx, const Command& cmd);

private:
    gameserver::Manager& manager_;
};

}  // namespace korvane::websocket
