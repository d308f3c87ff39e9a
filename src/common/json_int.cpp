/*
 * Converts a JSON number or text to a signed 64-bit integer, saturating at the range ends and
 * flagging it instead of failing. json_integer picks the path by the stored kind and hands strings
 * to from_text, which has one strict and one tolerant parser. An empty result means there was no
 * number at all, which callers can tell apart from a clamped one.
 */
#include "common/json_int.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<JsonInteger> from_text(const std::string& s, IntText mode) {
    if (mode == IntText::exact) {
        if (s.empty()) return std::nullopt;
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // Checked before the range error: from_chars moves past all digits even on overflow, so an
        // oversized number followed by letters is no number rather than a clamped one.
        if (p != s.data() + s.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) return JsonInteger{s.front() == '-' ? kMin : kMax, true};
        if (ec != std::errc()) return std::nullopt;
        return JsonInteger{n, false};
    }
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::int64_t n = 0;
    bool digits = false, over = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        digits = true;
        const int d = s[i] - '0';
        // Tests before multiplying, as signed overflow is undefined. With n at 922337203685477580,
        // a digit 7 still fits and gives kMax, while 8 sets over. The remaining digits are then
        // skipped.
        if (over || n > (kMax - d) / 10) {
            over = true;
            continue;
        }
        n = n * 10 + d;
    }
    if (!digits) return std::nullopt;
    if (over) return JsonInteger{neg ? kMin : kMax, true};
    return JsonInteger{neg ? -n : n, false};
}

}  // namespace

std::optional<JsonInteger> json_integer(const nlohmann::json& v, IntText text) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) return JsonInteger{kMax, true};
        return JsonInteger{static_cast<std::int64_t>(u), false};
    }
    if (v.is_number_integer()) return JsonInteger{v.get<std::int64_t>(), false};
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // NaN fails both comparisons below and would reach the cast, which is undefined for it.
        // Infinities are caught by those comparisons and clamp.
        if (std::isnan(d)) return std::nullopt;
        // The bound is 2^63 because kMax itself has no exact double. -2^63 is exact, so the lower
        // test is strict and lets it through.
        if (d >= 9223372036854775808.0) return JsonInteger{kMax, true};
        if (d < -9223372036854775808.0) return JsonInteger{kMin, true};
        return JsonInteger{static_cast<std::int64_t>(d), false};
    }
    if (v.is_string() && text != IntText::none) return from_text(v.get_ref<const std::string&>(), text);
    return std::nullopt;
}

}  // namespace korvane
