/*
 * Turns the JSON payload of an apply command into a request, copying only members that have the
 * expected type and skipping the rest. Variables are filled in a fixed order, environment first,
 * then ports, then bind address, so a later source overwrites an earlier one of the same name.
 */
#include "parser/apply.hpp"

#include <algorithm>
#include <cctype>

#include "common/json_field.hpp"
#include "common/text.hpp"

namespace korvane::parser {

using json = nlohmann::json;

ApplyConfigRequest ApplyConfigRequest::Decode(const json& payload) {
    ApplyConfigRequest r;
    if (!payload.is_object()) return r;
    auto member = [&](const char* key) { return json_member(payload, key); };
    if (auto* v = member("server_id"); v && v->is_string()) r.ServerID = v->get<std::string>();
    if (auto* v = member("config_files"); v && v->is_object()) r.ConfigFiles = *v;
    if (auto* env = member("env_variables"); env && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it) r.Vars[it.key()] = value_text(it.value());
    if (auto* ports = member("ports"); ports && ports->is_object()) {
        for (auto it = ports->begin(); it != ports->end(); ++it) {
            const json& p = it.value();
            if (!p.is_object()) continue;
            const json* value = nullptr;
            // A null "internal" counts as absent, so "default" is used instead.
            if (auto i = p.find("internal"); i != p.end() && !i->is_null()) value = &*i;
            else if (auto d = p.find("default"); d != p.end()) value = &*d;
            if (!value) continue;
            std::string name = it.key();
            // The port name becomes a variable name: "web admin" gives WEB_ADMIN_PORT.
            std::replace(name.begin(), name.end(), ' ', '_');
            for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string text = value_text(*value);
            r.Vars[name + "_PORT"] = text;
            // The match is on the key as written, so "Game" sets only GAME_PORT. With both keys
            // present "main" wins, since the object iterates in sorted order.
            if (it.key() == "game" || it.key() == "main") r.Vars["SERVER_PORT"] = text;
        }
    }
    if (auto* v = member("bind_ip"); v && v->is_string() && !v->get_ref<const std::string&>().empty())
        r.Vars["SERVER_IP"] = v->get<std::string>();
    return r;
}

}  // namespace korvane::parser
