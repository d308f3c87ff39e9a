// The XML writer: it knows property lines (<property name="..." value="..."/>)
// and nothing else of XML; every other line stays byte for byte.
#include <cstdio>
#include <vector>

#include "common/text.hpp"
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

bool matchesXmlProperty(const std::string& line, const std::string& name) {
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

// Decodes one UTF-8 sequence at s[i]; 0 length when it is not valid.
std::pair<char32_t, size_t> utf8At(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, n};
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string xmlEscapeValue(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = utf8At(s, i);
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

Result<std::string> parseXmlFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    std::vector<std::string> lines;
    for (size_t s = 0;;) {
        size_t e = text.find('\n', s);
        lines.emplace_back(text.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
        if (e == std::string_view::npos) break;
        s = e + 1;
    }
    for (const auto& [key, value] : keys) {
        const std::string name = splitXmlKey(key);
        const std::string v = extractXmlPropertyValue(value);
        bool found = false;
        for (auto& line : lines) {
            if (!matchesXmlProperty(line, name)) continue;
            replaceXmlPropertyValue(line, v);
            found = true;
            break;
        }
        if (!found) {
            std::string msg = fmt::format("   → [xml] Property {} nicht gefunden in {}\n", quote(name), path);
            std::fwrite(msg.data(), 1, msg.size(), stdout);
            std::fflush(stdout);
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace korvane::parser
