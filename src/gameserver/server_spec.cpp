/*
 * Turns the JSON payload of a server command into a ServerSpec, lays such a value over the held
 * settings, and puts the disk limit on a server's files. ReadServerSpec is the checked way in: it
 * refuses a bad id or limit before DecodeServerSpec reads the settings and then the package. What
 * a payload leaves out mostly stays unset, and mergeServerSpec relies on that to keep the held
 * value. Settings are not changed in place: a new value is built and swapped in whole.
 * setzeSpeicherGrenze works on its own, from the install path in the server's present settings.
 */
#include "gameserver/server_spec.hpp"

#include <filesystem>
#include <limits>

#include "common/json_field.hpp"
#include "common/json_int.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/stop_bounds.hpp"
#include "pkgspec/paket.hpp"

namespace korvane::gameserver {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kNanoPerPercent = 10000000;  // 1,000,000,000 / 100
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// A setting given as an empty text is no setting: the held one stays.
std::optional<std::string> nonEmptyText(const json& obj, std::string_view key) {
    auto s = json_text_if(obj, key);
    return s && !s->empty() ? s : std::nullopt;
}

// Nothing for a missing key and for a value json_integer cannot read, so callers cannot tell the
// two apart.
std::optional<JsonInteger> limitValue(const json& limits, std::string_view key, bool acceptText) {
    const json* v = json_member(limits, key);
    if (!v) return std::nullopt;
    return json_integer(*v, acceptText ? IntText::exact : IntText::none);
}

// max is the int64 maximum divided by the factor applied later, so a value that passes can be
// multiplied without overflow: for ram_mb that is 8796093022207. A value that yields no integer
// passes like a missing one.
Status checkLimit(const json& limits, std::string_view key, bool acceptText, std::int64_t max) {
    auto w = limitValue(limits, key, acceptText);
    if (!w) return ok();
    if (w->clamped || w->value < 0 || w->value > max)
        return failf("resource_limits.{} ungültig: {} (erlaubt: 0 bis {})", key, value_text(*json_member(limits, key)),
                     max);
    return ok();
}

// 0 stands for "no limit given" and also covers values below 1 and products that would overflow.
// With kMiB, 512 becomes 536870912; with kNanoPerPercent, 150 becomes 1500000000.
std::int64_t scaled(const std::optional<JsonInteger>& w, std::int64_t factor) {
    if (!w || w->clamped || w->value < 1 || w->value > kMaxInt64 / factor) return 0;
    return w->value * factor;
}

// A package that cannot be used never fails the command: the reason is logged and the result is
// null.
std::shared_ptr<const pkgspec::Paket> decodePaket(const json& pkg, const std::string& id, std::string_view command) {
    std::string doc;
    try {
        // dump throws on text that is not valid UTF-8, hence the try block around it.
        doc = pkg.dump();
    } catch (const std::exception& e) {
        log::linef("⚠️  {}: Server {}: Paket nicht lesbar ({}) — der alte Weg bleibt", command, id, e.what());
        return nullptr;
    }
    auto parsed = pkgspec::Deute(doc);
    if (!parsed) {
        log::linef("⚠️  {}: Server {}: Paket abgewiesen ({}) — der alte Weg bleibt", command, id, parsed.error());
        return nullptr;
    }
    auto p = std::make_shared<const pkgspec::Paket>(std::move(*parsed));
    log::linef("📦 {}: Server {}: Paket {} {} übernommen", command, id, p->identity.slug, p->identity.version);
    return p;
}

GameDataRuntime decodeRuntime(const json& rt, const std::string& id) {
    GameDataRuntime r;
    r.StopMode = json_text(rt, "stop_mode");
    r.StopCommand = json_text(rt, "stop_command");
    r.DoneString = json_text(rt, "done_string");
    // A timeout given as text is ignored and leaves 0, the stop's default.
    if (const json* f = json_member(rt, "stop_timeout_sec"); f && f->is_number()) {
        // Within the ceiling (clamped, logged): a negative one is the default.
        if (auto w = json_integer(*f))
            r.StopTimeoutSec = static_cast<int>(boundStopTimeout(w->value, id, "Start-Einstellungen"));
    }
    return r;
}

}  // namespace

std::optional<std::string> payloadServerID(const json& payload) {
    const json* v = json_member(payload, "server_id");
    if (!v) return std::nullopt;
    auto id = id_text(*v);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// Stops at the first limit out of range. disk_gb is read without accepting text, unlike the other
// two.
Status checkResourceLimits(const json& payload) {
    const json* limits = json_object(payload, "resource_limits");
    if (!limits) return ok();
    if (auto r = checkLimit(*limits, "ram_mb", true, kMaxInt64 / kMiB); !r) return r;
    if (auto r = checkLimit(*limits, "cpu_percent", true, kMaxInt64 / kNanoPerPercent); !r) return r;
    if (auto r = checkLimit(*limits, "disk_gb", false, kMaxInt64 / kGiB); !r) return r;
    return ok();
}

ResourceLimits parseResourceLimits(const json& limits) {
    return {scaled(limitValue(limits, "ram_mb", true), kMiB),
            scaled(limitValue(limits, "cpu_percent", true), kNanoPerPercent)};
}

// Stays in GiB, since setzeSpeicherGrenze multiplies it by kGiB; the upper bound of 8589934591
// keeps that product within int64.
std::int64_t parseDiskGB(const json& limits) {
    auto w = limitValue(limits, "disk_gb", false);
    if (!w || w->clamped || w->value > kMaxInt64 / kGiB) return 0;
    return w->value;
}

// Checks neither the id nor the limits; a limit too large to scale silently becomes 0 here. The
// package is left to DecodeServerSpec.
ServerSpec DecodeServerSettings(const json& payload, const std::string& id, const std::string& baseDirectory) {
    ServerSpec s;
    s.id = id;
    // The server folder is set only together with an install path: base "/srv" and id "a1" give
    // "/srv/a1". With no base directory it is an empty text, which still counts as given and
    // replaces the held path in a merge.
    if ((s.installPath = nonEmptyText(payload, "install_path")))
        s.vserverPath = baseDirectory.empty() ? std::string() : (std::filesystem::path(baseDirectory) / id).string();
    s.startupCommand = nonEmptyText(payload, "startup_command");
    s.systemUser = nonEmptyText(payload, "system_user");
    s.guildID = nonEmptyText(payload, "guild_id");
    // An empty object is taken over here, while empty config files further down are treated as not
    // given.
    if (const json* v = json_object(payload, "ports")) s.ports = *v;
    if (const json* v = json_object(payload, "env_variables")) s.envVariables = *v;
    if (const json* v = json_object(payload, "settings")) {
        std::map<std::string, std::string> table;
        for (auto it = v->begin(); it != v->end(); ++it) table[it.key()] = value_text(it.value());
        s.settings = std::move(table);
    }
    if (const json* limits = json_object(payload, "resource_limits")) {
        s.limits = parseResourceLimits(*limits);
        s.diskGB = parseDiskGB(*limits);
    }
    if (const json* gd = json_object(payload, "game_data")) {
        s.image = nonEmptyText(*gd, "docker_image");
        // The runtime block is one unit: a payload carrying only done_string also replaces the
        // held stop mode, stop command and timeout.
        if (const json* rt = json_object(*gd, "runtime")) s.runtime = decodeRuntime(*rt, id);
        if (const json* cfg = json_object(*gd, "config"))
            if (const json* files = json_object(*cfg, "files"); files && !files->empty()) s.configFiles = *files;
        s.platform = nonEmptyText(*gd, "platform");
    }
    s.bindIP = nonEmptyText(payload, "bind_ip");
    // Without a real boolean in auto_update, the app id and the install image are not read either.
    if (const json* on = json_member(payload, "auto_update"); on && on->is_boolean()) {
        s.autoUpdate = AutoUpdateSpec{on->get<bool>(), json_id(payload, "steam_app_id"),
                                      json_text(payload, "install_image")};
    }
    s.daemonID = json_text(payload, "daemon_id");
    if (const json* v = json_member(payload, "rootserver_id")) {
        // A number that is unreadable or out of range is stored as 0, not left unset.
        auto n = json_integer(*v, IntText::leading);
        s.rootserverNumber = n && !n->clamped ? n->value : 0;
    }
    return s;
}

ServerSpec DecodeServerSpec(const json& payload, const std::string& id, std::string_view command,
                            const std::string& baseDirectory) {
    ServerSpec s = DecodeServerSettings(payload, id, baseDirectory);
    if (const json* pkg = json_value(payload, "package")) s.paket = decodePaket(*pkg, id, command);
    return s;
}

Result<ServerSpec> ReadServerSpec(const json& payload, const std::string& id, std::string_view command,
                                  const std::string& baseDirectory) {
    // The id becomes a folder and a container name; the limits are multiplied.
    if (auto c = CheckServerID(id); !c) return fail(c.error());
    // Has to come before decoding, which would turn an oversized limit into 0 and lose the error.
    if (auto c = checkResourceLimits(payload); !c) return fail(c.error());
    return DecodeServerSpec(payload, id, command, baseDirectory);
}

// Best effort: without a sender nothing happens, and a failed send is ignored. The background
// context lets the report go out even when the caller's context was cancelled.
void meldeQuotaLage(const events::EventSender& send, const std::string& id, std::int64_t diskGB, bool erzwungen,
                    const std::string& grund) {
    if (!send) return;
    (void)send(Context::background(), "gameserver", "quota_status",
               json{{"server_id", id}, {"disk_gb", diskGB}, {"erzwungen", erzwungen}, {"grund", grund}});
}

// Returns nothing, so a limit that cannot be set does not stop the caller. A failed check or a
// failed set is logged and reported as not enforced; an id without a project number is only
// logged.
void setzeSpeicherGrenze(const Runtime& rt, Server& s, const std::string& id, std::int64_t diskGB,
                         std::string_view command, const events::EventSender& send, const Context& ctx) {
    const std::string installPath = s.Setup()->installPath.value_or("");
    if (installPath.empty()) return;
    // Without the quota service there is nothing that could set a limit.
    auto quotas = rt.quotas;
    if (!quotas) return;
    auto pid = quotas->ProjektIDAus(id);
    if (!pid) {
        log::linef("⚠️  {}: Server {} bekommt keine Platzgrenze: {}", command, id, pid.error());
        return;
    }
    auto check = quotas->PruefeProjektQuota(installPath);
    if (!check.Moeglich) {
        log::linef("⚠️  {}: Platzgrenze fuer Server {} nicht durchsetzbar — {} {}", command, id, check.Problem,
                   check.Abhilfe);
        meldeQuotaLage(send, id, diskGB, false, check.Problem + " " + check.Abhilfe);
        return;
    }
    // 20 GiB are passed as 21474836480 bytes; 0 lifts the limit.
    if (auto r = quotas->SetzeProjektQuota(ctx, installPath, *pid, diskGB * kGiB); !r) {
        log::linef("❌ {}: Platzgrenze fuer Server {} fehlgeschlagen: {}", command, id, r.error());
        meldeQuotaLage(send, id, diskGB, false, r.error().text());
        return;
    }
    // A run folder left by an earlier start counts under the same limit
    // (a start gives a new one the id of the server's files).
    if (auto r = laufOrdnerInsProjekt(laufWurzel(s) / id, *pid); !r)
        log::linef("⚠️  {}: Laufordner von Server {} nicht unter der Platzgrenze: {}", command, id, r.error());
    if (diskGB < 1)
        log::linef("💾 {}: Server {} ohne Platzgrenze (Grenze aufgehoben)", command, id);
    else
        log::linef("💾 {}: Server {} auf {} GiB begrenzt (Projekt-Quota {} auf {})", command, id, diskGB, *pid,
                   check.Dateisystem);
    // Also sent after a limit was lifted, then with disk_gb 0.
    meldeQuotaLage(send, id, diskGB, true, "");
}

// The given id is overwritten with the server's own. The new value is built before the lock is
// taken, and a reader still holding the earlier pointer keeps a consistent set.
void Server::SetSetup(ServerSpec vorgabe) {
    vorgabe.id = id;
    auto next = std::make_shared<const ServerSpec>(std::move(vorgabe));
    std::unique_lock lk(mu);
    setup = std::move(next);
}

// Leaves both inputs unchanged. Fields not named below, such as the id, the daemon id and the
// rootserver number, stay as held.
ServerSpec mergeServerSpec(const ServerSpec& held, const ServerSpec& vorgabe, bool withAutoUpdate) {
    ServerSpec next = held;
    // Replaces a field whole, never key by key: held variables A and B with only A given leave
    // just A.
    auto take = [](auto& to, const auto& from) {
        if (from) to = from;
    };
    take(next.installPath, vorgabe.installPath);
    take(next.vserverPath, vorgabe.vserverPath);
    take(next.startupCommand, vorgabe.startupCommand);
    take(next.systemUser, vorgabe.systemUser);
    take(next.guildID, vorgabe.guildID);
    take(next.ports, vorgabe.ports);
    take(next.envVariables, vorgabe.envVariables);
    take(next.paket, vorgabe.paket);
    take(next.settings, vorgabe.settings);
    // The disk limit follows the presence of resource_limits: a payload with only ram_mb in it
    // sets the disk limit to 0, one without the block keeps the held figure.
    if (vorgabe.limits) {
        next.limits = vorgabe.limits;
        next.diskGB = vorgabe.diskGB;
    }
    take(next.image, vorgabe.image);
    take(next.runtime, vorgabe.runtime);
    take(next.configFiles, vorgabe.configFiles);
    take(next.platform, vorgabe.platform);
    take(next.bindIP, vorgabe.bindIP);
    // Without withAutoUpdate the given update settings are dropped. The inner held refers to the
    // copy in next and hides the parameter of that name.
    if (const auto& au = vorgabe.autoUpdate; au && withAutoUpdate) {
        // The flag always; app id and image only when given.
        AutoUpdateSpec& held = next.autoUpdate ? *next.autoUpdate : next.autoUpdate.emplace();
        held.enabled = au->enabled;
        if (!au->steamAppID.empty()) held.steamAppID = au->steamAppID;
        if (!au->installImage.empty()) held.installImage = au->installImage;
    }
    return next;
}

}  // namespace korvane::gameserver
