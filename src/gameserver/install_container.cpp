/*
 * Runs one install script in a throwaway container and turns the run into a Status. The script,
 * and the Steam login when there is one, are staged as host files and bound into the container by
 * createBody; the container is then created, attached, started and followed until it ends. The
 * staged files are locals of RunInstallContainer, so they last as long as the run that mounts
 * them.
 */
#include "gameserver/install_container.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/oneshot.hpp"

namespace korvane::gameserver {

using nlohmann::json;

std::string installContainerName(const std::string& serverID) { return "kx-install-" + serverID; }

namespace {

json createBody(const InstallSpec& vorgabe, const std::string& scriptFile, const std::string& loginFile,
               const std::optional<json>& logConfig) {
    json mounts = json::array();
    mounts.push_back({{"Type", "bind"}, {"Source", vorgabe.ServerDir}, {"Target", "/mnt/server"}, {"ReadOnly", false}});
    mounts.push_back(
        {{"Type", "bind"}, {"Source", scriptFile}, {"Target", "/mnt/install/install.sh"}, {"ReadOnly", true}});
    if (!loginFile.empty())
        mounts.push_back({{"Type", "bind"}, {"Source", loginFile}, {"Target", kSteamLoginFile}, {"ReadOnly", true}});
    json body = oneShotBody(vorgabe.ServerID, vorgabe.GuildID, std::move(mounts), vorgabe.NetworkMode, logConfig);
    body["Image"] = vorgabe.Image;
    // Docker appends Cmd to Entrypoint, so with "/bin/bash" the container runs /bin/bash
    // /mnt/install/install.sh. The entrypoint is one array element and is not split at spaces.
    body["Entrypoint"] = json::array({vorgabe.Entrypoint});
    body["Cmd"] = json::array({"/mnt/install/install.sh"});
    body["Env"] = vorgabe.Env;
    // User 0 is root in the container, whatever user the image names.
    body["User"] = "0";
    return body;
}

}  // namespace

Status RunInstallContainer(const Context& ctx, docker::Engine& engine, const LineCallback& onLine,
                           InstallSpec vorgabe) {
    // The name is the same for each run of a server, so a container left by an earlier run would
    // block the create below. It is removed first, and a failure of that removal does not stop the
    // install.
    const std::string name = installContainerName(vorgabe.ServerID);
    log::linef("[Docker/Install] Starte Install-Container: {} (Image: {})", name, vorgabe.Image);
    (void)engine.ContainerRemove(ctx, name, true);

    auto staged = StagedScript::Stage("korvane-install", vorgabe.ServerID, vorgabe.ScriptContent);
    if (!staged) {
        if (staged.error().writing) return fail_wrap("install-script schreiben fehlgeschlagen", staged.error().error);
        return fail_wrap("install-script-verzeichnis erstellen fehlgeschlagen", staged.error().error);
    }

    // The login stays out of the script, the environment and every command line.
    std::optional<StagedScript> login;
    if (!vorgabe.SteamLogin.empty()) {
        auto l = StagedScript::Stage("korvane-steamlogin", vorgabe.ServerID, vorgabe.SteamLogin, "login.txt", 0600);
        if (!l) return fail_wrap("steam-login schreiben fehlgeschlagen", l.error().error);
        // Moved out of this block so that the file outlives it: the container that mounts it is
        // created and run further down.
        login.emplace(std::move(*l));
    }

    auto id = engine.ContainerCreate(ctx, name, createBody(vorgabe, staged->Path(), login ? login->Path() : "",
                                                      docker::hostLogConfig(ctx, engine)));
    if (!id) return fail_wrap("install-container erstellen fehlgeschlagen", id.error());
    log::linef("[Docker/Install] Install-Container erstellt: {}", short_id(*id));

    // Attached before the start, so that the first lines of a fast script are not missed.
    auto output = attachOutput(ctx, engine, *id);
    if (!output) return fail_wrap("install logs attachen fehlgeschlagen", output.error());
    if (auto st = engine.ContainerStart(ctx, *id); !st) {
        removeContainerQuietly(engine, *id);
        return fail_wrap("install-container starten fehlgeschlagen", st.error());
    }
    log::linef("[Docker/Install] Install-Container gestartet: {}", short_id(*id));

    auto r = followAndWait(ctx, engine, *id, std::move(*output), onLine, kInstallMaxLine);
    switch (r.failed) {
        case FollowResult::Fail::wait: return fail_wrap("install-container wait fehlgeschlagen", *r.error);
        case FollowResult::Fail::none: break;
    }
    // Reached only when the wait succeeded: a script ending with exit 3 gives "install-script
    // fehlgeschlagen (exit code: 3)".
    if (r.exitCode != 0) return failf("install-script fehlgeschlagen (exit code: {})", r.exitCode);
    log::linef("[Docker/Install] Installation abgeschlossen: {}", vorgabe.ServerID);
    return ok();
}

}  // namespace korvane::gameserver
