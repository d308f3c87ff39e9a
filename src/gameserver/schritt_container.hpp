#pragma once
// One step of a package's install recipe as one container
// "kx-schritt-<server id>-<step>": places the step's script, labels the
// container as an install container of the server, passes its output line
// by line on and succeeds only on exit code 0.
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/services.hpp"

namespace korvane::gameserver {

struct SchrittMount {
    std::string Type = "bind";
    std::string Source;
    std::string Target;
    bool ReadOnly = false;
};

struct SchrittSpec {
    std::string ServerID;
    std::string GuildID;
    std::string StepName;  // running number of the container within the install
    std::string Image;
    std::vector<std::string> Entrypoint;
    std::vector<std::string> Cmd;
    std::vector<std::string> Env;
    std::string Workdir;
    std::vector<SchrittMount> Mounts;
    std::string ScriptContent;  // empty: no script file
    std::string ScriptTarget;
    bool AsRoot = false;
    std::string Network;
};

// "kx-schritt-%s-%s" with the server id and the step name.
std::string schrittContainerName(const std::string& serverID, const std::string& step);

// The longest line handed on; longer lines are cut.
inline constexpr std::size_t kSchrittMaxLine = 1 << 20;

// Errors: "Skript übergeben, aber kein Ziel im Container genannt",
// "Skriptordner anlegen: %w", "Skript schreiben: %w", "Schritt-Container
// erstellen: %w", "Schritt-Container starten: %w", "Ausgabe anhängen: %w",
// "auf das Ende warten: %w", "Schritt endete mit Code %d".
Status RunSchrittContainer(const Context& ctx, docker::Engine& engine, const LineCallback& onLine,
                           const SchrittSpec& spec);

}  // namespace korvane::gameserver
