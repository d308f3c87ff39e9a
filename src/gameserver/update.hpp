#pragma once
// The SteamCMD game update: one run of the installer container with the
// update script over the server's serverfiles folder, for the update command
// and for the automatic update before a start.
#include <string>

#include <nlohmann/json.hpp>

#include "gameserver/services.hpp"

namespace korvane::gameserver {

struct Runtime;

// Where the script fetches SteamCMD when the image carries none.
inline constexpr const char* kSteamCmdArchiveURL =
    "https://steamcdn-a.akamaihd.net/client/installer/steamcmd_linux.tar.gz";

// The update script. The app id and branch reach it only through the
// container environment; with a login (withLogin) SteamCMD reads it from the
// command file, and with a branch password (updateInCommandFile) the whole
// app update as well. Whenever the file carries a secret, a SteamCMD in the
// game's folder is not used.
std::string buildUpdateScript(int uid, int gid, const GameserverUpdateRequest& req, bool withLogin);

// Whether the app update stands in the command file: a branch with a
// password (a password without a branch is left out).
bool updateInCommandFile(const GameserverUpdateRequest& req);

// The command file SteamCMD runs with +runscript: login (buildSteamLogin's
// text) and, when updateInCommandFile, the platform choice and the app
// update with its branch and password. Empty text when it carries nothing.
// App id, branch or password with a double quote or a control character are
// refused.
Result<std::string> buildSteamCommands(const GameserverUpdateRequest& req, std::string login);

// The SteamCMD login script of the request's STEAM_USER, STEAM_PASS and
// STEAM_AUTH; empty text for the anonymous login (no user, no password, or
// the user "anonymous" in any case). A value with a double quote or a
// control character is refused (it would end its word or add a command).
Result<std::string> buildSteamLogin(const GameserverUpdateRequest& req);

// The update command's parameters from its payload (ServerID from server_id).
GameserverUpdateRequest updateRequestFromPayload(const std::string& serverID, const nlohmann::json& payload);

// The installation services the game-server runtime calls; the runtime holds
// them and they use the runtime's engine and folders (it outlives them).
class GameUpdate final : public InstallServices {
public:
    explicit GameUpdate(const Runtime& rt) : rt_(rt) {}
    Status UpdateGameserverViaDocker(const Context& ctx, const LineCallback& on_line,
                                     GameserverUpdateRequest req) override;

private:
    const Runtime& rt_;
};

}  // namespace korvane::gameserver
