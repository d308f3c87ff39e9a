#pragma once
// Whole numbers from payload values: numbers arrive as JSON integers, as
// doubles, and sometimes as text.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace korvane {

// How a text value is read.
enum class IntText {
    none,     // a text is no number
    exact,    // a text that is a decimal integer exactly (optional '-', no blanks)
    leading,  // leading blanks, one sign, then the digits up to the first non-digit
};

struct JsonInteger {
    std::int64_t value = 0;  // clamped to the 64-bit range
    bool clamped = false;    // the source lay outside that range
};

// An integer as it is, a double truncated toward zero, a text as `text` says.
// Nothing for other kinds, NaN, and texts without a number.
std::optional<JsonInteger> json_integer(const nlohmann::json& v, IntText text = IntText::none);

}  // namespace korvane
