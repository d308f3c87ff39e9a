#include "gameserver/schritt_container.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/oneshot.hpp"

namespace korvane::gameserver {

using nlohmann::json;

std::string schrittContainerName(const std::string& serverID, const std::string& step) {
    return fmt::format("kx-schritt-{}-{}", serverID, step);
}

Status RunSchrittContainer(const Context& ctx, docker::Engine& engine, const LineCallback& onLine,
                           const SchrittSpec& spec) {
    const std::string name = schrittContainerName(spec.ServerID, spec.StepName);
    (void)engine.ContainerRemove(ctx, name, true);

    std::vector<SchrittMount> mounts = spec.Mounts;
    std::optional<StagedScript> staged;
    if (!spec.ScriptContent.empty()) {
        if (spec.ScriptTarget.empty()) return fail("Skript übergeben, aber kein Ziel im Container genannt");
        auto s = StagedScript::Stage("korvane-schritt", spec.ServerID, spec.ScriptContent);
        if (!s) {
            if (s.error().writing) return fail_wrap("Skript schreiben", s.error().error);
            return fail_wrap("Skriptordner anlegen", s.error().error);
        }
        staged.emplace(std::move(*s));
        mounts.push_back(SchrittMount{"bind", staged->Path(), spec.ScriptTarget, true});
    }

    log::linef("[Docker/Schritt] {} — Image {}", name, spec.Image);
    json jm = json::array();
    for (const auto& m : mounts)
        jm.push_back({{"Type", m.Type}, {"Source", m.Source}, {"Target", m.Target}, {"ReadOnly", m.ReadOnly}});
    json body{
        {"Image", spec.Image},
        {"Entrypoint", spec.Entrypoint},
        {"Cmd", spec.Cmd},
        {"Env", spec.Env},
        {"WorkingDir", spec.Workdir},
        {"Labels",
         {{docker::kLabelManaged, "true"},
          {docker::kLabelType, "install"},
          {docker::kLabelServerID, spec.ServerID},
          {docker::kLabelGuildID, spec.GuildID}}},
        // No terminal, no standard input: a step that asks reads end-of-file.
        {"Tty", false},
        {"OpenStdin", false},
        {"AttachStdin", false},
        {"AttachStdout", true},
        {"AttachStderr", true},
        // Removed by us once exit code and output are read.
        {"HostConfig", {{"NetworkMode", spec.Network}, {"AutoRemove", false}, {"Mounts", jm}}},
        {"NetworkingConfig", json::object()},
    };
    if (spec.AsRoot) body["User"] = "0:0";

    auto id = engine.ContainerCreate(ctx, name, body);
    if (!id) return fail_wrap("Schritt-Container erstellen", id.error());
    if (auto st = engine.ContainerStart(ctx, *id); !st) {
        removeContainerQuietly(engine, *id);
        return fail_wrap("Schritt-Container starten", st.error());
    }
    auto r = followAndWait(ctx, engine, *id, onLine, kSchrittMaxLine);
    switch (r.failed) {
        case FollowResult::Fail::logs: return fail_wrap("Ausgabe anhängen", *r.error);
        case FollowResult::Fail::wait: return fail_wrap("auf das Ende warten", *r.error);
        case FollowResult::Fail::none: break;
    }
    if (r.exitCode != 0) return failf("Schritt endete mit Code {}", r.exitCode);
    return ok();
}

}  // namespace korvane::gameserver
