#include "gameserver/install_container.hpp"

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

json createBody(const InstallSpec& spec, const std::string& scriptFile) {
    json mounts = json::array();
    mounts.push_back({{"Type", "bind"}, {"Source", spec.ServerDir}, {"Target", "/mnt/server"}, {"ReadOnly", false}});
    mounts.push_back(
        {{"Type", "bind"}, {"Source", scriptFile}, {"Target", "/mnt/install/install.sh"}, {"ReadOnly", true}});
    return json{
        {"Image", spec.Image},
        {"Entrypoint", json::array({spec.Entrypoint})},
        {"Cmd", json::array({"/mnt/install/install.sh"})},
        {"Env", spec.Env},
        {"User", "0"},
        {"Labels",
         {{docker::kLabelManaged, "true"},
          {docker::kLabelType, "install"},
          {docker::kLabelServerID, spec.ServerID},
          {docker::kLabelGuildID, spec.GuildID}}},
        // No terminal and no standard input: a script that asks a question
        // reads end-of-file instead of waiting on a terminal for ever. Both
        // output channels come back merged, in order, through the log stream.
        {"Tty", false},
        {"OpenStdin", false},
        {"AttachStdin", false},
        {"AttachStdout", true},
        {"AttachStderr", true},
        // Removed by us once its exit code and output are read.
        {"HostConfig", {{"Mounts", mounts}, {"NetworkMode", spec.NetworkMode}, {"AutoRemove", false}}},
        {"NetworkingConfig", json::object()},
    };
}

}  // namespace

Status RunInstallContainer(const Context& ctx, docker::Engine& engine, const LineCallback& onLine,
                           InstallSpec spec) {
    const std::string name = installContainerName(spec.ServerID);
    log::linef("[Docker/Install] Starte Install-Container: {} (Image: {})", name, spec.Image);
    (void)engine.ContainerRemove(ctx, name, true);

    auto staged = StagedScript::Stage("korvane-install", spec.ServerID, spec.ScriptContent);
    if (!staged) {
        if (staged.error().writing) return fail_wrap("install-script schreiben fehlgeschlagen", staged.error().error);
        return fail_wrap("install-script-verzeichnis erstellen fehlgeschlagen", staged.error().error);
    }

    auto id = engine.ContainerCreate(ctx, name, createBody(spec, staged->Path()));
    if (!id) return fail_wrap("install-container erstellen fehlgeschlagen", id.error());
    log::linef("[Docker/Install] Install-Container erstellt: {}", short_id(*id));

    if (auto st = engine.ContainerStart(ctx, *id); !st) {
        removeContainerQuietly(engine, *id);
        return fail_wrap("install-container starten fehlgeschlagen", st.error());
    }
    log::linef("[Docker/Install] Install-Container gestartet: {}", short_id(*id));

    auto r = followAndWait(ctx, engine, *id, onLine, kInstallMaxLine);
    switch (r.failed) {
        case FollowResult::Fail::logs: return fail_wrap("install logs attachen fehlgeschlagen", *r.error);
        case FollowResult::Fail::wait: return fail_wrap("install-container wait fehlgeschlagen", *r.error);
        case FollowResult::Fail::none: break;
    }
    if (r.exitCode != 0) return failf("install-script fehlgeschlagen (exit code: {})", r.exitCode);
    log::linef("[Docker/Install] Installation abgeschlossen: {}", spec.ServerID);
    return ok();
}

}  // namespace korvane::gameserver
