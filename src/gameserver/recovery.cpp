#include "gameserver/recovery.hpp"

#include <chrono>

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

// The settings a re-attached server gets back: the stored start payload read
// as every start payload is, with the row's paths and owner laid over it. Of
// the payload only what a running server needs is kept; its package is not
// read and the console text that marks readiness is not restored.
ServerSpec storedSpec(const StoredServerState& row, json cfg) {
    cfg.erase("package");
    ServerSpec read = DecodeServerSpec(cfg, row.ServerID, "recovery", "");
    ServerSpec vorgabe;
    vorgabe.installPath = row.InstallPath;
    vorgabe.vserverPath = row.DataPath;
    vorgabe.systemUser = row.SystemUser;
    vorgabe.startupCommand = std::move(read.startupCommand);
    vorgabe.ports = std::move(read.ports);
    vorgabe.envVariables = std::move(read.envVariables);
    vorgabe.runtime = std::move(read.runtime);
    if (vorgabe.runtime) {
        vorgabe.runtime->DoneString.clear();
        // A start payload's query type counts for nothing; the stored one is kept.
        const json* gd = json_member(cfg, "game_data");
        vorgabe.runtime->QueryType = json_text(gd->at("runtime"), "query_type");
    }
    vorgabe.image = std::move(read.image);
    vorgabe.guildID = std::move(read.guildID);
    return vorgabe;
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
    const json* type = json_member(cfg, "game_type");
    const std::string gameType = type && type->is_string() ? type->get<std::string>() : "unknown";
    auto s = manager.NewServer(row.ServerID, name, gameType);
    s->SetContainerID(containerID);
    s->SetSetup(storedSpec(row, std::move(cfg)));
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
