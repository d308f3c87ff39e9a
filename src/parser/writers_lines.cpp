// The line writers: INI with sections, property files and plain text lines.
#include <algorithm>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isHeader(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// A value (or key) with a line break would add lines of its own to a line
// file: such a key is left out, with a note.
bool carriesLineBreak(const std::string& key, const std::string& value, const std::string& path) {
    if (key.find_first_of("\r\n") == std::string::npos && value.find_first_of("\r\n") == std::string::npos)
        return false;
    log::linef("⚠️  [ConfigParser] Wert für {} in {} enthält einen Zeilenumbruch, überspringe", quote(key), path);
    return true;
}

// The keys whose key and value hold no line break (the others are logged).
FlatKeys singleLineKeys(const FlatKeys& keys, const std::string& path) {
    FlatKeys wanted;
    for (const auto& [k, v] : keys)
        if (!carriesLineBreak(k, v, path)) wanted[k] = v;
    return wanted;
}

std::pair<std::string, std::string> splitIniKey(const std::string& flat) {
    auto dot = flat.find('.');
    if (dot == std::string::npos) return {"", flat};
    return {flat.substr(0, dot), flat.substr(dot + 1)};
}

std::optional<size_t> findSectionIndex(const std::vector<std::string_view>& lines, const std::string& section) {
    const std::string header = "[" + section + "]";
    for (size_t i = 0; i < lines.size(); ++i)
        if (trim(lines[i]) == header) return i;
    return std::nullopt;
}

size_t findSectionEndIndex(const std::vector<std::string_view>& lines, size_t header) {
    for (size_t i = header + 1; i < lines.size(); ++i)
        if (isHeader(trim(lines[i]))) return i;
    return lines.size();
}

// Key and separator of a property line, or nothing.
std::optional<std::pair<std::string, std::string>> extractPropertyKey(const std::string& trimmed) {
    for (size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c == '=' || c == ':') return std::pair{trim(trimmed.substr(0, i)), std::string(1, c)};
        if (c == ' ' || c == '\t') {
            std::string rest = trim(trimmed.substr(i));
            if (!rest.empty() && (rest[0] == '=' || rest[0] == ':'))
                return std::pair{trim(trimmed.substr(0, i)), std::string(" ") + rest[0]};
        }
    }
    return std::nullopt;
}

bool matchesLinePrefix(const std::string& trimmed, const std::string& key) {
    if (trimmed.size() < key.size() || to_lower(trimmed.substr(0, key.size())) != to_lower(key)) return false;
    if (trimmed.size() == key.size()) return true;
    char n = trimmed[key.size()];
    return n == ' ' || n == '\t' || n == '=' || n == '"';
}

}  // namespace

Result<TextLines> splitTextLines(std::string_view text, std::size_t treeBytes, std::size_t added) {
    const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (count > treeBytes / kLineBytes || added > treeBytes / kLineBytes - count) return fail(treeLimitPassed(treeBytes));
    TextLines lines;
    // Room for the lines the patch adds: the views never move to a larger block.
    lines.at.reserve(count + added);
    for (size_t s = 0;;) {
        size_t e = text.find('\n', s);
        lines.at.push_back(text.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
        if (e == std::string_view::npos) return lines;
        s = e + 1;
    }
}

std::string joinTextLines(const TextLines& lines) {
    std::size_t size = lines.at.empty() ? 0 : lines.at.size() - 1;
    for (auto l : lines.at) size += l.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < lines.at.size(); ++i) {
        if (i) out += '\n';
        out += lines.at[i];
    }
    return out;
}

Result<std::string> parseIniFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                 std::size_t treeBytes) {
    // A new key may bring an empty line and its section's header.
    auto split = splitTextLines(text, treeBytes, 3 * keys.size());
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    // section -> key -> value, and the keys already set per section
    std::map<std::string, std::map<std::string, std::string>> wanted;
    // Section names that hold dots (as in "[/Script/Engine.GameSession]")
    // cannot be named by the cut at the first dot, which would only add a
    // section nobody reads: when the file has no header of that first part,
    // the longest header of the file that begins the key takes its place.
    std::set<std::string> headers;
    for (const auto line : lines.at)
        if (std::string t = trim(line); isHeader(t)) headers.insert(t.substr(1, t.size() - 2));
    for (const auto& [flat, value] : keys) {
        if (carriesLineBreak(flat, value, path)) continue;
        auto [section, key] = splitIniKey(flat);
        if (!section.empty() && !headers.count(section))
            for (const auto& h : headers)
                if (h.size() > section.size() && flat.size() > h.size() + 1 && flat.compare(0, h.size(), h) == 0 &&
                    flat[h.size()] == '.')
                    section = h, key = flat.substr(h.size() + 1);
        std::string v = value;
        if (startsWith(v, key + "=")) v.erase(0, key.size() + 1);
        wanted[section][key] = v;
    }
    std::map<std::string, std::set<std::string>> set;
    std::string section;
    for (size_t i = 0; i < lines.at.size(); ++i) {
        std::string t = trim(lines.at[i]);
        if (isHeader(t)) {
            section = t.substr(1, t.size() - 2);
            continue;
        }
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        auto sec = wanted.find(section);
        if (sec == wanted.end()) continue;
        auto k = sec->second.find(key);
        if (k == sec->second.end() || set[section].count(key)) continue;
        lines.set(i, key + "=" + k->second);
        set[section].insert(key);
    }
    for (const auto& [sec, kv] : wanted) {
        for (const auto& [key, value] : kv) {
            if (set[sec].count(key)) continue;
            std::string line = key + "=" + value;
            if (sec.empty()) {
                size_t at = lines.at.size();
                for (size_t i = 0; i < lines.at.size(); ++i)
                    if (isHeader(trim(lines.at[i]))) { at = i; break; }
                lines.insert(at, line);
            } else if (auto h = findSectionIndex(lines.at, sec)) {
                lines.insert(findSectionEndIndex(lines.at, *h), line);
            } else {
                lines.add({});
                lines.add("[" + sec + "]");
                lines.add(line);
            }
            set[sec].insert(key);
        }
    }
    return joinTextLines(lines);
}

Result<std::string> parsePropertiesFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                        std::size_t treeBytes) {
    const FlatKeys wanted = singleLineKeys(keys, path);
    std::set<std::string> set;
    auto split = splitTextLines(text, treeBytes, wanted.size());
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    for (size_t i = 0; i < lines.at.size(); ++i) {
        std::string t = trim(lines.at[i]);
        if (t.empty() || t[0] == '#' || t[0] == '!') continue;
        auto ks = extractPropertyKey(t);
        if (!ks || ks->first.empty()) continue;
        auto it = wanted.find(ks->first);
        if (it == wanted.end() || set.count(ks->first)) continue;
        lines.set(i, ks->first + ks->second + it->second);
        set.insert(ks->first);
    }
    for (const auto& [k, v] : wanted)
        if (!set.count(k)) lines.add(k + "=" + v);
    return joinTextLines(lines);
}

Result<std::string> parseTextFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t treeBytes) {
    const FlatKeys wanted = singleLineKeys(keys, path);
    std::set<std::string> set;
    auto split = splitTextLines(text, treeBytes, wanted.size() + 1);
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    for (size_t i = 0; i < lines.at.size(); ++i) {
        std::string t = trim(lines.at[i]);
        if (t.empty() || t[0] == '#' || startsWith(t, "//")) continue;
        for (const auto& [k, v] : wanted) {
            if (set.count(k) || !matchesLinePrefix(t, k)) continue;
            lines.set(i, v);
            set.insert(k);
            break;
        }
    }
    std::vector<std::string> add;
    for (const auto& [k, v] : wanted) {
        if (set.count(k)) continue;
        log::linef("   → [file] Key {} nicht gefunden, füge an", quote(k));
        add.push_back(v);
    }
    if (!add.empty()) {
        if (!lines.at.empty() && !trim(lines.at.back()).empty()) lines.add({});
        for (auto& v : add) lines.add(std::move(v));
    }
    return joinTextLines(lines);
}

}  // namespace korvane::parser
