#pragma once
// Reading single members of a JSON object. The lenient form never fails: a
// member that is absent or of another kind reads as "nothing". The strict
// form (JsonStrict) fails on a member of another kind, with the texts of the
// format being read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane {

// The member under key; nullptr when obj is no object or has no such member.
// A null member is returned as it is.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key);

// As json_member, with a null member counting as absent.
const nlohmann::json* json_value(const nlohmann::json& obj, std::string_view key);

// The object under key; nullptr when absent or of another kind.
const nlohmann::json* json_object(const nlohmann::json& obj, std::string_view key);

// An id under key as id_text reads it; "" when absent or of another kind.
std::string json_id(const nlohmann::json& obj, std::string_view key);

// The text under key; nothing when absent or of another kind.
std::optional<std::string> json_text_if(const nlohmann::json& obj, std::string_view key);

// The text under key; "" when absent or of another kind.
std::string json_text(const nlohmann::json& obj, std::string_view key);

// The number under key; 0 when absent or of another kind.
double json_number(const nlohmann::json& obj, std::string_view key);

// The strict reader of one format. Absent and null members read as
// "nothing" (the output is left as it is); a member of another kind fails
// with wrong_kind. The texts are the format's own: each one is a format
// string, fed the path of the member ("key", or "parent.key" below a
// parent), what was expected (one of the kind_ names) and the kind found.
struct JsonStrict {
    std::string_view wrong_kind;  // {0} path, {1} expected, {2} the JSON kind found
    std::string_view kind_text, kind_integer, kind_boolean, kind_object, kind_text_list;
    // {0} path, {1} the number: an unsigned number beyond the signed 64-bit
    // range. Empty: no check, the number is taken as it comes.
    std::string_view too_large;
    // {0} path, {1} the number as written: a number with a fraction where an
    // integer belongs. Empty: wrong_kind with kind_integer.
    std::string_view fraction;
    bool element_index = true;  // elements of a list named "path[i]" (else "path")
    Errc code = Errc::invalid;

    std::string path(std::string_view parent, std::string_view key) const;
    Error wrongKind(std::string_view path, std::string_view expected, const nlohmann::json& found) const;

    // Null or an object.
    Status object(const nlohmann::json& j, std::string_view path) const;
    Result<std::int64_t> integer_of(const nlohmann::json& v, std::string_view path) const;
    // A list of texts; null elements read as empty texts.
    Result<std::vector<std::string>> texts_of(const nlohmann::json& v, std::string_view path) const;

    // The member key of obj (below parent) into out.
    Status read(const nlohmann::json& obj, std::string_view key, std::string& out, std::string_view parent = {}) const;
    Status read(const nlohmann::json& obj, std::string_view key, std::int64_t& out, std::string_view parent = {}) const;
    Status read(const nlohmann::json& obj, std::string_view key, bool& out, std::string_view parent = {}) const;
    Status read(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out,
                std::string_view parent = {}) const;
    Status read(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out,
                std::string_view parent = {}) const;
};

// The texts of the daemon's own file formats (package, job): "<path>:
// <expected> erwartet, <found> gefunden". Each format adjusts the rest.
inline constexpr JsonStrict kJsonStrictFormat{
    .wrong_kind = "{0}: {1} erwartet, {2} gefunden",
    .kind_text = "Zeichenkette",
    .kind_integer = "ganze Zahl",
    .kind_boolean = "Wahrheitswert",
    .kind_object = "Objekt",
    .kind_text_list = "Liste",
    .too_large = "{0}: Zahl passt in keine 64-Bit-Ganzzahl",
};

}  // namespace korvane
