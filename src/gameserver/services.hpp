#pragma once
// What the game-server runtime calls of the game update. The runtime holds a
// std::shared_ptr<InstallServices>; while it is null the start path skips the
// automatic update.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {

class Server;

// One SteamCMD game update, passed by value. Field order is part of the contract.
struct GameserverUpdateRequest {
    std::string target_dir;       // inside the update container; empty means "/mnt/server"
    std::string server_id;
    std::string guild_id;
    std::string steam_app_id;
    std::string branch;           // empty: default branch
    std::string branch_password;  // used only with a branch
    bool windows = false;         // fetch the Windows build
    bool validate = false;        // let SteamCMD validate the files
    std::string image;            // empty: the default installer image
    std::map<std::string, std::string> env;  // handed over as NAME=value
};

// Receives every output line of the image pull and of the update container.
using LineCallback = std::function<void(std::string_view line)>;

// What the game-server runtime calls of the game update: the automatic
// update before a start.
class InstallServices {
public:
    virtual ~InstallServices() = default;

    // Updates an installed server's game files in a one-shot install
    // container; returns when that container (or the context) has ended.
    // Holds the manager's per-server install guard for its whole run.
    virtual Status UpdateGameserverViaDocker(const Context& ctx, const LineCallback& on_line,
                                             GameserverUpdateRequest req) = 0;
};

}  // namespace korvane::gameserver
