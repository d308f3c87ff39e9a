#include "websocket/handlers_config.hpp"

#include <exception>

#include "common/log.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "parser/apply.hpp"
#include "parser/patcher.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

namespace {
constexpr const char* kApply = "gameserver.apply_config";
}

void ConfigHandlers::Register(Router& r) { r.Add(kApply, this, &ConfigHandlers::applyConfig); }

Reply ConfigHandlers::applyConfig(const Context&, const Command& cmd) {
    auto req = parser::ApplyConfigRequest::Decode(cmd.payload);
    try {
        if (req.ServerID.empty()) {
            return Reply::Response(kApply, "", false, "server_id erforderlich");
        }
        if (req.FileCount() == 0) {
            return Reply::Response(kApply, req.ServerID, true, "Keine Config-Dateien definiert");
        }
        // Not into a tree that is being removed (its removal would fail half done).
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
        log::linef("🔧 [ApplyConfig] Patche {} Config-Dateien für Server {} (basePath: {})", req.FileCount(),
                   req.ServerID, *base);
        parser::ParseConfigFiles(req.ConfigFiles, *base, req.Vars);
        log::linef("✅ [ApplyConfig] Config-Dateien gepatcht für Server {}", req.ServerID);
        return Reply::Response(kApply, req.ServerID, true, "Config-Dateien erfolgreich gepatcht");
    } catch (const std::exception& e) {
        log::linef("❌ [ApplyConfig] Fehler für Server {}: {}", req.ServerID, e.what());
        return Reply::Response(kApply, req.ServerID, false, e.what());
    }
}

}  // namespace korvane::websocket
