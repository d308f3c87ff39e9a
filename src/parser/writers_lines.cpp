// The line writers: INI with sections, property files and plain text lines.
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t s = 0;
    for (;;) {
        size_t e = text.find('\n', s);
        if (e == std::string_view::npos) {
            lines.emplace_back(text.substr(s));
            return lines;
        }
        lines.emplace_back(text.substr(s, e - s));
        s = e + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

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

std::optional<size_t> findSectionIndex(const std::vector<std::string>& lines, const std::string& section) {
    const std::string header = "[" + section + "]";
    for (size_t i = 0; i < lines.size(); ++i)
        if (trim(lines[i]) == header) return i;
    return std::nullopt;
}

size_t findSectionEndIndex(const std::vector<std::string>& lines, size_t header) {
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

Result<std::string> parseIniFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    // section -> key -> value, and the keys already set per section
    std::map<std::string, std::map<std::string, std::string>> wanted;
    // Section names that hold dots (as in "[/Script/Engine.GameSession]")
    // cannot be named by the cut at the first dot, which would only add a
    // section nobody reads: when the file has no header of that first part,
    // the longest header of the file that begins the key takes its place.
    std::set<std::string> headers;
    for (const auto& line : splitLines(text))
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
    auto lines = splitLines(text);
    std::string section;
    for (auto& line : lines) {
        std::string t = trim(line);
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
        line = key + "=" + k->second;
        set[section].insert(key);
    }
    for (const auto& [sec, kv] : wanted) {
        for (const auto& [key, value] : kv) {
            if (set[sec].count(key)) continue;
            std::string line = key + "=" + value;
            if (sec.empty()) {
                size_t at = lines.size();
                for (size_t i = 0; i < lines.size(); ++i)
                    if (isHeader(trim(lines[i]))) { at = i; break; }
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
            } else if (auto h = findSectionIndex(lines, sec)) {
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(findSectionEndIndex(lines, *h)), line);
            } else {
                lines.emplace_back();
                lines.push_back("[" + sec + "]");
                lines.push_back(line);
            }
            set[sec].insert(key);
        }
    }
    return joinLines(lines);
}

Result<std::string> parsePropertiesFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    const FlatKeys wanted = singleLineKeys(keys, path);
    std::set<std::string> set;
    auto lines = splitLines(text);
    for (auto& line : lines) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == '!') continue;
        auto ks = extractPropertyKey(t);
        if (!ks || ks->first.empty()) continue;
        auto it = wanted.find(ks->first);
        if (it == wanted.end() || set.count(ks->first)) continue;
        line = ks->first + ks->second + it->second;
        set.insert(ks->first);
    }
    for (const auto& [k, v] : wanted)
        if (!set.count(k)) lines.push_back(k + "=" + v);
    return joinLines(lines);
}

Result<std::string> parseTextFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    const FlatKeys wanted = singleLineKeys(keys, path);
    std::set<std::string> set;
    auto lines = splitLines(text);
    for (auto& line : lines) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || startsWith(t, "//")) continue;
        for (const auto& [k, v] : wanted) {
            if (set.count(k) || !matchesLinePrefix(t, k)) continue;
            line = v;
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
        if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
        lines.insert(lines.end(), add.begin(), add.end());
    }
    return joinLines(lines);
}

}  // namespace korvane::parser
