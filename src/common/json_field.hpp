#pragma once
// Reading single members of a JSON object. The lenient form never fails: a
// member that is absent or of another kind reads as "nothing".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvane {

// The member under key; nullptr when obj is no object or has no such member.
// A null member is returned as it is.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key);

// As json_member, with a null member counting as absent.
const nlohmann::json* json_value(const nlohmann::json& obj, std::string_view key);

// The text under key; nothing when absent or of another kind.
std::optional<std::string> json_text_if(const nlohmann::json& obj, std::string_view key);

// The text under key; "" when absent or of another kind.
std::string json_text(const nlohmann::json& obj, std::string_view key);

// The number under key; 0 when absent or of another kind.
double json_number(const nlohmann::json& obj, std::string_view key);

}  // namespace korvane
