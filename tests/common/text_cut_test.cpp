/*
 * Checks cut_text against a table of inputs and byte bounds: text within the bound comes back
 * unchanged, longer text is cut and gains a note with its full length in bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace {

using korvane::cut_text;

TEST(Text, CutForLogLines) {
    const std::string a256(256, 'a');
    // max bounds only the bytes kept; the note comes on top, so even max 0 yields text.
    struct Case {
        const char* name;
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"empty", "", 256, ""},
        {"at the bound", a256, 256, a256},
        {"one over", a256 + "b", 256, a256 + "… (gekürzt, 257 Bytes)"},
        {"far over", std::string(1 << 20, 'x'), 4, "xxxx… (gekürzt, 1048576 Bytes)"},
        // "ü" is two bytes: a cut in its middle keeps the whole character out.
        {"inside a character", "abü", 3, "ab… (gekürzt, 4 Bytes)"},
        {"after a character", "abüc", 4, "abü… (gekürzt, 5 Bytes)"},
        {"nothing kept", "xyz", 0, "… (gekürzt, 3 Bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_text(c.in, c.max), c.want) << c.name;
}

}  // namespace
