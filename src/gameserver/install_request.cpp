/*
 * Turns the JSON payload of an install command into a typed request. DecodeInstallRequest reads
 * the top-level fields, takes those shared with other server payloads from DecodeServerSettings
 * and hands "game_data" to decodeGameData. That one first rewrites older shapes into the current
 * one inside the caller's JSON, then reads the current shape, so the payload itself is changed.
 * Image and platform can come from either level, which makes the order of the reads matter.
 */
#include "gameserver/install_request.hpp"

#include <fmt/format.h>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

using nlohmann::json;

namespace {

// Only a JSON true counts: a missing key, the string "true" and the number 1 all give false.
bool boolOnly(const json& p, const char* key) {
    const json* v = json_member(p, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Goes on behind the inserted text, so a replacement that contains the search text is not replaced
// again. The search text must not be empty: it would match at every position and the loop would
// not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Type names for the log in Go's notation for decoded JSON, where the three number types are all
// float64.
std::string kindName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "<nil>";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "float64";
        case json::value_t::object: return "map[string]interface {}";
        case json::value_t::array: return "[]interface {}";
        default: return "unknown";
    }
}

std::string plain(const json& v) { return v.is_string() ? v.get<std::string>() : value_text(v); }

}  // namespace

GameData decodeGameData(json& gd, std::string& requestDockerImage) {
    // Older shape: scripts.installation {script, container, entrypoint}.
    if (!gd.contains("installation")) {
        // Reached only when "installation" is absent; even a null there keeps the older shape from
        // being used. The fields are renamed on the way: script becomes script_content and
        // container becomes docker_image.
        auto s = gd.find("scripts");
        if (s != gd.end() && s->is_object()) {
            auto inner = s->find("installation");
            if (inner != s->end() && inner->is_object()) {
                json inst = json::object();
                if (auto v = inner->find("script"); v != inner->end() && v->is_string()) inst["script_content"] = *v;
                if (auto v = inner->find("container"); v != inner->end() && v->is_string()) inst["docker_image"] = *v;
                if (auto v = inner->find("entrypoint"); v != inner->end() && v->is_string()) inst["entrypoint"] = *v;
                gd["installation"] = std::move(inst);
                log::line("ℹ️  [game_data] KORVANE_v2 Normalisierung: scripts.installation → installation");
            }
        }
    }
    if (!gd.contains("docker_image")) {
        // Takes the first non-empty string in key order, since nlohmann::json sorts object keys:
        // {"b": "img2", "a": "img1"} gives img1, however the sender ordered them.
        auto imgs = gd.find("docker_images");
        if (imgs != gd.end() && imgs->is_object())
            for (const auto& [k, v] : imgs->items())
                if (v.is_string() && !v.get<std::string>().empty()) {
                    gd["docker_image"] = v;
                    break;
                }
    }
    if (auto vars = gd.find("variables"); vars != gd.end() && vars->is_array()) {
        // Turns the array into name -> default: [{"env_variable": "PORT", "default_value":
        // "27015"}] becomes {"PORT": "27015"}. Entries that are no objects or have no name are
        // skipped, and a repeated name keeps its last value.
        json obj = json::object();
        for (const auto& e : *vars) {
            if (!e.is_object()) continue;
            std::string name = json_text(e, "env_variable");
            if (name.empty()) continue;
            obj[name] = json_text(e, "default_value");
        }
        log::linef("ℹ️  [game_data] KORVANE_v2: {} variables aus Array normalisiert", obj.size());
        *vars = std::move(obj);
    }

    GameData g;
    if (auto inst = gd.find("installation"); inst != gd.end() && inst->is_object()) {
        g.Installation.ScriptContent = json_text(*inst, "script_content");
        // The path is rewritten only for this fallback: "cd /mnt/server" under "script" becomes
        // "cd ${INSTALL_DIR}", while script_content, including one moved over from
        // scripts.installation above, stays as it came.
        if (g.Installation.ScriptContent.empty()) {
            std::string s = json_text(*inst, "script");
            replaceAll(s, "/mnt/server", "${INSTALL_DIR}");
            g.Installation.ScriptContent = s;
            if (!s.empty()) log::line("ℹ️  [game_data] script_content aus 'script' Fallback extrahiert");
        }
        // Both lists are read alike: order is kept and entries that are no strings are dropped, so
        // ["a", 5, "b"] gives a and b.
        for (const char* key : {"dependencies", "post_install"}) {
            auto l = inst->find(key);
            if (l == inst->end() || !l->is_array()) continue;
            auto& out = std::string_view(key) == "dependencies" ? g.Installation.Dependencies
                                                                 : g.Installation.PostInstall;
            for (const auto& e : *l)
                if (e.is_string()) out.push_back(e.get<std::string>());
        }
        g.Installation.DockerImage = json_text(*inst, "docker_image");
    }
    // An array has become an object by now; any other type leaves the empty object that GameData
    // starts with.
    if (auto vars = gd.find("variables"); vars != gd.end() && vars->is_object()) g.Variables = *vars;
    if (auto st = gd.find("startup"); st != gd.end() && st->is_object()) g.Startup.Command = json_text(*st, "command");
    g.DockerImage = json_text(gd, "docker_image");
    // The caller's image wins and is only filled in when empty, so the caller must have read its
    // own docker_image before this call.
    if (!g.DockerImage.empty() && requestDockerImage.empty()) requestDockerImage = g.DockerImage;
    g.Platform = json_text(gd, "platform");
    if (!g.Platform.empty()) log::linef("ℹ️  [game_data] Platform: {}", g.Platform);
    log::linef("✅ game_data erfolgreich aus Payload extrahiert ({} Variables, Script: {} Bytes, Dependencies: {}, "
               "RuntimeImage: {})",
               g.Variables.size(), g.Installation.ScriptContent.size(), g.Installation.Dependencies.size(),
               requestDockerImage);
    return g;
}

GameserverInstallRequest DecodeInstallRequest(json& p) {
    GameserverInstallRequest r;
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    log::linef("🔍 [DEBUG] Payload Keys: {}", list_text(keys));
    // Tested with contains first, because operator[] on a non-const object would insert the
    // missing key into the payload.
    const json sid = p.contains("server_id") ? p["server_id"] : json(nullptr);
    log::linef("🔍 [DEBUG] server_id value: {} (type: {})", plain(sid), kindName(sid));

    r.ServerID = payloadServerID(p).value_or("");
    // The port table keys the rootserver by its id as text, not as the number
    // the server settings read.
    r.RootserverID = json_id(p, "rootserver_id");
    // Only logs: a missing key shows as "<nil>", and RootserverID keeps what json_id gave.
    if (auto it = p.find("rootserver_id"); it == p.end() || !(it->is_string() || it->is_number()))
        log::linef("⚠️  [DEBUG] rootserver_id nicht im Payload oder nil (type: {})",
                   kindName(it == p.end() ? json(nullptr) : *it));
    log::linef("🔍 [DEBUG] Parsed rootserver_id: '{}'", r.RootserverID);
    r.DaemonID = json_id(p, "daemon_id");
    log::linef("🔍 [DEBUG] Parsed daemon_id: '{}'", r.DaemonID);

    r.AddonSlug = json_text(p, "addon_slug");
    r.AddonName = json_text(p, "addon_name");
    r.TemplateName = json_text(p, "template_name");
    // Copied as it is, whatever its type; without the key it stays JSON null.
    if (auto it = p.find("steam_app_id"); it != p.end()) r.SteamAppID = *it;
    r.DockerImage = json_text(p, "docker_image");
    r.RunInstall = boolOnly(p, "run_install");
    r.StartAfter = boolOnly(p, "start_after");
    r.Reinstall = boolOnly(p, "reinstall");
    {
        // The keys every server payload shares are read as a start reads them.
        ServerSpec shared = DecodeServerSettings(p, r.ServerID, "");
        // The settings are optionals, flattened here to empty text or an empty object, so an
        // absent setting and an empty one look the same from here on.
        r.StartupCommand = shared.startupCommand.value_or("");
        r.InstallPath = shared.installPath.value_or("");
        r.GuildID = shared.guildID.value_or("");
        r.Ports = std::move(shared.ports).value_or(json::object());
        r.EnvVariables = std::move(shared.envVariables).value_or(json::object());
    }

    // Without a "game_data" object the pointer stays null, and readers of the request must test
    // it, as the platform step below does.
    if (auto gd = p.find("game_data"); gd != p.end() && gd->is_object()) {
        r.GameData = std::make_shared<GameData>(decodeGameData(*gd, r.DockerImage));
    } else {
        log::line("⚠️  game_data fehlt im Payload - Installation könnte fehlschlagen!");
    }

    if (auto pk = p.find("package"); pk != p.end() && !pk->is_null()) {
        try {
            // dump throws on text that is not valid UTF-8. The package is then left empty, which
            // reads the same as none being sent; a JSON null also counts as none.
            r.Package = pk->dump();
            log::linef("📦 [IPC] Spielpaket mitgeschickt ({} Bytes) — die Installation läuft über das Rezept",
                       r.Package.size());
        } catch (const std::exception& e) {
            log::linef("⚠️  [IPC] package nicht wieder in JSON wandelbar: {}", e.what());
            r.Package.clear();
        }
    } else {
        log::line("ℹ️  [IPC] kein Spielpaket in der Nutzlast — Installation läuft über den alten Weg");
    }

    // Must follow the game_data step: the top-level platform only fills a gap, so a platform in
    // game_data wins, and without game_data there is no record to put it in.
    if (r.GameData && r.GameData->Platform.empty()) {
        if (std::string top = json_text(p, "platform"); !top.empty()) {
            r.GameData->Platform = top;
            log::linef("ℹ️  [install] Platform aus Top-Level-Payload: {}", top);
        }
    }
    return r;
}

}  // namespace korvane::gameserver
