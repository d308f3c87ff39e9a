#pragma once
// Reading single values of a command payload.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"

namespace korvane::websocket {

// A non-empty text under key; absent, another JSON kind or "" count as missing.
inline std::optional<std::string> text_field(const nlohmann::json& payload, const char* key) {
    auto s = json_text_if(payload, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace korvane::websocket
