#include "websocket/handlers_install.hpp"

#include <map>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/install.hpp"
#include "gameserver/install_request.hpp"
#include "gameserver/manager.hpp"
#include "manager/port_manager.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using nlohmann::json;

void InstallHandlers::Register(Router& r) { r.Add("gameserver.install", this, &InstallHandlers::install); }

Reply InstallHandlers::install(const Context&, const Command& cmd) {
    constexpr const char* kAction = "gameserver.install";
    try {
        log::line("🎮 [IPC] Empfange gameserver.install Command");
        json p = cmd.payload;  // the game data is normalised in place
        auto req = gameserver::DecodeInstallRequest(p);

        if (req.ServerID.empty()) {
            log::line("❌ gameserver.install: server_id fehlt");
            return Reply::Gameserver(kAction, req.ServerID, false, "server_id fehlt");
        }
        if (!is_plain_name(req.ServerID)) {
            log::linef("❌ gameserver.install: ungültige server_id {}", quote(req.ServerID));
            return Reply::Gameserver(kAction, req.ServerID, false, "server_id ist kein einfacher Name");
        }
        if (req.AddonSlug.empty()) {
            log::line("❌ gameserver.install: addon_slug fehlt");
            return Reply::Gameserver(kAction, req.ServerID, false, "addon_slug fehlt");
        }

        // A server the manager holds as running is refused before its ports
        // are touched; the install itself asks the engine again under its mark.
        if (auto r = gameserver::refuseWhileHeld(manager_, req.ServerID, "installieren"); !r) {
            log::linef("❌ gameserver.install: {}", r.error());
            return Reply::Gameserver(kAction, req.ServerID, false, r.error().text());
        }

        json allocated = json::object();
        std::vector<int> reserved;
        if (ports_ != nullptr && !req.RootserverID.empty() && !req.GuildID.empty() && !req.Ports.empty()) {
            std::vector<std::string> names;
            for (const auto& [name, v] : req.Ports.items()) names.push_back(name);
            // Only ports this install took go back when it fails; those the
            // server held before (a reinstall keeps them) stay its own.
            auto got = ports_->AllocatePorts(req.GuildID, req.ServerID, req.RootserverID, names, &reserved);
            if (!got) {
                log::linef("⚠️  Port-Allocation fehlgeschlagen (nutze Standard-Ports): {}", got.error());
            } else {
                for (const auto& [port, name] : *got) {
                    allocated[name] = port;
                    if (auto& entry = req.Ports[name]; entry.is_object()) {
                        entry["external"] = port;
                        entry["internal"] = port;
                    }
                }
                std::string shown;  // the map's plain form: map[name:port ...]
                for (const auto& [name, port] : allocated.items())
                    shown += (shown.empty() ? "" : " ") + name + ":" + value_text(port);
                log::linef("✅ Ports alloziert für Server {}: map[{}]", req.ServerID, shown);
            }
        }

        log::linef("✅ Gameserver-Installation wird gestartet: {}", req.ServerID);
        auto reply = Reply::Payload(
            {{"action", kAction}, {"server_id", req.ServerID}, {"success", true}, {"allocated_ports", allocated}},
            Reply::Stamp::now, {"❌ Fehler beim Senden der Install-Response", ""});

        // Ports of an install that never got going are given back.
        auto giveBack = [this, rootserver = req.RootserverID, server = req.ServerID, reserved] {
            if (reserved.empty() || ports_ == nullptr) return;
            if (auto rel = ports_->ReleasePorts(rootserver, server, reserved); !rel)
                log::linef("⚠️  Ports von Server {} nicht freigegeben: {}", server, rel.error());
            else
                log::linef("ℹ️  Ports von Server {} wieder freigegeben", server);
        };
        const std::string serverID = req.ServerID;
        // The one failure report of an install: logged, the ports it took
        // given back unless its container ran, and "install" "failed", which
        // reaches the dashboard also when it is offline now.
        auto failed = [this, serverID, giveBack](const Error& why, bool containerStarted) {
            log::linef("❌ Gameserver-Installation fehlgeschlagen: {}", why);
            if (!containerStarted) giveBack();
            (void)session_.SendEvent(Context::background(), "install", "failed",
                                     {{"server_id", serverID}, {"error", why.text()}});
        };
        auto work = [this, req = std::move(req), failed](const Context& bg) {
            gameserver::InstallTrace trace;
            auto st = gameserver::InstallGameserverViaDocker(manager_, bg, req, &trace);
            if (!st) return failed(st.error(), trace.containerStarted.load());
            log::linef("✅ Gameserver-Installation abgeschlossen: {}", req.ServerID);
            (void)session_.SendEvent(Context::background(), "install", "completed",
                                     {{"server_id", req.ServerID},
                                      {"addon_slug", req.AddonSlug},
                                      {"install_path", req.ServerID + "-" + req.AddonSlug}});
        };
        // The install's first event comes after the reply; one that waited
        // and never ran (shutdown) fails as one that ran.
        return session_.RunAfterReply(
            background::kInstalls, cmd.id, kAction, serverID, std::move(reply), std::move(work),
            [serverID, giveBack](std::string why) {
                giveBack();
                return Reply::Gameserver(kAction, serverID, false, std::move(why));
            },
            [failed](const std::string& why) { failed(Error(why), false); });
    } catch (const std::exception& e) {
        log::linef("❌ gameserver.install: {}", e.what());
        return Reply::Gameserver(kAction, "", false, e.what());
    }
}

}  // namespace korvane::websocket
