#pragma once
// The format writers of the patcher. Each takes the file's text and the flat
// keys and gives the new text (or the reason the file cannot be patched);
// reading and the safe write around them are the patcher's.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "parser/patcher.hpp"

namespace korvane::parser {

// Line writers: every line they do not change stays byte for byte. Their
// lines take kLineBytes each beside the text; a file of more lines than
// treeBytes holds that way is refused (treeLimitPassed).
Result<std::string> parseIniFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                 std::size_t treeBytes = SIZE_MAX);
Result<std::string> parsePropertiesFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                        std::size_t treeBytes = SIZE_MAX);
Result<std::string> parseTextFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t treeBytes = SIZE_MAX);
// Tree writers. They write back with four blanks per level and one line
// per element, so a file nested deep in flow or compact form comes back many
// times its size: each fails, and the file stays as it was, once its text
// would pass limit. Of each line's indentation the first freeIndent blanks
// do not count: that is the layout any file gets at an ordinary depth, the
// same for a minified file as for a pretty one, and it is bounded by the
// lines, which the tree bound below bounds. They stop there, and already
// while reading the tree once the indentation it will take passes limit, so
// neither the text nor the tree grows beyond it.
// The tree itself is bounded too: once what it holds in memory would pass
// treeBytes the file is refused while it is read, whatever its style.
// Without a limit: writeLimit of the input, kFreeIndent and kMaxTreeBytes.
Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit, std::size_t freeIndent = 0,
                                  std::size_t treeBytes = SIZE_MAX);
Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path);
Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit, std::size_t freeIndent = 0,
                                  std::size_t treeBytes = SIZE_MAX);
Result<std::string> parseXmlFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                 std::size_t treeBytes = SIZE_MAX);

// The lines of a text, as views into it (so a file of many short lines
// costs kLineBytes a line), and the lines a writer put in their place.
struct TextLines {
    std::vector<std::string_view> at;
    std::deque<std::string> made;  // a deque: the views into it stay valid
    void set(std::size_t i, std::string line) { at[i] = keep(std::move(line)); }
    void insert(std::size_t i, std::string line) {
        at.insert(at.begin() + static_cast<std::ptrdiff_t>(i), keep(std::move(line)));
    }
    void add(std::string line) { at.push_back(keep(std::move(line))); }

private:
    std::string_view keep(std::string line) { return made.emplace_back(std::move(line)); }
};
inline constexpr std::size_t kLineBytes = sizeof(std::string_view);
// The text split at every line feed (a file ending in one has an empty last
// line), with room for added lines more; fails when the views would take
// more than treeBytes.
Result<TextLines> splitTextLines(std::string_view text, std::size_t treeBytes, std::size_t added);
// The lines with one line feed between each two.
std::string joinTextLines(const TextLines& lines);

// The bytes of text that the read and write limits count: all but the first
// freeIndent blanks in front of each line.
std::size_t countedBytes(std::string_view text, std::size_t freeIndent);

// Most bytes a writer may give back for inputBytes (the file's text and the
// patch's keys and values): the larger of kMinWriteLimit and kWriteGrowth
// times the input, and never more than the patcher reads
// (kMaxConfigFileBytes), so that what is written can be patched again. A
// patch sets a few values and re-indents; anything far beyond that is a file
// built to blow up. Counted as countedBytes counts.
inline constexpr std::size_t kMinWriteLimit = 1024 * 1024;
inline constexpr std::size_t kWriteGrowth = 4;
std::size_t writeLimit(std::size_t inputBytes);

// Why a writer stopped at limit.
Error writeLimitPassed(std::size_t limit);

// Blanks in front of a line that the write limit does not count: eight
// levels. Written back with four blanks per level, a minified file of small
// objects grows several times over while a pretty one hardly grows; what the
// write-back adds beyond this depth is what the limit bounds.
inline constexpr std::size_t kFreeIndent = 32;

// Most memory the tree of one file may take while it is read (nodes, their
// texts, the lists that hold them, the comments kept beside them, and what
// the YAML library holds of a line that may turn out to be a key). The
// allocator may keep up to half as much again (blocks a list grew out of);
// with the text read (kMaxConfigFileRawBytes) and the text written back (at
// most twice its limit, and once more in the file's envelope) one patch
// stays below 300 MiB; the patcher charges all of it to the process's budget
// (budget.hpp), and gives a small file a bound of its size. A node takes
// some 50 to 100 bytes in JSON and 100 to 200 in YAML, so files of half a
// million nodes or more still pass.
inline constexpr std::size_t kMaxTreeBytes = 96 * 1024 * 1024;

// Why a writer stopped reading at treeBytes.
Error treeLimitPassed(std::size_t treeBytes);

// Heap bytes a block of n bytes takes with the allocator's own header, as
// the tree bound counts it.
constexpr std::size_t heapBytes(std::size_t n) { return n == 0 ? 0 : ((n + 8 + 15) / 16) * 16; }
// Heap bytes of a std::string's text beyond the object (none while short).
inline std::size_t textHeapBytes(const std::string& s) { return s.capacity() > 15 ? heapBytes(s.capacity() + 1) : 0; }

// Room for one more element of v while the tree counted in bytes stays within
// treeBytes: growing holds the old block and the new one at once, and the new
// one stays (counted in bytes). False, v untouched, when that passes the bound.
template <class T>
bool roomForOneMore(std::vector<T>& v, std::size_t& bytes, std::size_t treeBytes) {
    if (v.size() < v.capacity()) return true;
    const std::size_t grown = std::max<std::size_t>(1, 2 * v.capacity());
    if (bytes + (grown + v.capacity()) * sizeof(T) > treeBytes) return false;
    v.reserve(grown);
    bytes += (grown - v.size()) * sizeof(T);
    return true;
}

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
// fails once the text would pass limit (the first freeIndent blanks of
// each line not counted).
Result<std::string> writeJson(const nlohmann::json& v, std::size_t limit = SIZE_MAX, std::size_t freeIndent = 0);

std::string xmlEscapeValue(std::string_view s);

// Appends code point c as UTF-8 (the envelope decodes UTF-16/32 with it; the
// line and XML writers read escapes and character references into text).
void appendUtf8(std::string& out, char32_t c);

}  // namespace korvane::parser
