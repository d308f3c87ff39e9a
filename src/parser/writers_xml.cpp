// The XML writer: it knows property elements (<property name="..."
// value="..."/>) and nothing else of XML. It reads the markup far enough to
// skip what an XML reader skips (comments, CDATA, processing instructions,
// the document type) and to tell one attribute from another; every byte but
// the value attributes it sets stays as it was.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

std::string splitXmlKey(const std::string& key) {
    auto dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// An attribute's text as an XML reader reads it: the predefined entities and
// character references resolved; anything else stays as it stands.
std::string xmlUnescape(std::string_view s) {
    static const std::map<std::string_view, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
        if (semi == std::string_view::npos || semi - i > 12) {
            out += s[i];
            continue;
        }
        const std::string_view ref = s.substr(i + 1, semi - i - 1);
        if (auto n = named.find(ref); n != named.end()) {
            out += n->second;
            i = semi;
            continue;
        }
        if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            char32_t c = 0;
            bool good = ref.size() > (hex ? 2u : 1u);
            for (char d : ref.substr(hex ? 2 : 1)) {
                int v = d >= '0' && d <= '9' ? d - '0'
                        : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                        : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                      : -1;
                if (v < 0 || c > 0x10FFFF) { good = false; break; }
                c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
            }
            if (good && isXmlChar(c)) {
                appendUtf8(out, c);
                i = semi;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// One attribute of a start tag: its name and the text between its quotes.
struct Attribute {
    std::string_view name;
    size_t begin, end;  // of the value's text in the document
};

// The attributes of the start tag whose name ends at i, up to its ">" (or
// "/>"); nothing when the tag is not well formed. at is set past the tag.
std::optional<std::vector<Attribute>> readAttributes(std::string_view doc, size_t i, size_t& at) {
    std::vector<Attribute> attrs;
    for (;;) {
        while (i < doc.size() && xmlSpace(doc[i])) ++i;
        if (i >= doc.size()) return std::nullopt;
        if (doc[i] == '>' || doc.substr(i, 2) == "/>") {
            at = i + (doc[i] == '>' ? 1 : 2);
            return attrs;
        }
        const size_t n = i;
        while (i < doc.size() && !xmlSpace(doc[i]) && doc[i] != '=' && doc[i] != '>' && doc[i] != '/') ++i;
        if (i == n) return std::nullopt;
        const std::string_view name = doc.substr(n, i - n);
        while (i < doc.size() && xmlSpace(doc[i])) ++i;
        if (i >= doc.size() || doc[i] != '=') return std::nullopt;
        ++i;
        while (i < doc.size() && xmlSpace(doc[i])) ++i;
        if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) return std::nullopt;
        const size_t close = doc.find(doc[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        attrs.push_back({name, i + 1, close});
        i = close + 1;
    }
}

// The property elements of a document, each as its attributes: the start
// tags named "property" that an XML reader sees, in document order. A
// construct left open (a comment without its end) hides the rest, as it
// does from a reader.
template <class Visit>
void forEachProperty(std::string_view doc, Visit visit) {
    auto skipTo = [&](size_t from, std::string_view end) {
        const size_t e = doc.find(end, from);
        return e == std::string_view::npos ? doc.size() : e + end.size();
    };
    for (size_t i = doc.find('<'); i < doc.size(); i = doc.find('<', i)) {
        const std::string_view rest = doc.substr(i);
        if (rest.starts_with("<!--")) {
            i = skipTo(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipTo(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipTo(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A document type: its internal subset in brackets, quoted texts
            // and comments may hold ">".
            int depth = 0;
            size_t j = i + 2;
            for (; j < doc.size(); ++j) {
                const char c = doc[j];
                if (doc.substr(j, 4) == "<!--") j = skipTo(j + 4, "-->") - 1;
                else if (c == '"' || c == '\'') j = skipTo(j + 1, std::string_view(&doc[j], 1)) - 1;
                else if (c == '[') ++depth;
                else if (c == ']') --depth;
                else if (c == '>' && depth <= 0) break;
            }
            i = j + 1;
        } else {
            size_t j = i + 1;
            while (j < doc.size() && !xmlSpace(doc[j]) && doc[j] != '>' && doc[j] != '/') ++j;
            const std::string_view name = doc.substr(i + 1, j - i - 1);
            size_t after = i + 1;
            auto attrs = name.empty() || name[0] == '/' ? std::nullopt : readAttributes(doc, j, after);
            if (!attrs) {
                // An end tag, or markup no reader accepts: on to the next "<".
                ++i;
                continue;
            }
            if (name == "property") visit(*attrs);
            i = after;
        }
    }
}

const Attribute* attribute(const std::vector<Attribute>& attrs, std::string_view name) {
    for (const auto& a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// The new value of a key: the value attribute when the key's value is itself
// a property element (or holds value="..."), read as XML reads it; else the
// whole value.
std::string extractXmlPropertyValue(const std::string& v) {
    for (size_t at = v.find("value"); at != std::string::npos; at = v.find("value", at + 1)) {
        if (at > 0 && !xmlSpace(v[at - 1]) && v[at - 1] != '<') continue;  // data-value and the like
        size_t i = at + 5;
        while (i < v.size() && xmlSpace(v[i])) ++i;
        if (i >= v.size() || v[i] != '=') continue;
        ++i;
        while (i < v.size() && xmlSpace(v[i])) ++i;
        if (i >= v.size() || (v[i] != '"' && v[i] != '\'')) continue;
        const size_t close = v.find(v[i], i + 1);
        if (close == std::string::npos) continue;
        return xmlUnescape(std::string_view(v).substr(i + 1, close - i - 1));
    }
    return v;
}

// Why a text cannot be a value attribute that reads back as itself, or nothing.
std::optional<std::string> unwritableXmlValue(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = utf8_at(s, i);
        if (n == 0) return fmt::format("kein gültiges UTF-8 bei Byte {}", i);
        if (!isXmlChar(cp)) return fmt::format("das Zeichen U+{:04X} gibt es in XML nicht", static_cast<unsigned>(cp));
        i += n;
    }
    return std::nullopt;
}

struct Replacement {
    size_t begin, end;
    const std::string* text;
};

// What a reader reads of the properties: each element's name and value
// attribute (when it has one), in order.
std::vector<std::pair<std::string, std::optional<std::string>>> readProperties(std::string_view text) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    forEachProperty(text, [&](const std::vector<Attribute>& attrs) {
        const Attribute* n = attribute(attrs, "name");
        if (!n) return;
        const Attribute* v = attribute(attrs, "value");
        out.emplace_back(xmlUnescape(text.substr(n->begin, n->end - n->begin)),
                         v ? std::optional(xmlUnescape(text.substr(v->begin, v->end - v->begin))) : std::nullopt);
    });
    return out;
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
    // property name -> escaped new value
    std::map<std::string, std::string> wanted;
    std::map<std::string, std::string> keyOf, meant;  // the key, the value as read
    for (const auto& [key, value] : keys) {
        const std::string name = splitXmlKey(key);
        const std::string v = extractXmlPropertyValue(value);
        if (auto why = unwritableXmlValue(v))
            return failf("der Wert für {} lässt sich nicht als XML-Attribut schreiben ({}), die Datei bleibt "
                         "unverändert",
                         quote(key), *why);
        std::string escaped = xmlEscapeValue(v);
        if (auto [it, fresh] = wanted.try_emplace(name, escaped); !fresh && it->second != escaped)
            return failf("die Keys {} und {} setzen beide die Property {} auf verschiedene Werte, die Datei bleibt "
                         "unverändert",
                         quote(keyOf[name]), quote(key), quote(name));
        keyOf.try_emplace(name, key);
        meant.try_emplace(name, v);
    }
    // Every element of a wanted name is set: a reader that takes the last of
    // a repeated property sees the new value as well as one that takes the first.
    std::vector<Replacement> at;
    std::size_t bytes = 0, grown = 0;
    std::set<std::string> found;
    std::optional<std::string> lacking;
    bool over = false;
    forEachProperty(text, [&](const std::vector<Attribute>& attrs) {
        if (over || lacking) return;
        const Attribute* n = attribute(attrs, "name");
        if (!n) return;
        // The name as a reader reads it, compared exactly (case counts).
        auto it = wanted.find(xmlUnescape(text.substr(n->begin, n->end - n->begin)));
        if (it == wanted.end()) return;
        found.insert(it->first);
        const Attribute* v = attribute(attrs, "value");
        if (!v) {
            lacking = it->first;
            return;
        }
        if (text.substr(v->begin, v->end - v->begin) == it->second) return;
        bytes += sizeof(Replacement);
        grown += it->second.size();
        if (bytes + grown > treeBytes) {
            over = true;
            return;
        }
        at.push_back({v->begin, v->end, &it->second});
    });
    if (over) return fail(treeLimitPassed(treeBytes));
    if (lacking)
        return failf("die Property {} hat kein value-Attribut, das sich setzen ließe, die Datei bleibt unverändert",
                     quote(*lacking));
    for (const auto& [name, v] : wanted) {
        if (found.count(name)) continue;
        std::string msg = fmt::format("   → [xml] Property {} nicht gefunden in {}\n", quote(name), path);
        std::fwrite(msg.data(), 1, msg.size(), stdout);
        std::fflush(stdout);
    }
    std::string out;
    out.reserve(text.size() + grown);
    size_t from = 0;
    for (const auto& r : at) {
        out.append(text.substr(from, r.begin - from));
        out += *r.text;
        from = r.end;
    }
    out.append(text.substr(from));
    // Read back: each property named by a key holds its value, every other
    // reads as it did.
    auto want = readProperties(text);
    for (auto& [name, value] : want)
        if (auto m = meant.find(name); m != meant.end()) value = m->second;
    const auto got = readProperties(out);
    for (size_t i = 0; i < want.size(); ++i)
        if (i >= got.size() || got[i] != want[i])
            return failf("Prüfung nach dem Schreiben: Property {} liest sich anders als gemeint, die Datei bleibt unverändert",
                         quote(keyOf.count(want[i].first) ? keyOf[want[i].first] : want[i].first));
    if (got.size() != want.size())
        return fail("Prüfung nach dem Schreiben: die Datei hat nach dem Schreiben andere Properties, die Datei bleibt unverändert");
    return out;
}

}  // namespace korvane::parser
