/*
 * Runs one install step in its own container, from staging the script to judging the exit code.
 * RunSchrittContainer clears the container's name, adds the script as a mount, creates the
 * container, attaches to its output, starts it and follows it to the end. That order matters: the
 * output is attached before the start, so that the first lines are not missed.
 */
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
                           const SchrittSpec& vorgabe) {
    // The name is the same for each run of this step, and Docker refuses a second container of one
    // name, so a leftover goes first. The result is dropped because there may be none.
    const std::string name = schrittContainerName(vorgabe.ServerID, vorgabe.StepName);
    (void)engine.ContainerRemove(ctx, name, true);

    std::vector<SchrittMount> mounts = vorgabe.Mounts;
    // Declared outside the block so that the staged script is owned until the function returns;
    // the container reads it through the bind mount while it runs.
    std::optional<StagedScript> staged;
    if (!vorgabe.ScriptContent.empty()) {
        if (vorgabe.ScriptTarget.empty()) return fail("Skript übergeben, aber kein Ziel im Container genannt");
        auto s = StagedScript::Stage("korvane-schritt", vorgabe.ServerID, vorgabe.ScriptContent);
        if (!s) {
            if (s.error().writing) return fail_wrap("Skript schreiben", s.error().error);
            return fail_wrap("Skriptordner anlegen", s.error().error);
        }
        staged.emplace(std::move(*s));
        mounts.push_back(SchrittMount{"bind", staged->Path(), vorgabe.ScriptTarget, true});
    }

    log::linef("[Docker/Schritt] {} — Image {}", name, vorgabe.Image);
    json jm = json::array();
    for (const auto& m : mounts)
        jm.push_back({{"Type", m.Type}, {"Source", m.Source}, {"Target", m.Target}, {"ReadOnly", m.ReadOnly}});
    json body = oneShotBody(vorgabe.ServerID, vorgabe.GuildID, std::move(jm), vorgabe.Network,
                            docker::hostLogConfig(ctx, engine));
    body["Image"] = vorgabe.Image;
    body["Entrypoint"] = vorgabe.Entrypoint;
    body["Cmd"] = vorgabe.Cmd;
    body["Env"] = vorgabe.Env;
    body["WorkingDir"] = vorgabe.Workdir;
    // User and group 0, whatever user the image names.
    if (vorgabe.AsRoot) body["User"] = "0:0";

    auto id = engine.ContainerCreate(ctx, name, body);
    if (!id) return fail_wrap("Schritt-Container erstellen", id.error());
    auto output = attachOutput(ctx, engine, *id);
    if (!output) return fail_wrap("Ausgabe anhängen", output.error());
    // A container that did not start is of no use, so it is removed before the error goes back.
    if (auto st = engine.ContainerStart(ctx, *id); !st) {
        removeContainerQuietly(engine, *id);
        return fail_wrap("Schritt-Container starten", st.error());
    }
    auto r = followAndWait(ctx, engine, *id, std::move(*output), onLine, kSchrittMaxLine);
    switch (r.failed) {
        case FollowResult::Fail::wait: return fail_wrap("auf das Ende warten", *r.error);
        case FollowResult::Fail::none: break;
    }
    // Reached only when the wait itself succeeded; until then the exit code says nothing.
    if (r.exitCode != 0) return failf("Schritt endete mit Code {}", r.exitCode);
    return ok();
}

}  // namespace korvane::gameserver
