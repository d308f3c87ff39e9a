#include "websocket/handlers_config.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "parser/apply.hpp"
#include "parser/patcher.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

namespace {
constexpr const char* kApply = "gameserver.apply_config";

// The reply once the files are treated: success, or failure naming the
// files that were not patched (the others were), each with its reason.
Reply patched(const std::string& serverID, const std::vector<parser::NotPatched>& failed) {
    if (failed.empty()) {
        log::linef("✅ [ApplyConfig] Config-Dateien gepatcht für Server {}", serverID);
        return Reply::Response(kApply, serverID, true, "Config-Dateien erfolgreich gepatcht");
    }
    std::string names;
    std::string reasons;
    for (const auto& f : failed) {
        names += (names.empty() ? "" : ", ") + quote(f.file);
        reasons += (reasons.empty() ? "" : "; ") + quote(f.file) + ": " + f.reason;
    }
    log::linef("❌ [ApplyConfig] {} Config-Dateien für Server {} nicht gepatcht: {}", failed.size(), serverID, names);
    return Reply::Response(kApply, serverID, false, "Config-Patch Fehler: nicht gepatcht: " + names + " — " + reasons);
}
}  // namespace

void ConfigHandlers::Register(Router& r) { r.Add(kApply, this, &ConfigHandlers::applyConfig); }

Reply ConfigHandlers::applyConfig(const Context&, const Command& cmd) {
    auto req = parser::ApplyConfigRequest::Decode(cmd.payload);
    if (req.ServerID.empty()) {
        return Reply::Response(kApply, "", false, "server_id erforderlich");
    }
    if (req.FileCount() == 0) {
        return Reply::Response(kApply, req.ServerID, true, "Keine Config-Dateien definiert");
    }
    // Not into a tree that is being removed (its removal would fail half done);
    // held from here until the apply has ended, waiting in its lane included.
    auto work = gameserver::WorkGuard::Take(manager_.services().installs, req.ServerID);
    if (!work) {
        log::linef("❌ [ApplyConfig] Server {}: {}", req.ServerID, work.error());
        return Reply::Response(kApply, req.ServerID, false, work.error().text());
    }
    auto base = manager_.resolveBasePath(req.ServerID);
    if (!base) {
        log::linef("❌ [ApplyConfig] BasePath-Fehler für Server {}: {}", req.ServerID, base.error());
        return Reply::Response(kApply, req.ServerID, false, "BasePath nicht auflösbar: " + base.error().text());
    }
    // How long reading, rewriting and writing back takes is the game's to
    // decide (its files): off the message loop, answered when done.
    const std::string sid = req.ServerID;
    return session_.RunBackground(background::kConfigApplies, cmd.id, kApply, sid,
                                  [req = std::move(req), base = std::move(*base),
                                   held = std::make_shared<gameserver::WorkGuard>(std::move(*work))](const Context& ctx) {
        try {
            log::linef("🔧 [ApplyConfig] Patche {} Config-Dateien für Server {} (basePath: {})", req.FileCount(),
                       req.ServerID, base);
            return patched(req.ServerID, parser::PatchConfigFiles(ctx, req.ConfigFiles, base, req.Vars));
        } catch (const std::exception& e) {
            log::linef("❌ [ApplyConfig] Fehler für Server {}: {}", req.ServerID, e.what());
            return Reply::Response(kApply, req.ServerID, false, e.what());
        }
    });
}

}  // namespace korvane::websocket
