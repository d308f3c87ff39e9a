#pragma once
// The format writers of the patcher. Each takes the file's text and the flat
// keys and gives the new text (or the reason the file cannot be patched);
// reading and the safe write around them are the patcher's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "parser/patcher.hpp"

namespace korvane::parser {

// Line writers: every line they do not change stays byte for byte.
Result<std::string> parseIniFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parsePropertiesFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parseTextFile(std::string_view text, const FlatKeys& keys, const std::string& path);
// Tree writers. They write back with four blanks per level and one line
// per element, so a file nested deep in flow or compact form comes back many
// times its size: each fails, and the file stays as it was, once its text
// would pass limit (by default writeLimit of the input). They stop there,
// and already while reading the tree once the indentation it will take
// passes limit, so neither the text nor the tree grows beyond it.
Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit);
Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit);
Result<std::string> parseXmlFile(std::string_view text, const FlatKeys& keys, const std::string& path);

// Most bytes a writer may give back for a file of inputBytes: the larger of
// kMinWriteLimit and kWriteGrowth times the input. A patch sets a few values
// and re-indents; anything far beyond that is a file built to blow up.
inline constexpr std::size_t kMinWriteLimit = 10 * 1024 * 1024;
inline constexpr std::size_t kWriteGrowth = 4;
std::size_t writeLimit(std::size_t inputBytes);

// Why a writer stopped at limit.
Error writeLimitPassed(std::size_t limit);

// Most parts a dotted key of the JSON and YAML writers may have. Setting a
// key walks, and may build, one level per part, and writing the tree back
// recurses once per level, so the parts are bounded like the file's own
// nesting (kMaxGameDataDepth). No game configuration's key comes near it.
inline constexpr std::size_t kMaxKeyParts = 64;

// The parts of a dotted key; empty parts stay ("a..b" gives a, "" and b).
// Nothing, with a log line, when the key has more than kMaxKeyParts parts.
std::optional<std::vector<std::string>> splitKeyPath(const std::string& key, const std::string& path);

// splitKeyPath of every key, in the order of keys; empty for a key left out.
using KeyPaths = std::vector<std::vector<std::string>>;
KeyPaths splitKeyPaths(const FlatKeys& keys, const std::string& path);

// One step down a tree: into an element of a list, or into the member (or
// mapping value) named name.
struct PathStep {
    bool element;
    std::string name;
};
enum class KeyMatch { none, prefix, exact };
// How the way down to a node stands to the key paths: one leads to it (the
// patch replaces the node and all below it), one leads further down, or none.
// "*" matches an element, and a member named "*" as well.
KeyMatch matchKeyPaths(const KeyPaths& keys, const std::vector<PathStep>& way);

// Logs that key is left out of the file at path, and why.
void skipKey(const std::string& key, const std::string& path, std::string_view why);

// A text read as a 64-bit float: decimal or exponent notation, hexadecimal
// with a binary exponent ("0x1.8p1"), and inf, infinity and nan in any case;
// nothing for any other text and for a value beyond the double range.
std::optional<double> parseFloat64(const std::string& text);

// The JSON value a text stands for: true/false, null, a 64-bit integer, a
// finite double, else the text itself.
nlohmann::json typedJsonValue(const std::string& text);

// The JSON text of the JSON writer: four blanks per level, members sorted by
// name, "<", ">", "&", U+2028 and U+2029 escaped, a line feed at the end;
// fails once the text would pass limit.
Result<std::string> writeJson(const nlohmann::json& v, std::size_t limit = SIZE_MAX);

std::string xmlEscapeValue(std::string_view s);

}  // namespace korvane::parser
