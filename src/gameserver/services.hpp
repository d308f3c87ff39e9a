#pragma once
// What the daemon core, the dashboard connection and the game-server runtime
// call of the installation and data features (install, game update, backups,
// migration archives, uninstall, file manager). Those features are not built
// yet: the game-server Manager holds a std::shared_ptr<InstallServices> that
// stays null until an implementation exists, and every caller skips its step
// (or leaves the command out of the dispatch table) while it is null.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::websocket {
class Client;
}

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

// The command handlers all take the dashboard client that answers, the
// connection's context, the command id and the payload object; they answer by
// themselves through the client's reply writers and return nothing.
class InstallServices {
public:
    virtual ~InstallServices() = default;

    // Folder of a server's files ("<volumes>/<id>/serverfiles" once the runtime
    // folder layout is set). Computes only; creates and checks nothing.
    // a and b are passed empty by the SFTP path resolver.
    virtual Result<std::string> resolveBasePath(const std::string& server_id, const std::string& a,
                                                const std::string& b) = 0;

    // Updates an installed server's game files in a one-shot install
    // container; returns when that container (or the context) has ended.
    // Holds the manager's per-server install guard for its whole run.
    virtual Status UpdateGameserverViaDocker(const Context& ctx, const LineCallback& on_line,
                                             GameserverUpdateRequest req) = 0;

    // Applies "auto_update", "steam_app_id" and "install_image" of a start or
    // restart payload to the server; never fails.
    virtual void applyAutoUpdatePayload(Server& server, const nlohmann::json& payload) = 0;

    // Early reply: "gameserver.install", "gameserver.update".
    virtual void handleGameserverInstall(websocket::Client& c, const Context& ctx, const std::string& id,
                                         const nlohmann::json& payload) = 0;
    virtual void handleGameserverUpdate(websocket::Client& c, const Context& ctx, const std::string& id,
                                        const nlohmann::json& payload) = 0;

    // Late reply: "gameserver.backup", "gameserver.restore"; inline: "gameserver.backup_delete".
    virtual void handleGameserverBackup(websocket::Client& c, const Context& ctx, const std::string& id,
                                        const nlohmann::json& payload) = 0;
    virtual void handleGameserverRestore(websocket::Client& c, const Context& ctx, const std::string& id,
                                         const nlohmann::json& payload) = 0;
    virtual void handleGameserverBackupDelete(websocket::Client& c, const Context& ctx, const std::string& id,
                                              const nlohmann::json& payload) = 0;

    // Migration archives: "gameserver.migrate.*" (cleanup inline, the rest late reply).
    virtual void handleMigrateBackup(websocket::Client& c, const Context& ctx, const std::string& id,
                                     const nlohmann::json& payload) = 0;
    virtual void handleMigrateDownload(websocket::Client& c, const Context& ctx, const std::string& id,
                                       const nlohmann::json& payload) = 0;
    virtual void handleMigrateUpload(websocket::Client& c, const Context& ctx, const std::string& id,
                                     const nlohmann::json& payload) = 0;
    virtual void handleMigrateRestore(websocket::Client& c, const Context& ctx, const std::string& id,
                                      const nlohmann::json& payload) = 0;
    virtual void handleMigrateCleanup(websocket::Client& c, const Context& ctx, const std::string& id,
                                      const nlohmann::json& payload) = 0;
    virtual void handleMigrateUploadHTTP(websocket::Client& c, const Context& ctx, const std::string& id,
                                         const nlohmann::json& payload) = 0;
    virtual void handleMigrateDownloadHTTP(websocket::Client& c, const Context& ctx, const std::string& id,
                                           const nlohmann::json& payload) = 0;

    // Inline: "gameserver.uninstall" (releases the server's ports on success).
    virtual void handleGameserverUninstall(websocket::Client& c, const Context& ctx, const std::string& id,
                                           const nlohmann::json& payload) = 0;

    // Inline file manager: "gameserver.files.list" ... "gameserver.files.mv".
    virtual void handleFileList(websocket::Client& c, const Context& ctx, const std::string& id,
                                const nlohmann::json& payload) = 0;
    virtual void handleFileRead(websocket::Client& c, const Context& ctx, const std::string& id,
                                const nlohmann::json& payload) = 0;
    virtual void handleFileWrite(websocket::Client& c, const Context& ctx, const std::string& id,
                                 const nlohmann::json& payload) = 0;
    virtual void handleFileDelete(websocket::Client& c, const Context& ctx, const std::string& id,
                                  const nlohmann::json& payload) = 0;
    virtual void handleFileCreateDir(websocket::Client& c, const Context& ctx, const std::string& id,
                                     const nlohmann::json& payload) = 0;
    virtual void handleFileRename(websocket::Client& c, const Context& ctx, const std::string& id,
                                  const nlohmann::json& payload) = 0;
    virtual void handleFileRemoveDir(websocket::Client& c, const Context& ctx, const std::string& id,
                                     const nlohmann::json& payload) = 0;
    virtual void handleFileMove(websocket::Client& c, const Context& ctx, const std::string& id,
                                const nlohmann::json& payload) = 0;
};

// The host-service commands whose features are not built yet (SFTP accounts,
// RCON, configuration patches). Held by the dashboard Client as a pointer
// that stays null until built; the dispatch leaves these names out meanwhile.
class HostServiceHandlers {
public:
    virtual ~HostServiceHandlers() = default;
    virtual void handleSftpUserSync(websocket::Client& c, const Context& ctx, const std::string& id,
                                    const nlohmann::json& payload) = 0;
    virtual void handleSftpUsersReplace(websocket::Client& c, const Context& ctx, const std::string& id,
                                        const nlohmann::json& payload) = 0;
    virtual void handleRconCommand(websocket::Client& c, const Context& ctx, const std::string& id,
                                   const nlohmann::json& payload) = 0;
    virtual void handleRconStatus(websocket::Client& c, const Context& ctx, const std::string& id,
                                  const nlohmann::json& payload) = 0;
    virtual void handleApplyConfig(websocket::Client& c, const Context& ctx, const std::string& id,
                                   const nlohmann::json& payload) = 0;
};

}  // namespace korvane::gameserver
