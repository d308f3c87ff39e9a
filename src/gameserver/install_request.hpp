#pragma once
// The one record that describes an install, decoded once from the payload
// of "gameserver.install".
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gameserver/server.hpp"

namespace korvane::gameserver {

struct GameDataInstallation {
    std::string ScriptContent;
    std::vector<std::string> PostInstall;
    std::vector<std::string> Dependencies;
    std::string DockerImage;  // the installer image
};

struct GameDataStartup {
    std::string Command;
};

struct GameDataConfigTemplate {
    std::string Filename;
    std::string Content;
    bool OnlyIfMissing = false;
};

struct GameDataRequirements {
    double MinRamGB = 0;
    std::string Arch;
    std::string GlibcVersion;
};

struct GameData {
    GameDataInstallation Installation;
    nlohmann::json Variables = nlohmann::json::object();  // name -> any JSON value
    GameDataStartup Startup;
    GameDataRuntime Runtime;
    std::vector<GameDataConfigTemplate> ConfigTemplates;
    GameDataRequirements Requirements;
    std::string DockerImage;  // the game data's runtime image
    std::string Platform;
};

struct GameserverInstallRequest {
    std::string ServerID;
    std::string RootserverID;
    std::string DaemonID;
    std::string GuildID;
    std::string AddonSlug;
    std::string AddonName;
    std::string TemplateName;
    nlohmann::json SteamAppID;  // carried unread
    std::string StartupCommand;
    nlohmann::json Ports = nlohmann::json::object();         // name -> any JSON value
    nlohmann::json EnvVariables = nlohmann::json::object();  // name -> any JSON value
    std::string InstallPath;
    std::shared_ptr<gameserver::GameData> GameData;  // absent when the payload had none
    std::string DockerImage;             // the runtime image the server is given afterwards
    std::string Package;                 // raw JSON text; empty: no package
    bool RunInstall = false;
    bool StartAfter = false;
    bool Reinstall = false;
};

// Builds the request from the command's payload, normalising the older
// shapes of "game_data" in place and logging as the command does. Never fails;
// the caller checks the ids.
GameserverInstallRequest DecodeInstallRequest(nlohmann::json& payload);

// Builds GameData from a "game_data" object (edited in place first).
GameData decodeGameData(nlohmann::json& gd, std::string& requestDockerImage);

}  // namespace korvane::gameserver
