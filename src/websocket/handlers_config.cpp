#include "websocket/handlers_config.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/text.hpp"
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
// files that were not patched (the others were).
Reply patched(const std::string& serverID, const std::vector<std::string>& failed) {
    if (failed.empty()) {
        log::linef("✅ [ApplyConfig] Config-Dateien gepatcht für Server {}", serverID);
        return Reply::Response(kApply, serverID, true, "Config-Dateien erfolgreich gepatcht");
    }
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + quote(f);
    log::linef("❌ [ApplyConfig] {} Config-Dateien für Server {} nicht gepatcht: {}", failed.size(), serverID, names);
    return Reply::Response(kApply, serverID, false, "Config-Patch Fehler: nicht gepatcht: " + names);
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
    auto base = manager_.resolveBasePath(req.ServerID);
    if (!base) {
        log::linef("❌ [ApplyConfig] BasePath-Fehler für Server {}: {}", req.ServerID, base.error());
        return Reply::Response(kApply, req.ServerID, false, "BasePath nicht auflösbar: " + base.error().text());
    }
    // How long reading, rewriting and writing back takes is the game's to
    // decide (its files): off the message loop, answered when done.
    const std::string sid = req.ServerID;
    return session_.RunBackground(background::kConfigApplies, cmd.id, kApply, sid,
                                  [req = std::move(req), base = std::move(*base)](const Context&) {
        try {
            log::linef("🔧 [ApplyConfig] Patche {} Config-Dateien für Server {} (basePath: {})", req.FileCount(),
                       req.ServerID, base);
            return patched(req.ServerID, parser::ParseConfigFiles(req.ConfigFiles, base, req.Vars));
        } catch (const std::exception& e) {
            log::linef("❌ [ApplyConfig] Fehler für Server {}: {}", req.ServerID, e.what());
            return Reply::Response(kApply, req.ServerID, false, e.what());
        }
    });
}

}  // namespace korvane::websocket
