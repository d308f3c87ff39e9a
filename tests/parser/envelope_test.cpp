// What a patch leaves of a file: the value it was asked to set and nothing
// else a reader of the file sees, in the file's own encoding, byte-order mark
// and line ends; patching the patched file again changes no byte.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "parser/envelope.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using namespace korvane::parser;
namespace fs = std::filesystem;

// The test's own encoders, independent of the patcher's: the characters of
// the fixtures are all in the Basic Multilingual Plane.
std::u32string codePoints(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask strips the length bits from the lead byte: for "ü" (C3 BC) n is 2, the mask
        // 0x1F leaves 3, and the loop below makes (3 << 6) | 0x3C = 0xFC. The input has to be
        // well-formed UTF-8.
        char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += n;
    }
    return out;
}
// Writes each code point as one unit of width bytes, so with width 2 a character past U+FFFF would
// lose its upper bits. "ü" (U+00FC) becomes FC 00 with width 2 and le, 00 00 00 FC with width 4
// and not le.
std::string units(const std::string& utf8, std::size_t width, bool le) {
    std::string out;
    for (char32_t c : codePoints(utf8))
        for (std::size_t k = 0; k < width; ++k)
            out += static_cast<char>((c >> (8 * (le ? k : width - 1 - k))) & 0xFF);
    return out;
}
// The way back from units(): width bytes make one code point, written as at most three bytes of
// UTF-8. Surrogate pairs are not joined, and a tail shorter than one unit is left out.
std::string fromUnits(std::string_view b, std::size_t width, bool le) {
    std::string out;
    for (std::size_t i = 0; i + width <= b.size(); i += width) {
        char32_t c = 0;
        for (std::size_t k = 0; k < width; ++k)
            c |= static_cast<char32_t>(static_cast<unsigned char>(b[i + k])) << (8 * (le ? k : width - 1 - k));
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// How a fixture is stored, and how to get its text back.
struct Envelope {
    const char* name;
    std::string (*wrap)(const std::string&);
    // Because the empty string marks a failure, a fixture's own text must not be empty; the test
    // asserts on it before loading the tree.
    std::string (*unwrap)(const std::string&);  // empty when the bytes are not in this envelope
};
const Envelope kEnvelopes[] = {
    {"plain", [](const std::string& s) { return s; },
     [](const std::string& b) { return b.find('\r') == std::string::npos ? b : std::string(); }},
    {"CRLF", [](const std::string& s) { return crlf(s); },
     [](const std::string& b) {
         std::string out;
         for (std::size_t i = 0; i < b.size(); ++i) {
             if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) return std::string();  // a bare line feed
             // Drops the carriage return of a pair; its line feed passes the check above on the
             // next turn, because b still holds the byte before it. A lone carriage return stays
             // in the text.
             if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
             out += b[i];
         }
         return out;
     }},
    {"UTF-8 BOM", [](const std::string& s) { return "\xEF\xBB\xBF" + s; },
     [](const std::string& b) { return b.starts_with("\xEF\xBB\xBF") ? b.substr(3) : std::string(); }},
    {"UTF-16LE BOM", [](const std::string& s) { return std::string("\xFF\xFE") + units(s, 2, true); },
     [](const std::string& b) { return b.starts_with("\xFF\xFE") ? fromUnits(b.substr(2), 2, true) : std::string(); }},
    {"UTF-16LE BOM CRLF", [](const std::string& s) { return std::string("\xFF\xFE") + units(crlf(s), 2, true); },
     [](const std::string& b) {
         if (!b.starts_with("\xFF\xFE")) return std::string();
         // Decoded before the line ends are checked: in UTF-16LE a CRLF is 0D 00 0A 00, so in the
         // raw bytes a zero stands before the line feed.
         std::string t = fromUnits(b.substr(2), 2, true), out;
         for (std::size_t i = 0; i < t.size(); ++i) {
             if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return std::string();
             if (t[i] != '\r') out += t[i];
         }
         return out;
     }},
};

// A file's content as its readers see it: JSON through nlohmann, INI and
// properties as a reader of them takes them (sections, trimmed keys and
// values, comments and blank lines skipped; the first of a repeated key).
using Tree = json;
// Keys ahead of the first header land in a section with an empty name. Values stay texts and keep
// the rest of their line: "  MaxPlayers = 70 ; slots" loads as "70 ; slots".
Tree loadIni(const std::string& text) {
    Tree t = json::object();
    std::string section;
    std::size_t s = 0;
    // The bound is inclusive: after a final line feed one empty line is read and skipped, then s
    // passes the end. Without a line feed find() gives npos, which min() cuts to the text's end.
    while (s <= text.size()) {
        std::size_t e = std::min(text.find('\n', s), text.size());
        const std::string line = korvane::trim(std::string_view(text).substr(s, e - s));
        s = e + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The member is made here, not at the header, so a section without keys, such as [Empty],
        // does not appear in the tree. It starts as null, on which contains() is false.
        auto& sec = t[section];
        const std::string key = korvane::trim(line.substr(0, eq));
        if (!sec.contains(key)) sec[key] = korvane::trim(line.substr(eq + 1));
    }
    return t;
}
Tree loadProperties(const std::string& text) {
    Tree t = json::object();
    std::size_t s = 0;
    while (s <= text.size()) {
        std::size_t e = std::min(text.find('\n', s), text.size());
        const std::string line = korvane::trim(std::string_view(text).substr(s, e - s));
        s = e + 1;
        if (line.empty() || line[0] == '#' || line[0] == '!') continue;
        // Whichever separator comes first ends the key, so "rcon.port: 25575" loads as "rcon.port"
        // with "25575".
        auto sep = line.find_first_of("=:");
        if (sep == std::string::npos) continue;
        const std::string key = korvane::trim(line.substr(0, sep));
        if (!t.contains(key)) t[key] = korvane::trim(line.substr(sep + 1));
    }
    return t;
}
// With exceptions off, a parse error gives a discarded value, which the test checks with
// is_discarded() so that it can show the broken text.
Tree loadJson(const std::string& text) { return json::parse(text, nullptr, false); }

struct Fixture {
    const char* name;
    const char* parser;
    std::string text;
    Tree (*load)(const std::string&);
};

// The texts are UTF-8 with bare line feeds; the envelopes add the rest. The owner
// 76561198012345678 is above 2^53 and no multiple of 16, so a trip through a double would change
// its digits.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> f = {
        {"pretty.json", "json",
         "{\n"
         "  \"server\": {\n"
         "    \"name\": \"Jürgen's <Server> & Co\",\n"
         "    \"port\": 25565,\n"
         "    \"ratio\": 0.75,\n"
         "    \"tags\": [\"pvp\", \"eu\"],\n"
         "    \"owner\": 76561198012345678\n"
         "  },\n"
         "  \"motd\": \"old\",\n"
         "  \"whitelist\": null,\n"
         "  \"empty\": {}\n"
         "}\n",
         loadJson},
        {"minified.json", "json",
         R"({"motd":"old","server":{"port":25565,"name":"Jürgen","mods":[{"id":1,"on":true},{"id":2,"on":false}]},"whitelist":null})",
         loadJson},
        {"game.ini", "ini",
         "; server settings, written by the game\n"
         "[ServerSettings]\n"
         "SessionName=Jürgens Server\n"
         "  MaxPlayers = 70 ; slots\n"
         "# RCONPort=1\n"
         "RCONPort=27020\n"
         "\n"
         "[/Script/Engine.GameSession]\n"
         "MaxPlayers=70\n"
         "\n"
         "[Empty]\n",
         loadIni},
        {"server.properties", "properties",
         "#Minecraft server properties\n"
         "#Mon Dec 14 10:00:00 UTC 2026\n"
         "motd=Jürgens Welt\n"
         "server-port=25565\n"
         "rcon.port: 25575\n"
         "level-seed=\n"
         "! old style comment\n"
         "white-list=false\n",
         loadProperties},
    };
    return f;
}

// Per format: an existing key, a nested one and a new one, and what each
// does to the loaded tree.
struct Key {
    json find;
    // Makes the same change on a copy of the fixture's tree. For INI and properties it sets texts,
    // since their loaders give 27021 back as "27021".
    void (*expect)(Tree&);
};
std::vector<Key> keysFor(const std::string& parser) {
    if (parser == "json")
        return {{{{"motd", "neu"}}, [](Tree& t) { t["motd"] = "neu"; }},
                {{{"server", {{"port", 27015}}}}, [](Tree& t) { t["server"]["port"] = 27015; }},
                {{{"extra", {{"level", "x<y"}}}}, [](Tree& t) { t["extra"] = {{"level", "x<y"}}; }}};
    // The section's own name has a dot, so it is the last dot that splits
    // "/Script/Engine.GameSession.MaxPlayers" into section and key. The MaxPlayers in
    // [ServerSettings] must stay as it is. "Mods.ActiveMods" needs a new section too.
    if (parser == "ini")
        return {{{{"ServerSettings", {{"RCONPort", 27021}}}}, [](Tree& t) { t["ServerSettings"]["RCONPort"] = "27021"; }},
                {{{"/Script/Engine.GameSession.MaxPlayers", 100}},
                 [](Tree& t) { t["/Script/Engine.GameSession"]["MaxPlayers"] = "100"; }},
                {{{"Mods.ActiveMods", "1,2"}}, [](Tree& t) { t["Mods"]["ActiveMods"] = "1,2"; }}};
    // The nested rcon and port join to "rcon.port", which the file already has. That line itself
    // must change: with a second one added below it, the loader would still give the first, 25575.
    return {{{{"server-port", 27015}}, [](Tree& t) { t["server-port"] = "27015"; }},
            {{{"rcon", {{"port", 25576}}}}, [](Tree& t) { t["rcon.port"] = "25576"; }},
            {{{"new-key", "Jürgen"}}, [](Tree& t) { t["new-key"] = "Jürgen"; }}};
}

// Runs the fixtures through the envelopes with three keys each: wrap and write, patch, unwrap,
// compare the tree with the original plus the expected change, then patch again and compare bytes.
// The one-line JSON skips the two CRLF envelopes, which leaves 54 of 60 runs.
TEST(PatchProperty, ChangesOnlyTheKeyInTheFilesOwnEnvelopeAndIsStable) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const fs::path base = tmp / "srv";
    fs::create_directories(base);
    const auto ctx = korvane::Context::background();
    for (const auto& f : fixtures()) {
        const Tree original = f.load(f.text);
        ASSERT_FALSE(original.is_discarded()) << f.name;
        for (const auto& env : kEnvelopes) {
            // A file of one line has no line end to keep.
            if (std::string_view(env.name).ends_with("CRLF") && f.text.find('\n') == std::string::npos) continue;
            const auto keys = keysFor(f.parser);
            for (std::size_t k = 0; k < keys.size(); ++k) {
                SCOPED_TRACE(fmt::format("{} / {} / key {}", f.name, env.name, k));
                // Written afresh for each key, so the change made for the previous key does not
                // carry over.
                tmp.write("srv/" + std::string(f.name), env.wrap(f.text));
                const json files = {{f.name, {{"parser", f.parser}, {"find", keys[k].find}}}};
                EXPECT_TRUE(ParseConfigFiles(ctx, files, base.string(), {}).empty()) << logs.text();
                const std::string once = korvane::read_file(base / f.name).value();
                const std::string text = env.unwrap(once);
                ASSERT_FALSE(text.empty()) << "not in its envelope: " << korvane::quote(once.substr(0, 200));
                Tree want = original;
                keys[k].expect(want);
                const Tree got = f.load(text);
                ASSERT_FALSE(got.is_discarded()) << text;
                // Comparing whole trees also catches a member lost, added or changed elsewhere;
                // comments and blank lines do not show up here.
                EXPECT_EQ(got, want) << text;
                EXPECT_TRUE(ParseConfigFiles(ctx, files, base.string(), {}).empty());
                EXPECT_EQ(korvane::read_file(base / f.name).value(), once) << "the second patch changed bytes";
            }
        }
    }
}

// Every encoding the patcher recognises: the file comes back in it, its
// other lines as they were; text it cannot decode stays as it is.
TEST(PatchEncoding, WideEncodingsAreWrittenBackInTheirOwn) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const fs::path base = tmp / "srv";
    fs::create_directories(base);
    const std::string yaml = "motd: old\nname: Jürgen\nport: 25565\n";
    struct Case {
        const char* name;
        std::size_t width;
        bool le;
        // Marks with zero bytes are built with an explicit length: a plain literal would end at
        // the first zero, and FF FE 00 00 would shrink to FF FE, the UTF-16LE mark.
        std::string bom;
    } cases[] = {
        {"UTF-16LE BOM", 2, true, "\xFF\xFE"},
        {"UTF-16BE BOM", 2, false, "\xFE\xFF"},
        {"UTF-16LE", 2, true, ""},
        {"UTF-16BE", 2, false, ""},
        {"UTF-32LE BOM", 4, true, std::string("\xFF\xFE\0\0", 4)},
        {"UTF-32BE BOM", 4, false, std::string("\0\0\xFE\xFF", 4)},
        {"UTF-32LE", 4, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write("srv/c.yml", c.bom + units(yaml, c.width, c.le));
        tmp.write("srv/c.ini", c.bom + units("[S]\nName=Jürgen\nPort=1\n", c.width, c.le));
        const json files = {{"c.yml", {{"parser", "yaml"}, {"find", {{"motd", "neu"}}}}},
                            {"c.ini", {{"parser", "ini"}, {"find", {{"S.Port", 2}, {"T.X", "ä"}}}}}};
        EXPECT_TRUE(ParseConfigFiles(korvane::Context::background(), files, base.string(), {}).empty()) << logs.text();
        // Bytes are compared here, not trees, so the mark, the encoding and the untouched lines
        // have to match exactly.
        EXPECT_EQ(korvane::read_file(base / "c.yml").value(),
                  c.bom + units("motd: neu\nname: Jürgen\nport: 25565\n", c.width, c.le));
        // The new section follows two blank lines, and its last line gets no line feed. The added
        // "ä" has to be in the file's encoding too: E4 00 in UTF-16LE.
        EXPECT_EQ(korvane::read_file(base / "c.ini").value(),
                  c.bom + units("[S]\nName=Jürgen\nPort=2\n\n\n[T]\nX=ä", c.width, c.le));
    }

    // Not valid in the encoding its mark names: refused, the file unchanged.
    struct Bad {
        const char* file;
        std::string bytes;
        // The end of the log message, its byte positions counted after the mark. In odd.ini seven
        // characters of two bytes and the "x" make 15; in lone.ini D800 stands at byte 4, after
        // "A=", with no second half following; in big.ini 00 11 00 00 is 0x110000, one past the
        // last code point.
        const char* error;
    } bad[] = {
        {"odd.ini", std::string("\xFF\xFE") + units("[S]\nA=1", 2, true) + "x",
         "kein gültiges UTF-16LE: 15 Bytes sind keine ganze Zahl von Zeichen"},
        {"lone.ini", std::string("\xFF\xFE") + units("A=", 2, true) + std::string("\x00\xD8", 2) + units("\n", 2, true),
         "kein gültiges UTF-16LE: unvollständiges Surrogat bei Byte 4"},
        {"big.ini", std::string("\0\0\xFE\xFF", 4) + std::string("\0\x11\0\0", 4),
         "kein gültiges UTF-32BE: ungültiges Zeichen bei Byte 0"},
    };
    json files = json::object();
    for (const auto& b : bad) {
        tmp.write(std::string("srv/") + b.file, b.bytes);
        files[b.file] = {{"parser", "ini"}, {"find", {{"S.A", 2}}}};
    }
    // Latin-1 YAML is no YAML: refused as before.
    tmp.write("srv/latin1.yml", "name: J\xFCrgen\n");
    files["latin1.yml"] = {{"parser", "yaml"}, {"find", {{"name", "x"}}}};
    // One call takes all four files, the three from bad and the YAML one, and names each of them:
    // a refused file does not keep the next from being tried.
    EXPECT_EQ(ParseConfigFiles(korvane::Context::background(), files, base.string(), {}).size(), 4u);
    for (const auto& b : bad) {
        EXPECT_EQ(korvane::read_file(base / b.file).value(), b.bytes) << b.file;
        EXPECT_NE(logs.text().find(fmt::format("Fehler bei {}: datei lesen fehlgeschlagen: {}: {}", b.file,
                                               (base / b.file).string(), b.error)),
                  std::string::npos)
            << logs.text();
    }
    EXPECT_EQ(korvane::read_file(base / "latin1.yml").value(), "name: J\xFCrgen\n");
}

// A file of mixed line ends is handed on as it is: its lines keep what
// they had, new lines get a line feed.
TEST(PatchEncoding, MixedLineEndsStayAsTheyWere) {
    TextEnvelope env;
    auto t = openEnvelope("a=1\r\nb=2\nc=3\r\n", env);
    ASSERT_TRUE(t);
    // One bare line feed is enough to leave crlf unset; were it set, closing would put a carriage
    // return before that line feed as well.
    EXPECT_FALSE(env.crlf);
    EXPECT_EQ(*t, "a=1\r\nb=2\nc=3\r\n");
    // Here each line feed has a carriage return before it, so crlf is set and one is taken off per
    // line; the extra one after "a=1" belongs to the text. Closing adds one per line feed and so
    // restores the bytes.
    auto u = openEnvelope("a=1\r\r\nb=2\r\n", env);
    ASSERT_TRUE(u);
    EXPECT_TRUE(env.crlf);
    EXPECT_EQ(*u, "a=1\r\nb=2\n");
    EXPECT_EQ(*closeEnvelope(*u, env, SIZE_MAX), "a=1\r\r\nb=2\r\n");
    // Nothing is built past the bound.
    auto big = closeEnvelope("a\nb\n", env, 5);
    // env still has crlf set from the second opening, so the four bytes would grow to six and pass
    // the bound of 5; with bare line feeds they would fit.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), writeLimitPassed(5).text());
}

}  // namespace
