/*
 * Decodes a command's JSON payload into the console target and the status specification.
 * TargetFromPayload reads its keys first and checks them afterwards, so with several faults the
 * first failing check decides the error text. SpecFromPayload insists only on the command. Numbers
 * go through wholeField, which turns an absent or unusable one into 0, and Address joins host and
 * port into the string that the dialers split again.
 */
#include "gameserver/rcon/request.hpp"

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/json_int.hpp"
#include "common/text.hpp"

namespace korvane::gameserver::rcon {

using json = nlohmann::json;

namespace {

// A JSON number as a whole number, the fraction dropped; another type is 0,
// and so is a fraction beyond the 64-bit range (an integer there is clamped).
std::int64_t wholeField(const json& payload, const char* key) {
    const json* v = json_member(payload, key);
    auto w = v && v->is_number() ? json_integer(*v) : std::nullopt;
    // A port of 27015.9 becomes 27015, while 1e300 is clamped and, being a float, counts as 0.
    if (!w || (w->clamped && v->is_number_float())) return 0;
    return w->value;
}

}  // namespace

std::string RconTarget::Address() const {
    // Without the brackets the port could not be told from the address: ::1 and 27015 give
    // [::1]:27015, which the dialers split at the last colon.
    const bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

Result<RconTarget> TargetFromPayload(const json& payload, const Registry& registry) {
    RconTarget t;
    t.GuildID = json_text(payload, "guild_id");
    t.ServerID = json_text(payload, "server_id");
    t.Password = json_text(payload, "rcon_password");
    t.Port = wholeField(payload, "rcon_port");
    t.Protocol = json_text(payload, "rcon_protocol");
    t.Host = json_text(payload, "rcon_host");
    if (t.GuildID.empty() || t.ServerID.empty()) return fail("guild_id und server_id erforderlich");
    // Also reached when the key is missing, not a number, or a fraction below one.
    if (t.Port == 0) return fail("Kein RCON-Port angegeben");
    if (t.Password.empty()) return fail("Kein RCON-Passwort angegeben");
    if (!registry.Supported(t.Protocol))
        return failf("RCON-Protokoll {} wird vom Daemon noch nicht unterstützt (bekannt: {})", quote(t.Protocol),
                     list_text(registry.Protocols()));
    if (t.Host.empty()) t.Host = "127.0.0.1";
    return t;
}

Result<RconStatusSpec> SpecFromPayload(const json& payload) {
    RconStatusSpec s;
    s.Command = json_text(payload, "command");
    if (s.Command.empty()) return fail("command erforderlich (z.B. \"ShowPlayers\")");
    s.Format = json_text(payload, "format");
    s.RowRegex = json_text(payload, "row_regex");
    s.JSONPath = json_text(payload, "json_path");
    // Optional; entries whose value is not a string are dropped singly and the others kept.
    if (const json* it = json_member(payload, "fields"); it && it->is_object())
        for (auto f = it->begin(); f != it->end(); ++f)
            if (f->is_string()) s.Fields[f.key()] = f->get<std::string>();
    s.SkipLines = wholeField(payload, "skip_lines");
    return s;
}

}  // namespace korvane::gameserver::rcon
