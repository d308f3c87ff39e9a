#include "websocket/handlers_config.hpp"

#include <exception>

#include "common/log.hpp"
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

void ConfigHandlers::applyConfig(const Context& ctx, const std::string& id, const nlohmann::json& payload) {
    auto req = parser::ApplyConfigRequest::Decode(payload);
    try {
        if (req.ServerID.empty()) {
            session_.sendCommandResponseWithData(ctx, id, kApply, "", false, "server_id erforderlich");
            return;
        }
        if (req.FileCount() == 0) {
            session_.sendCommandResponseWithData(ctx, id, kApply, req.ServerID, true, "Keine Config-Dateien definiert");
            return;
        }
        auto base = manager_.resolveBasePath(req.ServerID);
        if (!base) {
            log::linef("❌ [ApplyConfig] BasePath-Fehler für Server {}: {}", req.ServerID, base.error());
            session_.sendCommandResponseWithData(ctx, id, kApply, req.ServerID, false,
                                                 "BasePath nicht auflösbar: " + base.error().text());
            return;
        }
        log::linef("🔧 [ApplyConfig] Patche {} Config-Dateien für Server {} (basePath: {})", req.FileCount(),
                   req.ServerID, *base);
        parser::ParseConfigFiles(req.ConfigFiles, *base, req.Vars);
        log::linef("✅ [ApplyConfig] Config-Dateien gepatcht für Server {}", req.ServerID);
        session_.sendCommandResponseWithData(ctx, id, kApply, req.ServerID, true, "Config-Dateien erfolgreich gepatcht");
    } catch (const std::exception& e) {
        log::linef("❌ [ApplyConfig] Fehler für Server {}: {}", req.ServerID, e.what());
        session_.sendCommandResponseWithData(ctx, id, kApply, req.ServerID, false, e.what());
    }
}

}  // namespace korvane::websocket
