#include "common/json_field.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* json_value(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> json_text_if(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string json_text(const nlohmann::json& obj, std::string_view key) { return json_text_if(obj, key).value_or(""); }

double json_number(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

}  // namespace korvane
