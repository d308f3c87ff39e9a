#pragma once
// Reading single values of a command payload.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::websocket {

// A non-empty text under key; absent, another JSON kind or "" count as missing.
inline std::optional<std::string> text_field(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    std::string s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace korvane::websocket
