// The line writers: INI with sections, property files and plain text lines.
// Each sets every line that holds a wanted key (readers differ in whether the
// first or the last of a repeated key counts, so all of them carry the new
// value) and refuses a file, unchanged, when a key or value cannot be written
// so that the file reads back as sent.
#include <algorithm>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimView(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Why a file is left as it was.
Error refused(std::string why) { return Error(why + ", die Datei bleibt unverändert", Errc::invalid); }

// A value (or key) with a line break would add lines of its own to an INI or
// text file, which a line cannot hold.
Status noLineBreak(const std::string& key, const std::string& value) {
    if (key.find_first_of("\r\n") == std::string::npos && value.find_first_of("\r\n") == std::string::npos)
        return ok();
    return fail(refused(fmt::format("Wert für {} enthält einen Zeilenumbruch, den eine Zeile nicht halten kann",
                                    quote(key))));
}

// Lines the writer puts in, counted against the bound of the lines: a key
// repeated on many lines takes its value once per line.
struct LineBudget {
    std::size_t used, treeBytes;
    bool take(std::size_t bytes) {
        if (bytes > treeBytes - std::min(used, treeBytes)) return false;
        used += bytes;
        return true;
    }
};

Status setLine(TextLines& lines, std::size_t i, std::string line, LineBudget& budget) {
    if (!budget.take(line.size())) return fail(treeLimitPassed(budget.treeBytes));
    lines.set(i, std::move(line));
    return ok();
}

Result<TextLines> splitCounted(std::string_view text, std::size_t treeBytes, std::size_t added, LineBudget& budget) {
    auto lines = splitTextLines(text, treeBytes, added);
    if (lines) budget = {lines->at.capacity() * kLineBytes, treeBytes};
    return lines;
}

// --- INI ---------------------------------------------------------------

std::pair<std::string, std::string> splitIniKey(const std::string& flat) {
    auto dot = flat.find('.');
    if (dot == std::string::npos) return {"", flat};
    return {flat.substr(0, dot), flat.substr(dot + 1)};
}

// The section a header line names: the trimmed line is "[", the name, "]",
// and after it at most blanks and a comment that begins with ";" or "#".
std::optional<std::string_view> headerName(std::string_view line) {
    const std::string_view t = trimView(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    for (size_t p = t.find(']', 1); p != std::string_view::npos; p = t.find(']', p + 1)) {
        const std::string_view rest = trimView(t.substr(p + 1));
        if (rest.empty() || rest.front() == ';' || rest.front() == '#') return t.substr(1, p - 1);
    }
    return std::nullopt;
}

std::optional<size_t> findSectionIndex(const std::vector<std::string_view>& lines, const std::string& section) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (headerName(lines[i]) == std::string_view(section)) return i;
    return std::nullopt;
}

size_t findSectionEndIndex(const std::vector<std::string_view>& lines, size_t header) {
    for (size_t i = header + 1; i < lines.size(); ++i)
        if (headerName(lines[i])) return i;
    return lines.size();
}

// Why section, key and value written as "[section]" and "key=value" would
// not read back as themselves, or nothing. A reader takes the key up to the
// first "=", both trimmed, and skips lines that begin with ";" or "#".
std::optional<std::string> iniUnwritable(const std::string& section, const std::string& key, const std::string& value) {
    if (!section.empty() && headerName("[" + section + "]") != std::string_view(section))
        return fmt::format("die Sektion {} lässt sich nicht als Kopfzeile schreiben", quote(section));
    if (key.find('=') != std::string::npos)
        return fmt::format("der INI-Key {} enthält \"=\"; ein Leser nähme nur den Teil davor als Key", quote(key));
    if (key.empty() || trimView(key) != key || key.front() == ';' || key.front() == '#' || key.front() == '[')
        return fmt::format("der INI-Key {} lässt sich nicht als Zeile schreiben, die ihn wieder liest", quote(key));
    if (trimView(value) != value)
        return fmt::format("der Wert für {} beginnt oder endet mit Leerraum, den ein Leser abschneidet", quote(key));
    // Some games' readers take a value in double quotes for its content and
    // drop a quote at either end; no form of the value reads as sent there.
    if (!value.empty() && (value.front() == '"' || value.back() == '"'))
        return fmt::format("der Wert für {} beginnt oder endet mit einem doppelten Anführungszeichen, das manche Leser "
                           "als Begrenzung des Werts abschneiden",
                           quote(key));
    return std::nullopt;
}

// What an INI reader reads: for each section and key, the values of all its
// lines in order (a reader takes the first or the last).
using IniReading = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
IniReading readIni(std::string_view text) {
    IniReading r;
    std::string section;
    for (size_t s = 0; s <= text.size();) {
        size_t e = text.find('\n', s);
        if (e == std::string_view::npos) e = text.size();
        const std::string_view line = text.substr(s, e - s);
        s = e + 1;
        if (auto h = headerName(line)) {
            section = std::string(*h);
            continue;
        }
        const std::string_view t = trimView(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        r[{section, std::string(trimView(t.substr(0, eq)))}].emplace_back(trimView(t.substr(eq + 1)));
    }
    return r;
}

// --- properties ----------------------------------------------------------

bool propBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// A physical line without the carriage return of a CR LF end.
std::string_view bare(std::string_view l) { return !l.empty() && l.back() == '\r' ? l.substr(0, l.size() - 1) : l; }

// A line that ends in an odd number of backslashes goes on in the next one.
bool continues(std::string_view l) {
    size_t n = 0;
    while (n < l.size() && l[l.size() - 1 - n] == '\\') ++n;
    return n % 2 == 1;
}

// One logical line as the property reader joins it: the physical lines first
// to last, each continuation's backslash dropped and the next line's leading
// blanks skipped.
struct LogicalLine {
    size_t first, last;
    std::string text;
};

// The text a property reader makes of escaped text: \t, \n, \r, \f, \uXXXX
// (pairs of surrogates joined), and any other escaped character as itself.
// Nothing for a broken \u escape, which fails the reader's whole load.
std::optional<std::string> unescapeProperty(std::string_view s) {
    std::string out;
    char32_t high = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            if (s[i] != '\\') out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c != 'u') {
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'f' ? '\f' : c;
            continue;
        }
        if (s.size() - i - 1 < 4) return std::nullopt;
        char32_t u = 0;
        for (size_t k = 1; k <= 4; ++k) {
            const char h = s[i + k];
            u <<= 4;
            if (h >= '0' && h <= '9') u |= static_cast<char32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') u |= static_cast<char32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') u |= static_cast<char32_t>(h - 'A' + 10);
            else return std::nullopt;
        }
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF) {
            high = u;
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF && high) u = 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00);
        high = 0;
        appendUtf8(out, u);
    }
    return out;
}

// The key of a logical property line: its escaped text as written (up to the
// first unescaped "=", ":" or blank), the separator the line keeps ("=" or
// ":", with one blank in front when the key was followed by blanks), and the
// key as the reader reads it.
struct PropertyKey {
    std::string raw, separator;
    std::optional<std::string> key;
    size_t valueAt = 0;  // where the value begins in the line
};

PropertyKey propertyKey(std::string_view line) {
    size_t end = 0;
    bool escaped = false, sep = false;
    for (; end < line.size(); ++end) {
        const char c = line[end];
        if (!escaped && (c == '=' || c == ':' || propBlank(c))) break;
        escaped = c == '\\' && !escaped;
    }
    PropertyKey k{std::string(line.substr(0, end)), "=", unescapeProperty(line.substr(0, end))};
    size_t i = end;
    bool blank = false;
    while (i < line.size()) {
        const char c = line[i];
        if (propBlank(c)) {
            blank = !sep;
        } else if (!sep && (c == '=' || c == ':')) {
            sep = true;
            k.separator = std::string(blank ? " " : "") + c;
        } else {
            break;
        }
        ++i;
    }
    k.valueAt = i;
    return k;
}

// Escapes text so that a property reader reads it back as it stands: the
// backslash, line breaks, tabs, form feeds and other control characters
// always; in a key also blanks, "=", ":", "#" and "!", in a value only
// blanks in front (the reader skips those). Other characters stay as they
// are, in the file's own encoding.
// asciiOnly: a file that is not UTF-8 (ISO-8859-1, as the property reader
// of bytes reads every file, or plain ASCII) gets every character beyond
// ASCII as \uXXXX, which every property reader reads as that character.
std::string escapeProperty(std::string_view s, bool key, bool asciiOnly) {
    std::string out;
    out.reserve(s.size());
    bool front = true;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const auto u = static_cast<unsigned char>(c);
        if (asciiOnly && u >= 0x80) {
            auto [cp, len] = utf8_at(s, i);
            if (len == 0) cp = u, len = 1;  // not UTF-8: the byte as a Latin-1 character
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                out += fmt::format("\\u{:04X}\\u{:04X}", static_cast<unsigned>(0xD800 + (v >> 10)),
                                   static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            } else {
                out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
            }
            i += len - 1;
            front = false;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\f') out += "\\f";
        else if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{:04X}", u);
        else if (c == ' ' && (key || front)) out += "\\ ";
        else if (key && (c == '=' || c == ':' || c == '#' || c == '!')) out += std::string("\\") + c;
        else out += c;
        front = front && propBlank(c);
    }
    return out;
}

// The logical lines of a property file that hold a key, one by one: f
// gets the first and last physical line and the joined text (without a
// continuation's backslash). f returns the next line to read.
template <class F>
void eachLogicalLine(const TextLines& lines, F&& f) {
    for (size_t r = 0; r < lines.at.size();) {
        const std::string_view first = bare(lines.at[r]);
        size_t lead = 0;
        while (lead < first.size() && propBlank(first[lead])) ++lead;
        if (lead == first.size() || first[lead] == '#' || first[lead] == '!') {
            r = f(r, r, std::string_view(), false);
            continue;
        }
        LogicalLine logical{r, r, std::string(first.substr(lead))};
        while (continues(bare(lines.at[logical.last])) && logical.last + 1 < lines.at.size()) {
            logical.text.pop_back();
            std::string_view next = bare(lines.at[++logical.last]);
            while (!next.empty() && propBlank(next.front())) next.remove_prefix(1);
            logical.text += next;
        }
        const bool open = continues(bare(lines.at[logical.last]));
        if (open) logical.text.pop_back();
        r = f(logical.first, logical.last, std::string_view(logical.text), open);
    }
}

// Does the text hold characters beyond ASCII in UTF-8? Else it is read as
// the property reader of bytes reads it, ISO-8859-1 (plain ASCII alike).
bool utf8Text(std::string_view text) {
    bool high = false;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto [c, len] = utf8_at(text, i);
        if (len == 0) return false;
        high = true;
        i += len;
    }
    return high;
}

std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (char c : s) appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

// What the property reader reads: key to value, the last of a repeated key;
// nothing when it fails to load (a broken \u escape).
std::optional<std::map<std::string, std::string>> readProperties(std::string_view text, bool latin1) {
    auto split = splitTextLines(text, SIZE_MAX, 0);
    if (!split) return std::nullopt;
    std::map<std::string, std::string> out;
    bool broken = false;
    eachLogicalLine(*split, [&](size_t, size_t last, std::string_view line, bool) {
        if (line.empty()) return last + 1;
        const std::string decoded = latin1 ? latin1ToUtf8(line) : std::string(line);
        const PropertyKey k = propertyKey(decoded);
        auto v = unescapeProperty(std::string_view(decoded).substr(k.valueAt));
        if (!k.key || !v) broken = true;
        else out[*k.key] = *v;
        return last + 1;
    });
    if (broken) return std::nullopt;
    return out;
}

// --- text ----------------------------------------------------------------

bool matchesLinePrefix(std::string_view trimmed, const std::string& key) {
    if (trimmed.size() < key.size() || to_lower(trimmed.substr(0, key.size())) != to_lower(key)) return false;
    if (trimmed.size() == key.size()) return true;
    char n = trimmed[key.size()];
    return n == ' ' || n == '\t' || n == '=' || n == '"';
}

bool textComment(std::string_view trimmed) {
    return trimmed.empty() || trimmed[0] == '#' || startsWith(trimmed, "//");
}

// The wanted key a trimmed text line belongs to: the longest that begins it,
// so that "sv_region 1" belongs to the key sv_region and not to sv when both
// are wanted.
const std::pair<const std::string, std::string>* owningKey(std::string_view trimmed, const FlatKeys& keys) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& kv : keys)
        if (matchesLinePrefix(trimmed, kv.first) && (!best || kv.first.size() > best->first.size())) best = &kv;
    return best;
}

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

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
    (void)path;
    // A new key may bring an empty line and its section's header.
    LineBudget budget{};
    auto split = splitCounted(text, treeBytes, 3 * keys.size(), budget);
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    // section -> key -> value
    std::map<std::string, std::map<std::string, std::string>> wanted;
    // Section names that hold dots (as in "[/Script/Engine.GameSession]")
    // cannot be named by the cut at the first dot, which would only add a
    // section nobody reads: when the file has no header of that first part,
    // the longest header of the file that begins the key takes its place.
    std::set<std::string, std::less<>> headers;
    for (const auto line : lines.at)
        if (auto h = headerName(line)) headers.emplace(*h);
    for (const auto& [flat, value] : keys) {
        if (auto st = noLineBreak(flat, value); !st) return fail(st.error());
        auto [section, key] = splitIniKey(flat);
        if (!section.empty() && !headers.count(section))
            for (const auto& h : headers)
                if (h.size() > section.size() && flat.size() > h.size() + 1 && flat.compare(0, h.size(), h) == 0 &&
                    flat[h.size()] == '.')
                    section = h, key = flat.substr(h.size() + 1);
        std::string v = value;
        if (startsWith(v, key + "=")) v.erase(0, key.size() + 1);
        if (auto why = iniUnwritable(section, key, v)) return fail(refused(*why));
        wanted[section][key] = v;
    }
    // Every line of a wanted key in its section is set: a section may come
    // more than once, and a key more than once in it.
    std::map<std::string, std::set<std::string>> set;
    std::string_view section;
    for (size_t i = 0; i < lines.at.size(); ++i) {
        if (auto h = headerName(lines.at[i])) {
            section = *h;
            continue;
        }
        std::string_view t = trimView(lines.at[i]);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        auto sec = wanted.find(std::string(section));
        if (sec == wanted.end()) continue;
        const std::string key(trimView(t.substr(0, eq)));
        auto k = sec->second.find(key);
        if (k == sec->second.end()) continue;
        std::string line = key + "=" + k->second;
        if (line != lines.at[i])
            if (auto st = setLine(lines, i, std::move(line), budget); !st) return fail(st.error());
        set[sec->first].insert(key);
    }
    for (const auto& [sec, kv] : wanted) {
        for (const auto& [key, value] : kv) {
            if (set[sec].count(key)) continue;
            std::string line = key + "=" + value;
            if (!budget.take(line.size() + sec.size() + 2)) return fail(treeLimitPassed(treeBytes));
            if (sec.empty()) {
                size_t at = lines.at.size();
                for (size_t i = 0; i < lines.at.size(); ++i)
                    if (headerName(lines.at[i])) { at = i; break; }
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
    std::string out = joinTextLines(lines);
    // Read back: every line of a key sent holds its value, every other key
    // reads as it did.
    IniReading want = readIni(text);
    for (const auto& [sec, kv] : wanted)
        for (const auto& [key, value] : kv) {
            auto& values = want[{sec, key}];
            values.resize(std::max<size_t>(values.size(), 1));
            std::fill(values.begin(), values.end(), value);
        }
    const IniReading got = readIni(out);
    for (const auto& [at, values] : want) {
        auto g = got.find(at);
        if (g == got.end() || g->second != values)
            return fail(refused(fmt::format("Prüfung nach dem Schreiben: Schlüssel {} liest sich anders als gemeint",
                                            quote(at.first.empty() ? at.second : at.first + "." + at.second))));
    }
    if (got.size() != want.size())
        return fail(refused("Prüfung nach dem Schreiben: die Datei hat nach dem Schreiben andere Schlüssel"));
    return out;
}

Result<std::string> parsePropertiesFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                        std::size_t treeBytes) {
    (void)path;
    // An empty line may stand in front of the added keys.
    LineBudget budget{};
    auto split = splitCounted(text, treeBytes, keys.size() + 1, budget);
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    std::set<std::string> set;
    const bool asciiOnly = !utf8Text(text);
    // Logical lines one by one; the lines of a replaced one after its first
    // are dropped, the others moved up in place (w <= r).
    size_t w = 0;
    bool openAtEnd = false;  // the last line read asks for a continuation
    Status failed = ok();
    eachLogicalLine(lines, [&](size_t first, size_t last, std::string_view text, bool open) {
        openAtEnd = open;
        const PropertyKey k = text.empty() ? PropertyKey{} : propertyKey(text);
        auto it = k.key && !text.empty() ? keys.find(*k.key) : keys.end();
        if (it == keys.end() || !failed) {
            for (size_t r = first; r <= last; ++r) lines.at[w++] = lines.at[r];
            return last + 1;
        }
        std::string line = k.raw + k.separator + escapeProperty(it->second, false, asciiOnly);
        if (first == last && line == lines.at[first]) {
            lines.at[w++] = lines.at[first];
        } else if (auto st = setLine(lines, w++, std::move(line), budget); !st) {
            failed = st;
        }
        openAtEnd = false;
        set.insert(it->first);
        return last + 1;
    });
    if (!failed) return fail(failed.error());
    lines.at.resize(w);
    // A last line that asks for a continuation would take the first added
    // key into its value: an empty line ends it first.
    bool ended = !openAtEnd;
    for (const auto& [k, v] : keys) {
        if (set.count(k)) continue;
        std::string line = escapeProperty(k, true, asciiOnly) + "=" + escapeProperty(v, false, asciiOnly);
        if (!budget.take(line.size())) return fail(treeLimitPassed(treeBytes));
        if (!ended) lines.add({}), ended = true;
        lines.add(std::move(line));
    }
    std::string out = joinTextLines(lines);
    // Read back as the game's reader reads the bytes: the original's keys
    // and values with exactly the keys sent set.
    if (auto before = readProperties(text, !utf8Text(text))) {
        auto want = *before;
        for (const auto& [k, v] : keys) want[k] = v;
        const auto got = readProperties(out, !utf8Text(out));
        if (!got) return fail(refused("Prüfung nach dem Schreiben: der geschriebene Text lädt nicht"));
        for (const auto& [k, v] : want) {
            auto g = got->find(k);
            if (g == got->end() || g->second != v)
                return fail(refused(fmt::format("Prüfung nach dem Schreiben: Schlüssel {} liest sich anders als gemeint", quote(k))));
        }
        if (got->size() != want.size())
            return fail(refused("Prüfung nach dem Schreiben: die Datei hat nach dem Schreiben andere Schlüssel"));
    }
    return out;
}

Result<std::string> parseTextFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t treeBytes) {
    (void)path;
    for (const auto& [k, v] : keys)
        if (auto st = noLineBreak(k, v); !st) return fail(st.error());
    std::set<std::string> set;
    LineBudget budget{};
    auto split = splitCounted(text, treeBytes, keys.size() + 1, budget);
    if (!split) return fail(split.error());
    TextLines& lines = *split;
    // Every line of a wanted key is set (a game that reads the last of a
    // repeated setting sees the new value as well as one that reads the first).
    for (size_t i = 0; i < lines.at.size(); ++i) {
        std::string_view t = trimView(lines.at[i]);
        if (textComment(t)) continue;
        const auto* kv = owningKey(t, keys);
        if (!kv) continue;
        if (kv->second != lines.at[i])
            if (auto st = setLine(lines, i, kv->second, budget); !st) return fail(st.error());
        set.insert(kv->first);
    }
    for (const auto& [a, b] : keys)
        for (auto it = keys.upper_bound(a); it != keys.end(); ++it)
            if (to_lower(it->first) == to_lower(a))
                return fail(refused(fmt::format("die Keys {} und {} unterscheiden sich nur in der Schreibweise, die "
                                                "der Text-Schreiber nicht unterscheidet",
                                                quote(a), quote(it->first))));
    // A value is the whole line: one that does not begin with its own key
    // (or begins with a longer wanted key) is not found again by the next
    // patch and would be added once more at every start.
    for (const auto& [k, v] : keys) {
        const std::string_view t = trimView(v);
        if (textComment(t) || owningKey(t, keys) == nullptr || owningKey(t, keys)->first != k)
            // The value itself is left out: it may be a password, and this
            // reason reaches the log and the server's console.
            return fail(refused(fmt::format("der Wert für {} ist keine Zeile, die mit dem Key beginnt", quote(k))));
    }
    std::vector<std::string> add;
    for (const auto& [k, v] : keys) {
        if (set.count(k)) continue;
        log::linef("   → [file] Key {} nicht gefunden, füge an", quote(k));
        add.push_back(v);
    }
    if (!add.empty()) {
        if (!lines.at.empty() && !trim(lines.at.back()).empty()) lines.add({});
        for (auto& v : add) {
            if (!budget.take(v.size())) return fail(treeLimitPassed(treeBytes));
            lines.add(std::move(v));
        }
    }
    return joinTextLines(lines);
}

}  // namespace korvane::parser
