#include "gameserver/recovery.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

using json = nlohmann::json;

namespace {

std::string textOf(const json& obj, const char* key) { return json_text(obj, key); }

int wholeNumber(const json& obj, const char* key) {
    const json* it = json_member(obj, key);
    if (!it || !it->is_number()) return 0;
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

void rebuild(const StoredServerState& row, const std::string& containerID, Manager& manager) {
    json cfg = json::object();
    if (!row.ConfigJSON.empty()) {
        try {
            cfg = json::parse(row.ConfigJSON);
            if (!cfg.is_object()) throw std::runtime_error("config_json ist kein JSON-Objekt");
        } catch (const std::exception& e) {
            log::linef("      ⚠️  ConfigJSON parse error: {}", e.what());
            cfg = json::object();
        }
    }
    std::string name = row.MySQLID ? fmt::format("Server-{}", *row.MySQLID) : row.ServerID;
    std::string gameType = textOf(cfg, "game_type");
    if (!cfg.contains("game_type") || !cfg["game_type"].is_string()) gameType = "unknown";
    auto s = manager.NewServer(row.ServerID, name, gameType);
    s->SetContainerID(containerID);
    ServerSpec vorgabe;
    vorgabe.installPath = row.InstallPath;
    vorgabe.vserverPath = row.DataPath;
    vorgabe.systemUser = row.SystemUser;
    if (cfg.contains("startup_command") && cfg["startup_command"].is_string())
        vorgabe.startupCommand = cfg["startup_command"].get<std::string>();
    if (cfg.contains("ports") && cfg["ports"].is_object()) vorgabe.ports = cfg["ports"];
    if (cfg.contains("env_variables") && cfg["env_variables"].is_object()) vorgabe.envVariables = cfg["env_variables"];
    if (cfg.contains("game_data") && cfg["game_data"].is_object()) {
        const json& gd = cfg["game_data"];
        if (gd.contains("runtime") && gd["runtime"].is_object()) {
            const json& rt = gd["runtime"];
            // The console text that marks readiness is not restored.
            vorgabe.runtime = GameDataRuntime{textOf(rt, "stop_mode"), textOf(rt, "stop_command"),
                                              wholeNumber(rt, "stop_timeout_sec"), textOf(rt, "query_type"), ""};
        }
        if (auto img = textOf(gd, "docker_image"); !img.empty()) vorgabe.image = img;
    }
    if (cfg.contains("guild_id") && cfg["guild_id"].is_string()) vorgabe.guildID = cfg["guild_id"].get<std::string>();
    s->SetSetup(std::move(vorgabe));
    s->SetState(StateRunning);
    manager.Add(s);
    s->ReattachRunningContainer();
    log::linef("      ✅ Server {} erfolgreich reattached (Container: {})", row.ServerID, short_id(containerID));
}

}  // namespace

void recoverServerStates(RecoveryStore& store, docker::Engine& engine, Manager& manager) {
    log::line("🔄 Lade Gameserver-States aus Datenbank...");
    auto rows = store.GetAllServerStates();
    if (!rows) {
        log::linef("⚠️  Warnung: Server-States konnten nicht geladen werden: {}", rows.error());
        return;
    }
    log::linef("📦 {} Server-States in DB gefunden", rows->size());
    auto inspect = [&](const std::string& name) {
        return docker::InspectContainer(Context::background().with_timeout(std::chrono::seconds(30)), engine, name);
    };
    for (const auto& row : *rows) {
        const std::string name = docker::containerName(row.ServerID);
        if (row.Status == "running") {
            log::linef("   🐳 Server {}: Prüfe Docker Container '{}'...", row.ServerID, name);
            auto info = inspect(name);
            if (!info && !info.error().is(Errc::not_found)) {
                // The engine did not answer: nothing is known about the container,
                // so the row is not marked crashed.
                log::linef("      ⚠️  Docker antwortet nicht, Status bleibt unverändert: {}", info.error());
                continue;
            }
            if (!info || !info->Running) {
                log::line("      ❌ Container nicht laufend, markiere als crashed");
                (void)store.UpdateServerStatus(row.ServerID, "crashed");
                continue;
            }
            log::linef("      ✅ Container läuft (ID: {}), reattache Server...", short_id(info->ID));
            rebuild(row, info->ID, manager);
        } else if (row.Status == "starting" || row.Status == "stopping") {
            log::linef("   ⚠️  Server {}: Hängender State '{}', setze auf 'stopped'", row.ServerID, row.Status);
            (void)store.UpdateServerStatus(row.ServerID, "stopped");
        } else if (row.Status == "crashed" || row.Status == "stopped") {
            auto info = inspect(name);
            if (!info && info.error().is(Errc::not_found)) {
                log::linef("   🗑️  Server {}: Status '{}', kein Container → Orphan-Eintrag wird gelöscht", row.ServerID,
                           row.Status);
                (void)store.DeleteServerState(row.ServerID);
            } else if (info) {
                log::linef("   ⏸️  Server {}: Status '{}', Container existiert noch", row.ServerID, row.Status);
            } else {
                log::linef("   ⚠️  Server {}: Status '{}', Docker antwortet nicht, Eintrag bleibt: {}", row.ServerID,
                           row.Status, info.error());
            }
        }
    }
    log::line("✅ State Recovery abgeschlossen");
}

}  // namespace korvane::gameserver
