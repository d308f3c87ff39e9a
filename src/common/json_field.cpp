/*
 * Looks up members of JSON objects in two styles that share one lookup. The lenient functions
 * check the kind before converting, so a mismatch gives an empty result instead of an nlohmann
 * exception. The JsonStrict readers return early for missing or null members, check the kind, and
 * assign the output last, so a failed read leaves the caller's value untouched. Their error texts
 * come from the struct's own format strings.
 */
#include "common/json_field.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace korvane {

// The returned pointer refers into obj, so it is usable only while obj lives and that member is
// not removed or moved.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* json_value(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

const nlohmann::json* json_object(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v && v->is_object() ? v : nullptr;
}

std::string json_id(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v ? id_text(*v).value_or("") : "";
}

// The kind check must come before get, which throws on a value that is not a string. An empty
// string is returned as a value, which keeps it distinct from an absent member.
std::optional<std::string> json_text_if(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string json_text(const nlohmann::json& obj, std::string_view key) { return json_text_if(obj, key).value_or(""); }

// Signed, unsigned and floating numbers all pass is_number; booleans and numeric strings do not
// and give 0. Integers beyond 2^53 may be rounded in the double.
double json_number(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = json_member(obj, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

std::string JsonStrict::path(std::string_view parent, std::string_view key) const {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

// The format string is a member chosen at run time, so fmt::runtime is needed and a malformed one
// throws only when an error is built. With kJsonStrictFormat, a string at job.count where an
// integer belongs gives "job.count: ganze Zahl erwartet, string gefunden".
Error JsonStrict::wrongKind(std::string_view path, std::string_view expected, const nlohmann::json& found) const {
    return Error(fmt::format(fmt::runtime(wrong_kind), path, expected, found.type_name()), code);
}

Status JsonStrict::object(const nlohmann::json& j, std::string_view path) const {
    if (j.is_null() || j.is_object()) return ok();
    return fail(wrongKind(path, kind_object, j));
}

Result<std::int64_t> JsonStrict::integer_of(const nlohmann::json& v, std::string_view path) const {
    // Must be tested before is_number_integer, which is also true for unsigned values and would
    // bypass the range check. With too_large set, 9223372036854775807 passes and
    // 9223372036854775808 fails.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (!too_large.empty() && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(Error(fmt::format(fmt::runtime(too_large), path, u), code));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // The stored kind decides, not the value: 3.0 is a float and is refused just like 1.5.
    if (v.is_number_float() && !fraction.empty())
        return fail(Error(fmt::format(fmt::runtime(fraction), path, v.dump()), code));
    return fail(wrongKind(path, kind_integer, v));
}

Result<std::vector<std::string>> JsonStrict::texts_of(const nlohmann::json& v, std::string_view path) const {
    if (!v.is_array()) return fail(wrongKind(path, kind_text_list, v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const nlohmann::json& e = v[i];
        if (e.is_null()) {
            out.emplace_back();
        } else if (e.is_string()) {
            out.push_back(e.get<std::string>());
        } else {
            // The first bad element ends the reading and the list built so far is dropped. For
            // ["a", null, 5] at path args, the error names args[2], or just args when
            // element_index is off.
            return fail(wrongKind(element_index ? fmt::format("{}[{}]", path, i) : std::string(path), kind_text, e));
        }
    }
    return out;
}

Status JsonStrict::read(const nlohmann::json& obj, std::string_view key, std::string& out,
                        std::string_view parent) const {
    const nlohmann::json* v = json_value(obj, key);
    if (!v) return ok();
    if (!v->is_string()) return fail(wrongKind(path(parent, key), kind_text, *v));
    out = v->get<std::string>();
    return ok();
}

Status JsonStrict::read(const nlohmann::json& obj, std::string_view key, std::int64_t& out,
                        std::string_view parent) const {
    const nlohmann::json* v = json_value(obj, key);
    if (!v) return ok();
    // Range and fraction errors come from integer_of already carrying the full path, so they are
    // passed on unchanged.
    auto n = integer_of(*v, path(parent, key));
    if (!n) return fail(n.error());
    out = *n;
    return ok();
}

Status JsonStrict::read(const nlohmann::json& obj, std::string_view key, bool& out, std::string_view parent) const {
    const nlohmann::json* v = json_value(obj, key);
    if (!v) return ok();
    if (!v->is_boolean()) return fail(wrongKind(path(parent, key), kind_boolean, *v));
    out = v->get<bool>();
    return ok();
}

Status JsonStrict::read(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out,
                        std::string_view parent) const {
    bool b = false;
    const nlohmann::json* v = json_value(obj, key);
    // This return keeps "not given" apart from "false": the bool overload also succeeds for an
    // absent member, and without the check out would then be set to false.
    if (!v) return ok();
    if (auto s = read(obj, key, b, parent); !s) return s;
    out = b;
    return ok();
}

Status JsonStrict::read(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out,
                        std::string_view parent) const {
    const nlohmann::json* v = json_value(obj, key);
    if (!v) return ok();
    auto l = texts_of(*v, path(parent, key));
    if (!l) return fail(l.error());
    // The list is complete and checked at this point, so out is replaced as a whole and never
    // holds a partial list.
    out = std::move(*l);
    return ok();
}

}  // namespace korvane
