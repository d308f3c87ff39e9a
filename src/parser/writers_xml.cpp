// The XML writer: it knows property lines (<property name="..." value="..."/>)
// and nothing else of XML; every other line stays byte for byte.
#include <cstdio>
#include <vector>

#include "common/text.hpp"
#include "parser/envelope.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

std::string splitXmlKey(const std::string& key) {
    auto dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

// The text between value=<q> and the next <q>, for q = '"' then '\''.
std::optional<std::pair<size_t, size_t>> valueSpan(const std::string& s) {
    for (char q : {'"', '\''}) {
        const std::string open = std::string("value=") + q;
        auto a = s.find(open);
        if (a == std::string::npos) continue;
        auto b = s.find(q, a + open.size());
        if (b == std::string::npos) continue;
        return std::pair{a + open.size(), b};
    }
    return std::nullopt;
}

std::string extractXmlPropertyValue(const std::string& v) {
    if (auto span = valueSpan(v)) return v.substr(span->first, span->second - span->first);
    return v;
}

bool matchesXmlProperty(std::string_view line, const std::string& name) {
    std::string t = trim(line);
    if (t.find("<property") == std::string::npos) return false;
    return t.find("name=\"" + name + "\"") != std::string::npos || t.find("name='" + name + "'") != std::string::npos;
}

bool replaceXmlPropertyValue(std::string& line, const std::string& value) {
    auto span = valueSpan(line);
    if (!span) return false;
    line = line.substr(0, span->first) + xmlEscapeValue(value) + line.substr(span->second);
    return true;
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string xmlEscapeValue(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = utf8_at(s, i);
        if (n == 0 || !isXmlChar(cp)) {
            out += "\xEF\xBF\xBD";
            i += n == 0 ? 1 : n;
            continue;
        }
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

Result<std::string> parseXmlFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                 std::size_t treeBytes) {
    auto split = splitTextLines(text, treeBytes, 0);
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    for (const auto& [key, value] : keys) {
        const std::string name = splitXmlKey(key);
        const std::string v = extractXmlPropertyValue(value);
        bool found = false;
        for (size_t i = 0; i < lines.at.size(); ++i) {
            if (!matchesXmlProperty(lines.at[i], name)) continue;
            std::string line(lines.at[i]);
            if (replaceXmlPropertyValue(line, v)) lines.set(i, std::move(line));
            found = true;
            break;
        }
        if (!found) {
            std::string msg = fmt::format("   → [xml] Property {} nicht gefunden in {}\n", quote(name), path);
            std::fwrite(msg.data(), 1, msg.size(), stdout);
            std::fflush(stdout);
        }
    }
    return joinTextLines(lines);
}

}  // namespace korvane::parser
