// The INI, properties and text writers judged by the readers games use: a
// Java Properties load, a last-wins and a first-wins INI reader. Each value
// text is patched into a real-shaped file under several keys; the file must
// read as before plus exactly that key with that value, a second patch must
// change no byte, and a file that cannot be written so is left byte for byte
// and named among the files not patched.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "game_readers.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using ktest::PatchRun;

// The lines of text that begin (after blanks) with one of the marks.
std::vector<std::string> linesStarting(const std::string& text, std::string_view marks) {
    std::vector<std::string> out;
    for (std::size_t s = 0; s <= text.size();) {
        std::size_t e = std::min(text.find('\n', s), text.size());
        const std::string t = korvane::trim(std::string_view(text).substr(s, e - s));
        if (!t.empty() && marks.find(t[0]) != std::string_view::npos) out.push_back(t);
        s = e + 1;
    }
    return out;
}

// Case i of a run, read back: as wanted, not named among the files not
// patched, unchanged by the second patch, its comment lines (those beginning
// with one of marks) as they were.
void expectPatched(const PatchRun& run, std::size_t i, const json& read, const json& want, const std::string& original,
                   std::string_view marks) {
    EXPECT_EQ(read, want);
    EXPECT_FALSE(ktest::named(run, i));
    EXPECT_EQ(run.twice[i], run.once[i]) << "a second patch changed the file";
    EXPECT_EQ(linesStarting(run.once[i], marks), linesStarting(original, marks)) << "comments";
}

// Values a dashboard sends that a line file has to carry exactly: escapes,
// separators, comment marks, blanks at the ends, line breaks, control
// characters and text beyond ASCII.
const std::vector<std::string> kPropertyValues = {
    "25570", "", " leading blank", "trailing blank ", "  ", "C:\\new\\table", "a=b:c", "#not a comment",
    "!nor this", "tab\there", "two\nlines", "cr\rhere", "Jürgen ✓ 😀", "\\", "ends in a backslash\\",
    "\\u0041 is no escape", "form\ffeed", "\x01" "control", "=starts with equals", ":starts with colon",
};

TEST(PropertiesWriter, EveryValueReadsBackInJavaProperties) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("server.properties");
    // A line continued on the next, a repeated key, a key written escaped,
    // blanks around "=", ":" as separator, and keys the file lacks.
    const std::vector<std::string> keys = {"motd",       "max-players", "a:b",       "level-type",
                                           "server-port", "query.port", "new key: with=marks#!", "back\\slash"};
    std::vector<json> finds;
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& k : keys)
        for (const auto& v : kPropertyValues) {
            finds.push_back({{k, v}});
            sent.emplace_back(k, v);
        }
    const PatchRun run = ktest::patchEach(tmp, original, ".properties", "properties", finds);
    const json before = ktest::readProperties({ktest::kParserTests + "/fixtures/server.properties"}).at(0);
    ASSERT_FALSE(before.contains("error")) << before;
    const auto after = ktest::readProperties(run.files);
    ASSERT_EQ(after.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(korvane::quote(sent[i].first) + " = " + korvane::quote(sent[i].second) + "\n" + run.once[i]);
        json want = before;
        want[sent[i].first] = sent[i].second;
        expectPatched(run, i, after[i], want, original, "#!");
    }
    EXPECT_TRUE(run.failed.empty()) << logs.text();
}

// A German locale in ISO-8859-1 (its umlauts single bytes), as the property
// reader of bytes loads it: new and changed values beyond ASCII, also ones
// Latin-1 has no byte for, read as sent, and every other line as before.
TEST(PropertiesWriter, ALatin1FileReadsAsSentInThePropertyReaderOfBytes) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("messages_de.properties");
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"path", "C:\\new\\table \xc3\xbc \xe2\x98\x83"},
        {"greeting", "Gr\xc3\xbc\xc3\x9f dich, \xe2\x98\x83 \xf0\x9f\x98\x80"},
        {"farewell", "Tsch\xc3\xbcss"},
        {"umlaut\xc3\xa4key", "\xc3\xa9"},
        {"prefix", "plain ASCII"},
    };
    std::vector<json> finds;
    for (const auto& [k, v] : sent) finds.push_back({{k, v}});
    const PatchRun run = ktest::patchEach(tmp, original, ".properties", "properties", finds);
    const json before = ktest::readPropertyBytes({ktest::kParserTests + "/fixtures/messages_de.properties"}).at(0);
    ASSERT_FALSE(before.contains("error")) << before;
    ASSERT_EQ(before.value("greeting", ""), "Gr\xc3\xbc\xc3\x9f" "e, {player}! Sch\xc3\xb6n, dass du da bist.");
    const auto after = ktest::readPropertyBytes(run.files);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].first + " = " + sent[i].second + "\n" + run.once[i]);
        json want = before;
        want[sent[i].first] = sent[i].second;
        EXPECT_FALSE(ktest::named(run, i)) << logs.text();
        EXPECT_EQ(after.at(i), want);
        // Its own umlauts stay single bytes; nothing of the file turns into UTF-8.
        EXPECT_EQ(run.once[i].find("\xc3"), std::string::npos);
        EXPECT_EQ(run.twice[i], run.once[i]);
    }
}

// A writer's text for one input, case by case.
struct WriterCase {
    const char* name;
    std::string in;
    korvane::parser::FlatKeys keys;
    std::string out;
};
using LineWriter = korvane::Result<std::string> (*)(std::string_view, const korvane::parser::FlatKeys&,
                                                    const std::string&, std::size_t);
void expectWrites(LineWriter writer, const std::vector<WriterCase>& cases) {
    for (const auto& c : cases) {
        auto r = writer(c.in, c.keys, "f", SIZE_MAX);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.out) << c.name;
    }
}

TEST(PropertiesWriter, LogicalLinesAndKeys) {
    expectWrites(korvane::parser::parsePropertiesFile, {
             {"a continued value is replaced whole", "motd=Hello \\\n    World\nx=1", {{"motd", "Hi"}}, "motd=Hi\nx=1"},
             {"a key written escaped is found", "a\\:b=1\n", {{"a:b", "2"}}, "a\\:b=2\n"},
             {"every line of a repeated key", "p=1\nq=0\np=3", {{"p", "2"}}, "p=2\nq=0\np=2"},
             {"blank separated key", "motd Hello", {{"motd", "Hi"}}, "motd=Hi"},
             {"a comment ending in a backslash continues nothing", "#c \\\np=1", {{"p", "2"}}, "#c \\\np=2"},
             {"a continuation that begins with # is no comment", "m=a\\\n#b\np=1", {{"m", "c"}}, "m=c\np=1"},
             {"added after a line left open at the end", "m=a\\", {{"n", "1"}}, "m=a\\\n\nn=1"},
             {"a value with a backslash is escaped", "p=1", {{"p", "C:\\new\\table"}}, "p=C:\\\\new\\\\table"},
             {"a new key with marks is escaped", "", {{"a b=c:d", "v"}}, "\na\\ b\\=c\\:d=v"},
             {"a replaced line loses its carriage return", "p = 2\r", {{"p", "3"}}, "p =3"},
    });
}

// INI: the keys of a real-shaped file (a repeated key in a section that
// comes twice, a header with a comment, a section name with dots, a new
// section, a key before any header) under both kinds of reader.
struct IniKey {
    std::string flat, section, key;
};

TEST(IniWriter, EveryValueReadsBackInFirstAndLastWinsReaders) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("GameUserSettings.ini");
    const std::vector<IniKey> keys = {
        {"ServerSettings.MaxPlayers", "ServerSettings", "MaxPlayers"},
        {"SessionSettings.Port", "SessionSettings", "Port"},
        {"/Script/Engine.GameSession.MaxPlayers", "/Script/Engine.GameSession", "MaxPlayers"},
        {"ServerSettings.AllowThirdPersonPlayer", "ServerSettings", "AllowThirdPersonPlayer"},
        {"Mods.ActiveMods", "Mods", "ActiveMods"},
        {"TopLevel", "", "TopLevel"},
    };
    const std::vector<std::string> values = {"10",           "",           "a;b", "x # no comment", "C:\\Program Files\\Game",
                                             "Jürgen ✓ 😀", "=starts with equals", "[not a header]", "True", "a\tb"};
    struct Sent {
        IniKey key;
        std::string value, reads;
    };
    std::vector<json> finds;
    std::vector<Sent> sent;
    for (const auto& k : keys)
        for (const auto& v : values) {
            finds.push_back({{k.flat, v}});
            sent.push_back({k, v, v});
        }
    // A value written with its key in front is the value after it.
    finds.push_back({{"ServerSettings.MaxPlayers", "MaxPlayers=100"}});
    sent.push_back({keys[0], "MaxPlayers=100", "100"});
    const PatchRun run = ktest::patchEach(tmp, original, ".ini", "ini", finds);
    for (const char* which : {"first", "last"}) {
        SCOPED_TRACE(which);
        const json before = ktest::readIni(which, {ktest::kParserTests + "/fixtures/GameUserSettings.ini"}).at(0);
        ASSERT_FALSE(before.contains("error")) << before;
        const auto after = ktest::readIni(which, run.files);
        ASSERT_EQ(after.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(korvane::quote(sent[i].key.flat) + " = " + korvane::quote(sent[i].value) + "\n" + run.once[i]);
            json want = before;
            want[sent[i].key.section][sent[i].key.key] = sent[i].reads;
            expectPatched(run, i, after[i], want, original, ";#");
        }
    }
    EXPECT_TRUE(run.failed.empty()) << logs.text();
}

// What an INI line cannot carry so that a reader reads it back: the file is
// left as it was, the log says why, and the patch names it.
TEST(IniWriter, RefusesWhatALineCannotCarry) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("GameUserSettings.ini");
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"ServerSettings.a=b", "1"}}, "enthält \"=\""},
        {{{"ServerSettings.#x", "1"}}, "lässt sich nicht als Zeile schreiben"},
        {{{"ServerSettings.;x", "1"}}, "lässt sich nicht als Zeile schreiben"},
        {{{"ServerSettings.[x]", "1"}}, "lässt sich nicht als Zeile schreiben"},
        {{{"ServerSettings. x", "1"}}, "lässt sich nicht als Zeile schreiben"},
        {{{"ServerSettings.", "1"}}, "lässt sich nicht als Zeile schreiben"},
        {{{"Bad] ;x.K", "1"}}, "lässt sich nicht als Kopfzeile schreiben"},
        {{{"ServerSettings.MaxPlayers", " 10"}}, "Leerraum"},
        {{{"ServerSettings.MaxPlayers", "10 "}}, "Leerraum"},
        {{{"ServerSettings.MaxPlayers", "10\n[Evil]"}}, "Zeilenumbruch"},
        // a reader that takes a value in quotes for its content would drop them
        {{{"ServerSettings.SessionName", "\"Quoted\" Server 1"}}, "doppelten Anführungszeichen"},
        {{{"ServerSettings.SessionName", "Server \"1\""}}, "doppelten Anführungszeichen"},
        // One key that cannot be written keeps the others of the file from it too.
        {{{"ServerSettings.MaxPlayers", "10"}, {"ServerSettings.a=b", "1"}}, "enthält \"=\""},
    };
    std::vector<json> finds;
    for (const auto& c : cases) finds.push_back(c.first);
    const PatchRun run = ktest::patchEach(tmp, original, ".ini", "ini", finds);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first.dump());
        EXPECT_EQ(run.once[i], original);
        EXPECT_TRUE(ktest::named(run, i));
        EXPECT_TRUE(logs.has("Fehler bei " + run.names[i] + ": ")) << logs.text();
        EXPECT_NE(logs.text().find(cases[i].second), std::string::npos) << logs.text();
    }
}

TEST(IniWriter, HeadersWithCommentsAndRepeatedKeys) {
    expectWrites(korvane::parser::parseIniFile, {
             {"a header with a comment is its section", "[B] ; the B section\nX=1", {{"B.X", "2"}},
              "[B] ; the B section\nX=2"},
             {"a header with a # comment", "[B]# b\n", {{"B.Y", "2"}}, "[B]# b\n\nY=2"},
             {"every line of a repeated key, in every copy of the section", "[A]\nX=1\nX=2\n[B]\nX=0\n[A]\nX=3",
              {{"A.X", "9"}}, "[A]\nX=9\nX=9\n[B]\nX=0\n[A]\nX=9"},
             {"text after the bracket is no header", "[B] x\nX=1", {{"B.X", "2"}}, "[B] x\nX=1\n\n[B]\nX=2"},
    });
}

// The text writer: a value is the setting's whole line.
TEST(TextWriter, SetsEveryLineOfAKeyAndRefusesLinesItWouldNotFindAgain) {
    const std::string cfg =
        "// server.cfg\n"
        "hostname \"Old\"\n"
        "sv_lan 0\n"
        "maxplayers 10\n"
        "exec banned.cfg\n"
        "maxplayers 12\n";
    struct Case {
        const char* name;
        korvane::parser::FlatKeys keys;
        std::string out;  // empty: refused
        std::string why = {};
    };
    for (const auto& c : std::vector<Case>{
             {"every line of a repeated setting", {{"maxplayers", "maxplayers 24"}},
              "// server.cfg\nhostname \"Old\"\nsv_lan 0\nmaxplayers 24\nexec banned.cfg\nmaxplayers 24\n"},
             {"a missing setting is added", {{"sv_region", "sv_region 3"}}, cfg + "\nsv_region 3"},
             {"a value that is not its key's line", {{"maxplayers", "24"}}, "", "keine Zeile, die mit dem Key beginnt"},
             {"a value that is a comment", {{"maxplayers", "// maxplayers 24"}}, "", "keine Zeile"},
             {"a value of another wanted key",
              {{"hostname", "hostname \"x\""}, {"sv_lan", "hostname \"y\""}},
              "",
              "keine Zeile"},
             {"keys that differ only in case", {{"maxplayers", "maxplayers 1"}, {"MaxPlayers", "MaxPlayers 2"}}, "",
              "Schreibweise"},
             {"a line break", {{"hostname", "hostname \"x\"\nrcon_password evil"}}, "", "Zeilenumbruch"},
         }) {
        auto r = korvane::parser::parseTextFile(cfg, c.keys, "f", SIZE_MAX);
        if (c.out.empty()) {
            ASSERT_FALSE(r) << c.name << ": " << *r;
            EXPECT_NE(r.error().text().find(c.why), std::string::npos) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.out) << c.name;
        auto again = korvane::parser::parseTextFile(*r, c.keys, "f", SIZE_MAX);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *r) << c.name << ": a second patch changed the file";
    }
}

// Repeated lines take their value once each: the lines' bound holds them.
TEST(LineWriters, RepeatedKeysCountAgainstTheLineBound) {
    std::string in;
    for (int i = 0; i < 1000; ++i) in += "p=1\n";
    const korvane::parser::FlatKeys keys = {{"p", std::string(1000, 'v')}};
    const std::size_t bound = 64 * 1024;  // the lines fit, a thousand values do not
    auto props = korvane::parser::parsePropertiesFile(in, keys, "f", bound);
    ASSERT_FALSE(props);
    EXPECT_EQ(props.error().text(), korvane::parser::treeLimitPassed(bound).text());
    auto ini = korvane::parser::parseIniFile(in, keys, "f", bound);
    ASSERT_FALSE(ini);
    EXPECT_EQ(ini.error().text(), korvane::parser::treeLimitPassed(bound).text());
    EXPECT_TRUE(korvane::parser::parsePropertiesFile(in, keys, "f", SIZE_MAX));
}

}  // namespace

namespace {

// A UTF-8 file that holds a Windows-1252 byte (as files a Windows tool saved
// do): the line writers and the XML writer keep it as it was, with LF and
// CRLF line ends alike, and set the key beside it.
TEST(LineWriters, KeepABytePastUtf8AsItWas) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    struct Case {
        const char* parser;
        std::string in;
        json find;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ini", "[S]\nName=J\xfcrgen\nX=1\n", {{"S.X", 2}}, "[S]\nName=J\xfcrgen\nX=2\n"},
        {"ini", "[S]\r\nName=J\xfcrgen\r\nX=1\r\n", {{"S.X", 2}}, "[S]\r\nName=J\xfcrgen\r\nX=2\r\n"},
        {"properties", "motd=J\xfcrgen\nport=1\n", {{"port", 2}}, "motd=J\xfcrgen\nport=2\n"},
        {"text", "hostname J\xfcrgen\r\nmaxplayers 1\r\n", {{"maxplayers", "maxplayers 2"}},
         "hostname J\xfcrgen\r\nmaxplayers 2\r\n"},
        {"xml", "<S>\n<property name=\"N\" value=\"J\xfcrgen\"/>\n<property name=\"P\" value=\"1\"/>\n</S>\n",
         {{"P", 2}}, "<S>\n<property name=\"N\" value=\"J\xfcrgen\"/>\n<property name=\"P\" value=\"2\"/>\n</S>\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].parser);
        const auto run = ktest::patchEach(tmp, cases[i].in, ".cfg", cases[i].parser, {cases[i].find});
        EXPECT_TRUE(run.failed.empty()) << logs.text();
        EXPECT_EQ(run.once[0], cases[i].out);
    }
}

}  // namespace
