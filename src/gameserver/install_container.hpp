#pragma once
// The one-shot installer container "kx-install-<server id>": runs one shell
// script against the server's host folder, streams its output line by line
// and turns its exit code into the outcome. Shared by the script install and
// the SteamCMD game update, which use the same container name.
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/services.hpp"

namespace korvane::gameserver {

struct InstallSpec {
    std::string ServerID;       // a plain name: names the container and the staging folder
    std::string GuildID;        // label only
    std::string Image;          // the caller makes sure it is present
    std::string Entrypoint;     // "/bin/bash" for both callers
    std::string ScriptContent;  // written byte for byte
    std::vector<std::string> Env;  // NAME=value, order and repeats kept
    std::string ServerDir;      // host folder mounted at /mnt/server
    std::string NetworkMode;
    // Secret commands for SteamCMD (its login, an app update with a branch
    // password): staged in a private folder as a 0600 file, mounted
    // read-only at kSteamLoginFile, removed after the run. Empty: no such
    // mount.
    std::string SteamLogin;
};

// Where the script finds the command file: SteamCMD reads it with +runscript.
inline constexpr const char* kSteamLoginFile = "/run/kx-steam/login.txt";

// "kx-install-" followed by the server id.
std::string installContainerName(const std::string& serverID);

// The longest line handed to the callback; longer lines are cut.
inline constexpr std::size_t kInstallMaxLine = 65535;

// Runs the script; success means exit code 0. onLine may be empty and is
// never called after the return. Errors: "install-script-verzeichnis
// erstellen fehlgeschlagen: %w", "install-script schreiben fehlgeschlagen: %w",
// "install-container erstellen fehlgeschlagen: %w", "install-container
// starten fehlgeschlagen: %w", "install logs attachen fehlgeschlagen: %w",
// "install-container wait fehlgeschlagen: %w", "install-script fehlgeschlagen
// (exit code: %d)".
Status RunInstallContainer(const Context& ctx, docker::Engine& engine, const LineCallback& onLine,
                           InstallSpec vorgabe);

}  // namespace korvane::gameserver
