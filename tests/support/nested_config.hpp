#pragma once
// Configuration files a game may nest deep, in the forms that cost least to
// read and most to write back (four blanks per level, one line per element).
#include <cstddef>
#include <string>

namespace ktest {

inline constexpr std::size_t kNestedDepth = 250;

// A mapping "data" whose sequence holds chains of compact nested sequences
// ("- - - 1"), each kNestedDepth deep: about 500 bytes a chain, some 125 KB
// written back.
inline std::string nestedYaml(std::size_t chains) {
    std::string line = "  ";
    for (std::size_t i = 0; i < kNestedDepth; ++i) line += "- ";
    line += "1\n";
    std::string out = "data:\n";
    for (std::size_t i = 0; i < chains; ++i) out += line;
    return out;
}

// The same in JSON, as nested lists: about 500 bytes a chain, 250 KB written back.
inline std::string nestedJson(std::size_t chains) {
    const std::string chain = std::string(kNestedDepth, '[') + "1" + std::string(kNestedDepth, ']');
    std::string out = "{\"data\":[";
    for (std::size_t i = 0; i < chains; ++i) out += (i ? "," : "") + chain;
    return out + "]}";
}

}  // namespace ktest
