// The configuration-file patcher on files of the kinds game servers use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using namespace korvane::parser;
using korvane::Result;
namespace fs = std::filesystem;

// A file that cannot be read comes back as the text "<missing>", so tests can compare absence like
// any other content; the removal case further down uses exactly this text as its wanted result.
std::string slurp(const fs::path& p) { return korvane::read_file(p).value_or("<missing>"); }

// GoogleTest builds a new fixture for each test, so no file or log line carries over from one test
// to the next. Members are initialised in the order of declaration: base is computed from tmp and
// must stay below it.
struct PatchFixture : ::testing::Test {
    ktest::TempDir tmp;
    fs::path base = tmp / "srv";
    ktest::LogCapture logs;
    // Paths handed to tmp.write start at tmp, not at base. The prefix "srv/" therefore puts a file
    // into the server folder, and a name without it lands outside, which the tests on escaping
    // paths rely on.
    void SetUp() override { fs::create_directories(base); }
    // Writes name with content, patches it with one entry, returns the result.
    std::string patch(const std::string& name, const std::string& content, const std::string& parser, json find,
                      const Variables& vars = {}) {
        tmp.write("srv/" + name, content);
        // The nested braces become a JSON object because each inner list is a pair that starts
        // with a string; the same notation builds the entries throughout these tests. Nothing is
        // returned from the patch run here, so a failure shows as unchanged content or in logs.
        ParseConfigFiles(korvane::Context::background(), json{{name, {{"parser", parser}, {"find", std::move(find)}}}}, base.string(), vars);
        return slurp(base / name);
    }
    // No temporary file stays behind in the folder.
    bool onlyFiles(std::initializer_list<std::string> names) {
        // Compares the names directly inside base and does not descend into subfolders; a
        // subfolder counts by its own name. Both sides are sets, since a directory iterator
        // promises no order.
        std::set<std::string> want(names), have;
        for (auto& e : fs::directory_iterator(base)) have.insert(e.path().filename().string());
        return want == have;
    }
};

// Covers the two steps before a writer runs: placeholders are replaced in values, and the nested
// find object is turned into flat dotted keys with text values.
TEST(Placeholders, ResolveAndFlatten) {
    const Variables vars{{"SERVER_PORT", "25"}, {"OTHER_PORT", "26"}};
    struct Case { std::string in, out; };
    // A name matches whatever its case, but it must match as a whole: {{OTHER}} stays although
    // OTHER_PORT is defined. Blanks inside the braces, a third brace, an empty name or an unknown
    // one leave the text as it was rather than making it empty.
    for (const auto& c : std::vector<Case>{
             {"{{SERVER_PORT}}", "25"},
             {"{{server_port}}", "25"},
             {"{{ SERVER_PORT }}", "{{ SERVER_PORT }}"},
             {"{{OTHER}}", "{{OTHER}}"},
             {"a{{SERVER_PORT}}b{{OTHER_PORT}}c", "a25b26c"},
             {"{{{SERVER_PORT}}}", "{{{SERVER_PORT}}}"},
             {"{{}}", "{{}}"},
             {"no braces", "no braces"},
         })
        EXPECT_EQ(ResolveVariables(c.in, vars), c.out) << c.in;

    // Names of nested objects are joined with dots, so {"a":{"c":{"d":5}}} gives a.c.d = "5". The
    // empty object e yields no key at all, while a list is not descended into and becomes one
    // text.
    FlatKeys flat;
    flattenAndResolve(json::parse(R"({"a":{"b":"x","c":{"d":5}},"n":1000000,"t":true,"z":null,
                                      "p":"{{SERVER_PORT}}","q":25,"l":[1,2,3],"e":{}})"),
                      "", vars, flat);
    // The number 1000000 turns into the text "1e+06", whereas 25 stays "25". Writers receive the
    // exponent form and have to cope with it; the JSON and YAML tests below show what each of them
    // makes of it.
    EXPECT_EQ(flat, (FlatKeys{{"a.b", "x"}, {"a.c.d", "5"}, {"n", "1e+06"}, {"t", "true"}, {"z", "<nil>"},
                              {"p", "25"}, {"q", "25"}, {"l", "[1 2 3]"}}));
    // Objects inside a list print their members sorted by name, so a comes before b although the
    // input has them the other way round. Null prints as <nil> at any depth shown here.
    EXPECT_EQ(korvane::value_text(json::parse(R"([{"b":1,"a":[true,null]},2])")), "[map[a:[true <nil>] b:1] 2]");
}

// In a properties file a dot is an ordinary part of the key: query.port is looked up as one name,
// and rcon.port, which has no entry, keeps its value.
TEST_F(PatchFixture, MinecraftServerProperties) {
    const std::string in =
        "#Minecraft server properties\n"
        "#Mon Dec 14 10:00:00 UTC 2026\n"
        "enable-jmx-monitoring=false\n"
        "rcon.port=25575\n"
        "level-seed=\n"
        "motd=A Minecraft Server\n"
        "query.port = 25565\n"
        "server-port=25565\n"
        "max-players=20\n"
        "white-list=false\n";
    // Values reach the writer as text whatever their JSON type: 50 becomes "50", true becomes
    // "true", and {{SERVER_PORT}} becomes "25570" before any line is compared.
    auto out = patch("server.properties", in, "properties",
                     {{"server-port", "{{SERVER_PORT}}"}, {"query.port", "{{QUERY_PORT}}"}, {"max-players", 50},
                      {"enable-rcon", true}},
                     {{"SERVER_PORT", "25570"}, {"QUERY_PORT", "25571"}});
    // The blank before the equals sign survives and the one after it does not, so "query.port =
    // 25565" becomes "query.port =25571". The missing key goes to the end after one empty line,
    // and no line end follows it.
    EXPECT_EQ(out,
              "#Minecraft server properties\n"
              "#Mon Dec 14 10:00:00 UTC 2026\n"
              "enable-jmx-monitoring=false\n"
              "rcon.port=25575\n"
              "level-seed=\n"
              "motd=A Minecraft Server\n"
              "query.port =25571\n"
              "server-port=25570\n"
              "max-players=50\n"
              "white-list=false\n"
              "\n"
              "enable-rcon=true");
    // Guards the write-back: a temporary file used to replace the target must be gone once the
    // patch has succeeded.
    EXPECT_TRUE(onlyFiles({"server.properties"}));
}

TEST_F(PatchFixture, UnrealIniWithSections) {
    // Windows line ends: kept on every line, the changed and added ones too.
    const std::string in =
        "[/Script/ShooterGame.ShooterGameUserSettings]\r\n"
        "MasterAudioVolume=1.000000\r\n"
        "\r\n"
        "[ServerSettings]\r\n"
        "ServerAdminPassword=secret\r\n"
        "  MaxPlayers = 70 ; slots\r\n"
        "MaxPlayers=71\r\n"
        ";RCONPort=1\r\n"
        "RCONPort=27020\r\n"
        "\r\n"
        "[SessionSettings]\r\n"
        "SessionName=My ARK Server\r\n"
        "Port=7777\r\n"
        "\r\n"
        "[/Script/Engine.GameSession]\r\n"
        "MaxPlayers=70\r\n";
    // Nested objects and dotted names may be mixed, since both flatten to the same keys. A value
    // that repeats its own key, such as "MaxPlayers=100" for MaxPlayers, is not doubled into
    // MaxPlayers=MaxPlayers=100. The header /Script/Engine.GameSession contains a dot itself, yet
    // its key is found, because the file has no section named /Script/Engine.
    auto out = patch("ShooterGame/Saved/Config/LinuxServer/GameUserSettings.ini", in, "ini",
                     {{"ServerSettings", {{"MaxPlayers", "MaxPlayers=100"}, {"RCONPort", "{{RCON_PORT}}"},
                                          {"AllowFlyerCarryPvE", "True"}}},
                      {"SessionSettings.Port", "{{GAME_PORT}}"},
                      {"/Script/Engine.GameSession.MaxPlayers", 100},
                      {"Mods.ActiveMods", "1,2"},
                      {"Mods.Other", "x"}},
                     {{"GAME_PORT", "7780"}, {"RCON_PORT", "27021"}});
    // Both MaxPlayers lines of [ServerSettings] change, and the first loses its indentation and
    // its trailing comment. A missing key goes to the end of its section, here after the blank
    // line and before the next header. A missing section is created once at the end, with an empty
    // line put before it even though the text already ended with a line end; the second Mods key
    // joins the same section.
    EXPECT_EQ(out,
              "[/Script/ShooterGame.ShooterGameUserSettings]\r\n"
              "MasterAudioVolume=1.000000\r\n"
              "\r\n"
              "[ServerSettings]\r\n"
              "ServerAdminPassword=secret\r\n"
              "MaxPlayers=100\r\n"
              "MaxPlayers=100\r\n"
              ";RCONPort=1\r\n"
              "RCONPort=27021\r\n"
              "\r\n"
              "AllowFlyerCarryPvE=True\r\n"
              "[SessionSettings]\r\n"
              "SessionName=My ARK Server\r\n"
              "Port=7780\r\n"
              "\r\n"
              "[/Script/Engine.GameSession]\r\n"
              "MaxPlayers=100\r\n"
              "\r\n"
              "\r\n"
              "[Mods]\r\n"
              "ActiveMods=1,2\r\n"
              "Other=x");
}

// Runs the INI writer on plain text, without a file or the placeholder step, so a failing case
// points at the writer itself.
TEST(IniWriter, EdgeCases) {
    struct Case { const char* name; std::string in; FlatKeys keys; std::string out; };
    // A key is split at its first dot: Server.Game.Port means Game.Port in [Server] as long as
    // that header exists, even if [Server.Game] would fit too. A key without a dot belongs to the
    // unnamed part above the first header; added at the end it would fall into the last section.
    // Header names are compared exactly, so [ Server ] is not [Server] and a second section is
    // created.
    for (const auto& c : std::vector<Case>{
             {"unnamed key goes before the first header", "[S]\na=1", {{"top", "1"}}, "top=1\n[S]\na=1"},
             {"unnamed key in a file without header", "a=1", {{"b", "2"}}, "a=1\nb=2"},
             {"same key in another section stays", "[A]\nX=1\n[B]\nX=1", {{"B.X", "2"}}, "[A]\nX=1\n[B]\nX=2"},
             {"blanks inside brackets name another section", "[ Server ]\nX=1", {{"Server.X", "2"}},
              "[ Server ]\nX=1\n\n[Server]\nX=2"},
             {"comments never change", "[S]\n;X=1\n#X=1", {{"S.X", "2"}}, "[S]\n;X=1\n#X=1\nX=2"},
             {"key of a dotted name", "[Server]\nGame.Port=1", {{"Server.Game.Port", "2"}}, "[Server]\nGame.Port=2"},
             {"the section of the first dot wins over a dotted header", "[Server]\nGame.Port=1\n[Server.Game]\nPort=1",
              {{"Server.Game.Port", "2"}}, "[Server]\nGame.Port=2\n[Server.Game]\nPort=1"},
         }) {
        auto r = parseIniFile(c.in, c.keys, "f");
        // The assertion must come before the result is dereferenced, since a failed result holds
        // no text. It also ends the test, so the cases after a refused one are not run.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.out) << c.name;
    }
}

TEST(LineWriters, PropertiesAndText) {
    // A function pointer carries no default arguments, so the fourth argument has to be passed in
    // the loop, although other tests call the properties writer with three.
    struct Case { const char* name; Result<std::string> (*writer)(std::string_view, const FlatKeys&, const std::string&,
                                                                  std::size_t);
                  std::string in; FlatKeys keys; std::string out; };
    // In a properties file both # and ! start a comment; in a text file # and // do. For the text
    // writer the value is the whole new line, not just the part after the key. The key must be the
    // complete first word, in any case: MAXPLAYERS=5 matches maxplayers, maxplayers2 does not, and
    // a blank, an equals sign, a quote or a line end may follow it.
    for (const auto& c : std::vector<Case>{
             {"colon kept", parsePropertiesFile, "port: 1", {{"port", "2"}}, "port:2"},
             {"blank before = kept", parsePropertiesFile, "port = 1", {{"port", "2"}}, "port =2"},
             {"comments stay", parsePropertiesFile, "#port=1\n!port=1\nport=1", {{"port", "2"}},
              "#port=1\n!port=1\nport=2"},
             {"every line of a repeated key", parsePropertiesFile, "port=1\nport=3", {{"port", "2"}}, "port=2\nport=2"},
             {"text: every matching line replaced", parseTextFile,
              "// maxplayers 1\n# maxplayers 1\nmaxplayers2 5\nMAXPLAYERS=5\nmaxplayers 6",
              {{"maxplayers", "maxplayers 10"}},
              "// maxplayers 1\n# maxplayers 1\nmaxplayers2 5\nmaxplayers 10\nmaxplayers 10"},
             {"text: quote and bare name match", parseTextFile, "maxplayers\"5\"", {{"maxplayers", "maxplayers 10"}},
              "maxplayers 10"},
             {"text: missing key after one empty line", parseTextFile, "hostname x\n", {{"rcon_password", "rcon_password y"}},
              "hostname x\n\nrcon_password y"},
             {"text: added after a non-empty last line", parseTextFile, "hostname x", {{"sv_lan", "sv_lan 0"}},
              "hostname x\n\nsv_lan 0"},
             {"a line break in a property value is escaped", parsePropertiesFile, "a=1", {{"a", "2\rb=3"}},
              "a=2\\rb=3"},
         }) {
        auto r = c.writer(c.in, c.keys, "f", SIZE_MAX);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.out) << c.name;
    }
    // A line break a line cannot carry: the file is refused, no line added.
    EXPECT_FALSE(parseIniFile("[S]\nX=1", {{"S.X", "2\n[Evil]"}}, "f"));
    // The key exists here and would match, so the refusal comes from the value alone: written as
    // it is, it would turn one setting into two lines.
    EXPECT_FALSE(parseTextFile("hostname x", {{"hostname", "hostname y\nrcon_password evil"}}, "f"));
}

TEST_F(PatchFixture, JsonSettingsKeepLongIds) {
    // The ids are larger than 2^53, so a double cannot hold them all: 76561198012345678 would come
    // back as 76561198012345680. bigId does not even fit 64 bits, and 1.50 would lose its zero.
    // Numbers that no key touches must therefore keep their original digits on the way through the
    // writer.
    const std::string in = R"({
  "serverName": "My Server",
  "ownerId": 76561198012345678,
  "admins": [76561198000000001, 76561198000000002],
  "bigId": 123456789012345678901234567890,
  "tickRate": 30.0,
  "difficulty": 1.50,
  "players": [{"name": "a"}, {"name": "b"}],
  "mods": [],
  "extra": {}
})";
    // rate arrives as the text "1e+06" and has to be written as 1000000 again. The star stands for
    // each element of the list, so both players are renamed. NaN and infinity have no number form
    // in JSON and are written as strings.
    auto out = patch("settings.json", in, "json",
                     {{"serverName", "New <Server> & Co"}, {"maxPlayers", 64}, {"rate", 1000000},
                      {"players", {{"*", {{"name", "x"}}}}}, {"bad", "NaN"}, {"inf", "-Infinity"}});
    EXPECT_EQ(out, R"({
    "admins": [
        76561198000000001,
        76561198000000002
    ],
    "bad": "NaN",
    "bigId": 123456789012345678901234567890,
    "difficulty": 1.50,
    "extra": {},
    "inf": "-Infinity",
    "maxPlayers": 64,
    "mods": [],
    "ownerId": 76561198012345678,
    "players": [
        {
            "name": "x"
        },
        {
            "name": "x"
        }
    ],
    "rate": 1000000,
    "serverName": "New \u003cServer\u003e \u0026 Co",
    "tickRate": 30.0
}
)");
}

// Checks how a flat key finds its place in the tree and how its text becomes a typed JSON value.
// Layout changes even without keys, as the last case shows with an empty key list.
TEST(JsonWriter, SetPaths) {
    struct Case { const char* name; std::string in; FlatKeys keys; std::string out; };
    // Text that reads as a number is written as one in its plain form: "+5" gives 5 and "1e-07"
    // gives 1e-7, but "007" stays a string. Hexadecimal needs a binary exponent, so 0x1p4 is 1
    // times 2 to the 4th, 16, while 0x10 stays text. 1e999 is beyond a double and stays text too.
    // A star under a missing name leaves an empty object there and sets nothing below it.
    for (const auto& c : std::vector<Case>{
             {"nested member", R"({"a":{"b":1,"c":true}})", {{"a.b", "5"}},
              "{\n    \"a\": {\n        \"b\": 5,\n        \"c\": true\n    }\n}\n"},
             {"typed values", "{}", {{"a", "007"}, {"b", "null"}, {"c", "abc"}, {"d", "+5"}, {"e", "0.5"}, {"f", "1e-07"}},
              "{\n    \"a\": \"007\",\n    \"b\": null,\n    \"c\": \"abc\",\n    \"d\": 5,\n    \"e\": 0.5,\n    \"f\": 1e-7\n}\n"},
             {"hexadecimal only with a binary exponent", "{}", {{"a", "0x10"}, {"b", "0x1p4"}, {"c", "nan(1)"}, {"d", "1e999"}},
              "{\n    \"a\": \"0x10\",\n    \"b\": 16,\n    \"c\": \"nan(1)\",\n    \"d\": \"1e999\"\n}\n"},
             {"star on a missing list adds an object", R"({"x":1})", {{"players.*.name", "n"}},
              "{\n    \"players\": {},\n    \"x\": 1\n}\n"},
             {"the last part replaces what it names", R"({"a":{"b":[1]}})", {{"a.b", "x"}},
              "{\n    \"a\": {\n        \"b\": \"x\"\n    }\n}\n"},
             {"separators escaped", R"({"s":"a\u2028b"})", {}, "{\n    \"s\": \"a\\u2028b\"\n}\n"},
         }) {
        auto r = parseJsonFile(c.in, c.keys, "f");
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.out) << c.name;
    }
    // A value in the way, whatever it is, refuses the file with the key named.
    for (const auto& [in, key] : std::vector<std::pair<std::string, std::string>>{
             {"[1,2]", "x"}, {"5", "x"}, {R"({"a":"t"})", "a.b"}, {R"({"a":{"l":[1]}})", "a.l.x"},
             {R"({"a":{"n":null}})", "a.n.x.y"}, {R"({"p":[{"n":1},5]})", "p.*.n"}}) {
        // Only the last part of a key may replace what it finds; a value met on the way is never
        // turned into an object. One bad element is enough to refuse the file: with p.*.n the
        // first element could take the value, but the number 5 beside it cannot.
        auto r = parseJsonFile(in, {{key, "1"}}, "f");
        ASSERT_FALSE(r) << in;
        EXPECT_NE(r.error().text().find("Schlüssel \"" + key + "\" nicht gesetzt"), std::string::npos) << r.error().text();
    }
    // An empty text is a parse error for JSON. The YAML writer differs: it accepts an empty file
    // and fills it with the keys.
    for (const char* bad : {"", "{", "{\"a\":}"}) {
        auto r = parseJsonFile(bad, {{"a", "1"}}, "f");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("json parsen fehlgeschlagen: ")) << r.error().text();
    }
}

// Follows the same refusals through the whole run on real files, where the reason must name the
// key and the files must stay byte for byte as they were.
TEST_F(PatchFixture, KeysThatCannotBeSetRefuseTheirFileWithTheKeyNamed) {
    tmp.write("srv/list.json", "[1]");
    tmp.write("srv/obj.json", R"({"a":"t"})");
    tmp.write("srv/list.yml", "worlds:\n  - world\n");
    // This call hands the failures back as a list with file and reason, so the test can check the
    // reasons directly instead of searching the log.
    const auto failed = PatchConfigFiles(
        korvane::Context::background(),
        json{{"list.json", {{"parser", "json"}, {"find", {{"x", 1}}}}},
             {"obj.json", {{"parser", "json"}, {"find", {{"a", {{"b", 1}}}, {"c", 2}}}}},
             {"list.yml", {{"parser", "yaml"}, {"find", {{"worlds.0", "lobby"}}}}}},
        base.string(), {});
    ASSERT_EQ(failed.size(), 3u) << logs.text();
    // The reasons are looked up by file name, so the order of the failures does not matter. An
    // unexpected name makes at() throw, which fails the test as well.
    const std::map<std::string, std::string> want = {
        {"list.json", "Schlüssel \"x\" nicht gesetzt: der oberste Wert ist kein Objekt (array)"},
        {"obj.json", "Schlüssel \"a.b\" nicht gesetzt: \"a\" ist kein Objekt (string)"},
        {"list.yml", "Schlüssel \"worlds.0\" nicht gesetzt: der Weg führt bei \"worlds\" in eine Liste"}};
    for (const auto& f : failed) EXPECT_NE(f.reason.find(want.at(f.file)), std::string::npos) << f.reason;
    EXPECT_EQ(slurp(base / "list.json"), "[1]");
    // The key c could have been set without trouble. The file is still untouched because a.b
    // cannot be: a file is patched with all its settable keys or not written at all.
    EXPECT_EQ(slurp(base / "obj.json"), R"({"a":"t"})");
    EXPECT_EQ(slurp(base / "list.yml"), "worlds:\n  - world\n");
}

// What a game writes into its own files never overflows the stack or the
// memory of the daemon: too deep a file is the file's parse error, too long
// a key is left out, too large a file is never read.
TEST_F(PatchFixture, NestingKeyPartsAndSizeAreBounded) {
    // The test works on both sides of this bound: files nested far beyond it must be refused,
    // files nested exactly this deep must still be patched.
    const std::size_t bound = korvane::kMaxGameDataDepth;
    // brackets(2) gives [[]], a list nested n levels deep with nothing in it.
    auto brackets = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // dotted(3) gives k.k.k, so a key of n parts is 2n - 1 characters long.
    auto dotted = [](std::size_t parts) {
        std::string k = "k";
        for (std::size_t i = 1; i < parts; ++i) k += ".k";
        return k;
    };
    // At 300000 levels, code that calls itself once per level would be at risk of using up the
    // stack, both while parsing and while freeing the tree.
    const std::string deepJson = "{\"a\":" + brackets(300000) + "}";
    const std::string deepYaml = "a: " + brackets(300000) + "\n";
    // The surrounding object is a level too, so bound - 1 lists inside it make exactly bound
    // levels. One more bracket would move this file to the refused side.
    const std::string edgeJson = "{\"a\":" + brackets(bound - 1) + "}";
    tmp.write("srv/deep.json", deepJson);
    tmp.write("srv/deep.yml", deepYaml);
    tmp.write("srv/edge.json", edgeJson);
    tmp.write("srv/edge.yml", "a: " + brackets(bound - 1) + "\n");
    tmp.write("srv/keys.json", "{}");
    tmp.write("srv/keys.yml", "b: 1\n");
    {
        korvane::UniqueFd fd(::open((base / "big.properties").c_str(), O_CREAT | O_WRONLY, 0644));
        // ftruncate sets the size without writing data, so the file is sparse and costs almost no
        // disk space. One byte over the raw limit is 20971521, the number the log line below must
        // show.
        ASSERT_EQ(::ftruncate(fd.get(), kMaxConfigFileRawBytes + 1), 0);
        // Read, but past the bound once counted: zero bytes are no indentation.
        korvane::UniqueFd counted(::open((base / "counted.properties").c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_EQ(::ftruncate(counted.get(), kMaxConfigFileBytes + 1), 0);
    }
    // Three keys for one file: the first is far beyond the permitted number of parts, the second
    // has exactly that number, the third is ordinary. The first must drop out without taking the
    // other two or the file with it.
    const json longKeys = {{dotted(400000), 1}, {dotted(kMaxKeyParts), 2}, {"b", 3}};
    ParseConfigFiles(korvane::Context::background(), json{{"deep.json", {{"parser", "json"}, {"find", {{"a", 1}}}}},
                          {"deep.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}},
                          {"edge.json", {{"parser", "json"}, {"find", {{"b", 1}}}}},
                          {"edge.yml", {{"parser", "yaml"}, {"find", {{"b", 1}}}}},
                          {"keys.json", {{"parser", "json"}, {"find", longKeys}}},
                          {"keys.yml", {{"parser", "yaml"}, {"find", longKeys}}},
                          {"big.properties", {{"parser", "properties"}, {"find", {{"a", 1}}}}},
                          {"counted.properties", {{"parser", "properties"}, {"find", {{"a", 1}}}}}},
                     base.string(), {});
    const auto text = logs.text();
    EXPECT_NE(text.find("Fehler bei deep.json: json parsen fehlgeschlagen: zu tief verschachtelt (mehr als 256 Ebenen)"),
              std::string::npos);
    EXPECT_NE(text.find("Fehler bei deep.yml: yaml parsen fehlgeschlagen: yaml: zu tief verschachtelt (mehr als 256 "
                        "Ebenen)"),
              std::string::npos);
    EXPECT_NE(text.find("Fehler bei big.properties: datei lesen fehlgeschlagen: " + (base / "big.properties").string() +
                        " ist größer als 20 MiB (20971521 Bytes)"),
              std::string::npos);
    EXPECT_NE(text.find("Fehler bei counted.properties: datei lesen fehlgeschlagen: " +
                        (base / "counted.properties").string() +
                        " ist größer als 10 MiB (10485761 Bytes ohne Einrückung)"),
              std::string::npos);
    // The line shows the key's first 80 bytes.
    const std::string shown = "\"" + dotted(41).substr(0, 80) + "\"…";
    // Both writers report the dropped key with its true number of parts, though they quote just
    // its beginning.
    for (const char* f : {"keys.json", "keys.yml"})
        EXPECT_NE(text.find("Key " + shown + " in " + (base / f).string() + " übersprungen: mehr als 64 Teile (400000)"),
                  std::string::npos)
            << f << "\n" << text.substr(0, 4000);
    std::size_t longest = 0;
    // Walks the log line by line. For a last line without a line end, find returns npos, min cuts
    // that to the text's size, and the next start lies past the end and stops the loop.
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        longest = std::max(longest, end - at);
    }
    // The skipped key is 799999 characters long, so one line quoting it in full would go far over
    // this limit, while the shortened key, the path and the message fit.
    EXPECT_LT(longest, 400u) << "a log line quotes the whole key";

    EXPECT_EQ(slurp(base / "deep.json"), deepJson);
    EXPECT_EQ(slurp(base / "deep.yml"), deepYaml);
    struct stat st{};
    ASSERT_EQ(::stat((base / "big.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kMaxConfigFileRawBytes + 1);
    // st_blocks counts units of 512 bytes, so 64 of them are 32 KiB. Size alone would not show a
    // rewrite, since a copy written out in full has the same length but occupies about 20 MiB.
    EXPECT_LT(st.st_blocks, 64) << "the sparse file was written back";
    ASSERT_EQ(::stat((base / "counted.properties").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks, 64) << "the sparse file was written back";
    // At the bound, files and keys are patched.
    EXPECT_NE(slurp(base / "edge.json").find("\"b\": 1"), std::string::npos);
    // The new key b sits at the top level beside the deep list, so it adds no level and the file
    // stays at the bound.
    EXPECT_NE(slurp(base / "edge.yml").find("b: 1"), std::string::npos);
    auto tree = json::parse(slurp(base / "keys.json"));
    EXPECT_EQ(tree["b"], 3);
    std::string pointer;
    // Builds /k/k/k and so on with one step per permitted part, the path the longest accepted key
    // must have created.
    for (std::size_t i = 0; i < kMaxKeyParts; ++i) pointer += "/k";
    // A path that is not there gives the default 0 instead of an exception, so a missing key shows
    // as an ordinary failed comparison.
    EXPECT_EQ(tree.value(json::json_pointer(pointer), 0), 2);
    // flatten lists the leaves of the tree. Exactly two, b and the end of the long path, prove
    // that the dropped key left no partly built branch behind.
    EXPECT_EQ(tree.flatten().size(), 2u);
    const auto yaml = slurp(base / "keys.yml");
    EXPECT_TRUE(yaml.starts_with("b: 3\nk:\n    k:\n")) << yaml.substr(0, 200);
    // Each level is indented by four blanks and the first k has none, so the last one stands
    // behind 4 times one less than the number of parts.
    EXPECT_NE(yaml.find(std::string(4 * (kMaxKeyParts - 1), ' ') + "k: 2\n"), std::string::npos);
    EXPECT_TRUE(onlyFiles({"deep.json", "deep.yml", "edge.json", "edge.yml", "keys.json", "keys.yml", "big.properties",
                           "counted.properties"}));
}

// The input mixes comments, both quote styles, a block text, lists and a one-line mapping, so that
// a patch which rebuilt the file from bare values would show up at once.
TEST_F(PatchFixture, YamlPluginConfigKeepsComments) {
    const std::string in =
        "# Essentials configuration\n"
        "#   read the wiki first\n"
        "\n"
        "# The nickname prefix\n"
        "nickname-prefix: '~'\n"
        "\n"
        "max-nick-length: 15\n"
        "teleport-cooldown: 0   # seconds\n"
        "# Per-group homes\n"
        "sethome-multiple:\n"
        "  default: 3\n"
        "  vip: 5\n"
        "chat:\n"
        "  radius: 0\n"
        "  format: '<{DISPLAYNAME}> {MESSAGE}'\n"
        "  group-formats:\n"
        "    Admins: \"&c[Admin] {DISPLAYNAME}\"\n"
        "motd: |\n"
        "  Welcome, {PLAYER}!\n"
        "  Type /help for help.\n"
        "disabled-commands:\n"
        "  - nick\n"
        "  - god\n"
        "spawn: {x: 0, y: 64}\n"
        "# end of file\n";
    // chat is given as a nested object, while spawn.y and sethome-multiple.vip are dotted; all of
    // them reach the writer as flat keys. color, new and flag are not in the file and have to be
    // created.
    auto out = patch("plugins/Essentials/config.yml", in, "yaml",
                     {{"max-nick-length", 20}, {"nickname-prefix", "!"}, {"chat", {{"radius", 100}, {"color", "True"}}},
                      {"sethome-multiple.vip", "ten"}, {"teleport-cooldown", "1.5"}, {"spawn.y", 70},
                      {"new", {{"flag", true}}}});
    // Comments stay, including the one behind a changed value, and a replaced text keeps its
    // quotes, so '~' becomes '!' in single quotes. Indentation becomes four blanks per level, for
    // lists and the block text as well. color is added as the last member of chat, and new goes in
    // front of the closing comment. True is quoted because a YAML 1.1 reader would take it for a
    // boolean.
    EXPECT_EQ(out,
              "# Essentials configuration\n"
              "#   read the wiki first\n"
              "\n"
              "# The nickname prefix\n"
              "nickname-prefix: '!'\n"
              "\n"
              "max-nick-length: 20\n"
              "teleport-cooldown: 1.5   # seconds\n"
              "# Per-group homes\n"
              "sethome-multiple:\n"
              "    default: 3\n"
              "    vip: ten\n"
              "chat:\n"
              "    radius: 100\n"
              "    format: '<{DISPLAYNAME}> {MESSAGE}'\n"
              "    group-formats:\n"
              "        Admins: \"&c[Admin] {DISPLAYNAME}\"\n"
              "    color: \"True\"\n"
              "motd: |\n"
              "    Welcome, {PLAYER}!\n"
              "    Type /help for help.\n"
              "disabled-commands:\n"
              "    - nick\n"
              "    - god\n"
              "spawn: {x: 0, y: 70}\n"
              "new:\n"
              "    flag: true\n"
              "# end of file\n");
}

TEST(YamlWriter, TagsIndentAndEmptyFiles) {
    struct Case { const char* name; std::string in; FlatKeys keys; std::string out; };
    // What stands in the file helps decide the form: "007" over the number 2 becomes 7, but as a
    // new key it is the quoted text "007". The text "null" is quoted here, unlike in JSON. 1e+06
    // is written as 1.0e+06, since YAML 1.1 wants a dot in a float. Setting boss.hp gives boss a
    // member of its own and leaves the shared base mapping alone.
    for (const auto& c : std::vector<Case>{
             {"two blanks become four", "a:\n  b:\n    c: 1\n", {}, "a:\n    b:\n        c: 1\n"},
             {"True is quoted, true is not", "a: x\n", {{"a", "True"}, {"b", "true"}}, "a: \"True\"\nb: true\n"},
             {"empty text and null are quoted", "a: x\n", {{"a", ""}, {"b", "null"}}, "a: \"\"\nb: \"null\"\n"},
             // A float tag on them would make YAML 1.1 readers fail: they stay the texts they are.
             {"float words YAML does not read as numbers are texts", "a: 1\n", {{"a", "inf"}, {"b", "NaN"}, {"c", "0x1p-2"}},
              "a: inf\nb: NaN\nc: \"0x1p-2\"\n"},
             {"texts that are no 64-bit float", "a: 1\n", {{"a", "0x10"}, {"b", "1e999"}, {"c", "-nan"}},
              "a: \"0x10\"\nb: \"1e999\"\nc: \"-nan\"\n"},
             {"a number in the form YAML 1.1 reads as one, a leading zero only in a number", "a: 1\nd: 2\n",
              {{"a", "1e+06"}, {"b", "007"}, {"c", "+5"}, {"d", "007"}}, "a: 1.0e+06\nd: 7\nb: \"007\"\nc: 5\n"},
             {"empty file", "", {{"a.b", "x"}}, "a:\n    b: x\n"},
             {"quoted stays quoted", "port: \"25\"\n", {{"port", "26"}}, "port: \"26\"\n"},
             {"missing key under a mapping", "server:\n  name: x\nother: 1\n", {{"server.port", "5"}},
              "server:\n    name: x\n    port: 5\nother: 1\n"},
             {"text that needs quotes", "a: x\n", {{"a", "b: c"}}, "a: \"b: c\"\n"},
             {"sequence of mappings", "l:\n- a: 1\n  b: 2\n", {{"x", "1"}}, "l:\n    - a: 1\n      b: 2\nx: 1\n"},
             {"anchors and aliases kept", "base: &b\n  hp: 1\nboss:\n  <<: *b\n", {{"boss.hp", "2"}},
              "base: &b\n    hp: 1\nboss:\n    <<: *b\n    hp: 2\n"},
         }) {
        auto r = parseYamlFile(c.in, c.keys, "f");
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.out) << c.name;
    }
    // A merged mapping's key would change where it is merged as well.
    EXPECT_FALSE(parseYamlFile("base: &b\n  hp: 1\nboss:\n  <<: *b\n", {{"base.hp", "2"}}, "f"));
    // A key whose way runs into a list or a plain value cannot reach the
    // game: its file is refused, the key named.
    struct Blocked {
        const char* parser;
        const char* in;
        const char* key;
    };
    // A part such as 0 does not work as a list index in either format; JSON lists are reached
    // through the star. A name that exists without a value, like s, blocks the way as well,
    // although a name that is missing altogether would be created.
    for (const auto& b : {Blocked{"yaml", "worlds:\n  - world\n", "worlds.0"}, Blocked{"yaml", "motd: hello\n", "motd.text"},
                          Blocked{"yaml", "a: text\n", "a.b"}, Blocked{"yaml", "s:\n", "s.port"},
                          Blocked{"json", "{\"Roles\":[{\"Code\":1}]}", "Roles.0.Code"},
                          Blocked{"json", "{\"motd\":\"hello\"}", "motd.text"}}) {
        const FlatKeys keys{{b.key, "2"}};
        auto r = std::string(b.parser) == "yaml" ? parseYamlFile(b.in, keys, "f") : parseJsonFile(b.in, keys, "f");
        // The message dereferences r, which is valid because GoogleTest evaluates it only when the
        // assertion fails, and then r does hold a text.
        ASSERT_FALSE(r) << b.in << " -> " << *r;
        EXPECT_NE(r.error().text().find(std::string("\"") + b.key + "\""), std::string::npos) << r.error().text();
    }
    // The third text is valid YAML, but it holds two documents, and the writer accepts one per
    // file. An alias without its anchor counts as a parse error too.
    for (const char* bad : {"a: [1, 2\n", "a: b: c\n", "---\na: 1\n---\nb: 2\n", "a: *undefined\n"}) {
        auto r = parseYamlFile(bad, {{"a", "1"}}, "f");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("yaml parsen fehlgeschlagen: ")) << r.error().text();
    }
}

// The XML writer changes just the value attributes of property elements in place: tabs, comments,
// quote style and Windows line ends must come through unchanged.
TEST_F(PatchFixture, XmlPropertyList) {
    const std::string in =
        "<?xml version=\"1.0\"?>\r\n"
        "<ServerSettings>\r\n"
        "\t<property name=\"ServerName\"\t\t\tvalue=\"My Game Host\"/>\r\n"
        "\t<property name=\"ServerPort\"\t\t\tvalue=\"26900\"/>\t\t<!-- Port to listen on -->\r\n"
        "\t<property name='ServerMaxPlayerCount'\tvalue='8'/>\r\n"
        "\t<property name=\"ServerPort\"\t\t\tvalue=\"1\"/>\r\n"
        "</ServerSettings>\r\n";
    // A key may carry the root element's name in front or be the bare property name. A value that
    // is itself a whole property element supplies only its value attribute, here 12. Nope has no
    // matching element and is not added, whereas the line-based writers would append it.
    auto out = patch("serverconfig.xml", in, "xml",
                     {{"ServerSettings.ServerPort", "{{GAME_PORT}}"},
                      {"ServerMaxPlayerCount", "<property name=\"ServerMaxPlayerCount\" value='12'/>"},
                      {"ServerName", "A & B <\"x\">"},
                      {"Nope", "1"}},
                     {{"GAME_PORT", "26910"}});
    // Both ServerPort elements get the new port, as repeated keys do in the other formats. The
    // value for ServerName contains quotes and angle brackets and must be escaped, otherwise it
    // would end the attribute early.
    EXPECT_EQ(out,
              "<?xml version=\"1.0\"?>\r\n"
              "<ServerSettings>\r\n"
              "\t<property name=\"ServerName\"\t\t\tvalue=\"A &amp; B &lt;&#34;x&#34;&gt;\"/>\r\n"
              "\t<property name=\"ServerPort\"\t\t\tvalue=\"26910\"/>\t\t<!-- Port to listen on -->\r\n"
              "\t<property name='ServerMaxPlayerCount'\tvalue='12'/>\r\n"
              "\t<property name=\"ServerPort\"\t\t\tvalue=\"26910\"/>\r\n"
              "</ServerSettings>\r\n");
    // A tab or line end inside an attribute is read back as a blank, so both are written as
    // character references. The bytes 01 and FF cannot appear in a document and each becomes the
    // replacement character, EF BF BD in UTF-8.
    EXPECT_EQ(xmlEscapeValue("a\tb\n\x01\xff"), "a&#x9;b&#xA;\xEF\xBF\xBD\xEF\xBF\xBD");
    // A byte above F4 starts no sequence: each byte is replaced on its own.
    EXPECT_EQ(xmlEscapeValue("\xf5\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Ten entries in one run, nearly all skipped or refused for different reasons. They share a single
// run on purpose, because a bad entry must not keep the good one from being patched.
TEST_F(PatchFixture, EntriesThatAreSkippedOrFail) {
    tmp.write("srv/keep.cfg", "a 1\n");
    tmp.write("srv/bad.json", "{broken");
    tmp.write("srv/upper.json", "{}");
    tmp.write("outside.cfg", "secret 1\n");
    // The link lies inside the server folder and its target outside. Looking at the path's text
    // would accept it, so the location has to be judged after links are resolved.
    fs::create_symlink(tmp / "outside.cfg", base / "link.cfg");
    // A folder with a file's name passes the check for existence and fails later, when its content
    // is read.
    fs::create_directories(base / "folder.cfg");
    // File names may hold placeholders too: {{DIR}}.cfg becomes keep.cfg. Several entries name no
    // parser, and one gives the number 5 instead of a text.
    ParseConfigFiles(korvane::Context::background(), json{{"notobject", "x"},
                          {"nofind", {{"parser", "text"}, {"find", json::object()}}},
                          {"missing.cfg", {{"find", {{"a", "a 2"}}}}},
                          {"../outside.cfg", {{"find", {{"secret", "secret 2"}}}}},
                          {"link.cfg", {{"find", {{"secret", "secret 2"}}}}},
                          {"bad.json", {{"parser", "json"}, {"find", {{"a", 1}}}}},
                          {"upper.json", {{"parser", "JSON"}, {"find", {{"a", 1}}}}},
                          {"folder.cfg", {{"find", {{"a", "a 2"}}}}},
                          {"{{DIR}}.cfg/", {{"parser", "XML"}, {"find", {{"a", "a 2"}}}}},
                          {"{{DIR}}.cfg", {{"parser", 5}, {"find", {{"a", "a 2"}}}}}},
                     base.string(), {{"DIR", "keep"}});
    const auto text = logs.text();
    // The count covers the entries as given, including those that are skipped or fail afterwards.
    EXPECT_NE(text.find("Verarbeite 10 Config-Dateien"), std::string::npos);
    EXPECT_NE(text.find("Ungültiger Eintrag für notobject, überspringe"), std::string::npos);
    EXPECT_NE(text.find("Keine find-Keys für nofind, überspringe"), std::string::npos);
    EXPECT_NE(text.find("Datei existiert nicht, überspringe: " + (base / "missing.cfg").string()), std::string::npos);
    EXPECT_NE(text.find("Fehler bei ../outside.cfg: pfad liegt außerhalb des Server-Ordners"), std::string::npos);
    EXPECT_NE(text.find("Fehler bei link.cfg: pfad liegt außerhalb des Server-Ordners"), std::string::npos);
    EXPECT_NE(text.find("Fehler bei bad.json: json parsen fehlgeschlagen"), std::string::npos);
    // Writer names are matched exactly: json is known, JSON is not.
    EXPECT_NE(text.find("Fehler bei upper.json: unbekannter Schreiber \"JSON\" — bekannt sind"), std::string::npos);
    // Without a usable text as parser, here the number 5, the entry falls back to the writer named
    // file. This line shows the resolved file name, while the failure lines show the name as the
    // entry spells it.
    EXPECT_NE(text.find("Patche keep.cfg (parser=file, 1 keys)"), std::string::npos);
    // A file that exists but cannot be read is announced, then fails in the
    // writer's read; an unknown writer fails before anything is read.
    EXPECT_NE(text.find("Patche folder.cfg (parser=file, 1 keys)"), std::string::npos);
    EXPECT_NE(text.find("Fehler bei folder.cfg: datei lesen fehlgeschlagen"), std::string::npos);
    EXPECT_NE(text.find("Fehler bei {{DIR}}.cfg/: unbekannter Schreiber \"XML\""), std::string::npos);
    EXPECT_EQ(slurp(tmp / "outside.cfg"), "secret 1\n");
    EXPECT_EQ(slurp(base / "bad.json"), "{broken");
    EXPECT_EQ(slurp(base / "upper.json"), "{}");
    // The single entry that can be carried out is applied, although so many others in the same run
    // fail.
    EXPECT_EQ(slurp(base / "keep.cfg"), "a 2\n");
    EXPECT_FALSE(fs::exists(base / "missing.cfg"));
    // A refused link must still be a link afterwards, neither followed nor replaced by an ordinary
    // file.
    EXPECT_TRUE(fs::is_symlink(base / "link.cfg"));
    EXPECT_TRUE(onlyFiles({"keep.cfg", "bad.json", "upper.json", "link.cfg", "folder.cfg"}));

    // The capture keeps collecting, so it is emptied first. An empty object and null then leave no
    // trace at all, not even the line with the count.
    logs.clear();
    ParseConfigFiles(korvane::Context::background(), json::object(), base.string(), {});
    ParseConfigFiles(korvane::Context::background(), nullptr, base.string(), {});
    EXPECT_EQ(logs.text(), "");
}

// Replacing a file through a new one gives it the mode and owner of the process unless they are
// carried over, and the game may then be unable to read or write its own settings.
TEST_F(PatchFixture, SafeReplacementKeepsModeAndOwnerAndNeverFollowsPlantedLinks) {
    tmp.write("srv/cfg/game.ini", "[S]\nA=1\n");
    const auto file = base / "cfg/game.ini";
    // The mode is set explicitly, since the one given at creation depends on the umask of the test
    // run.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Giving a file to another user needs root, so ownership is prepared and checked in that case
    // alone; the mode is checked either way.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
    }
    // A link planted at the old fixed temporary name must not be written through.
    tmp.write("victim", "untouched");
    fs::create_symlink(tmp / "victim", base / "cfg/game.ini.tmp");
    ParseConfigFiles(korvane::Context::background(), json{{"cfg/game.ini", {{"parser", "ini"}, {"find", {{"S.A", 2}}}}}}, base.string(), {});
    EXPECT_EQ(slurp(file), "[S]\nA=2\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode holds the file type as well; the mask keeps the permission and special bits, leaving
    // 0640 to compare.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(slurp(tmp / "victim"), "untouched");

    // A link inside the folder to another file inside is patched at its target.
    tmp.write("srv/real.properties", "a=1");
    // The target is relative and is resolved from the folder that holds the link, so it names
    // srv/real.properties.
    fs::create_symlink("real.properties", base / "alias.properties");
    ParseConfigFiles(korvane::Context::background(), json{{"alias.properties", {{"parser", "properties"}, {"find", {{"a", 2}}}}}}, base.string(), {});
    EXPECT_EQ(slurp(base / "real.properties"), "a=2");
    // Renaming a new file over the path as given would have replaced the link and left the real
    // file unpatched. The rename therefore has to aim at the resolved target.
    EXPECT_TRUE(fs::is_symlink(base / "alias.properties"));
}

// Another writer changes the file between the patch's read and its
// write-back: the file manager (which replaces the file by a rename), the
// start's patch step, the game writing in place, a removal, a link swapped
// in. The write-back is left out and the file found, read and patched again,
// so neither write is lost; a file changed on every read is reported as not
// patched and keeps the other writer's last content.
TEST_F(PatchFixture, FileChangedBetweenReadAndWriteBackIsPatchedAgain) {
    // The cases below share this one path, and the loop sets it up afresh before each of them.
    const fs::path file = base / "server.properties";
    const std::string initial = "motd=old\nmax-players=20\n";
    tmp.write("victim", "untouched");
    // An ASSERT inside a lambda leaves just the lambda, not the test, and requires that it return
    // nothing.
    const auto fileManagerWrite = [&](const std::string& content) {
        ASSERT_TRUE(korvane::write_file_atomic(file, content));
    };
    struct Case {
        const char* name;
        int changes;  // the other writer acts after each of the first `changes` reads
        std::function<void(int read)> other;
        int reads;
        std::string want;   // the file's content afterwards
        std::string error;  // part of the failure's text; empty: patched
    };
    // With one change, the first read is thrown away and the second sees the other writer's
    // content: motd=new stays and 20 becomes 50. A removed file counts as done after one read,
    // without an error and without being created again. In the last case each read n is followed
    // by a write of motd=wn, so the last of these remains.
    const std::vector<Case> cases = {
        {"the file manager writes it", 1, [&](int) { fileManagerWrite("motd=new\nmax-players=20\n"); }, 2,
         "motd=new\nmax-players=50\n", ""},
        {"the start's patch step patches it",
         1,
         [&](int) {
             // A complete patch run on the same file while the outer one is between read and
             // write. It uses the regular writer, not the counting one, so it neither calls itself
             // again nor adds to reads.
             ParseConfigFiles(korvane::Context::background(), json{{"server.properties", {{"parser", "properties"}, {"find", {{"motd", "start"}}}}}},
                              base.string(), {});
         },
         2, "motd=start\nmax-players=50\n", ""},
        {"the game appends to it in place",
         1,
         [&](int) {
             // The append keeps the same file and merely makes it longer, so a check that looked
             // for a replaced file alone would miss it.
             korvane::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND));
             ASSERT_TRUE(fd);
             ASSERT_TRUE(korvane::write_fd(fd.get(), "level-seed=1\n", "append"));
         },
         2, "motd=old\nmax-players=50\nlevel-seed=1\n", ""},
        {"rewritten in place, same size, modification time a nanosecond on",
         1,
         [&](int) {
             // The hardest change to notice: eight bytes are overwritten by eight others in the
             // same file, so neither size nor identity differs and only the file's times can tell.
             struct stat st{};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             korvane::UniqueFd fd(::open(file.c_str(), O_WRONLY));
             ASSERT_TRUE(fd);
             ASSERT_EQ(::pwrite(fd.get(), "motd=OLD", 8, 0), 8);
             // UTIME_OMIT leaves the access time alone, and the modification time moves on by one
             // nanosecond. A count of 999999999 would reach 1000000000, which is not valid, so it
             // carries over to the next second. Comparing whole seconds would miss this change.
             timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
             if (++times[1].tv_nsec == 1000000000) times[1] = {times[1].tv_sec + 1, 0};
             ASSERT_EQ(::futimens(fd.get(), times), 0);
         },
         2, "motd=OLD\nmax-players=50\n", ""},
        {"removed", 1, [&](int) { fs::remove(file); }, 1, "<missing>", ""},
        {"replaced by a link that leads out",
         1,
         [&](int) {
             // The link is made under another name and then renamed over the file, because a link
             // cannot be created where a name already exists. The rename also leaves no extra
             // entry in the folder. Afterwards slurp follows the link, which is why the wanted
             // content is that of victim.
             fs::create_symlink(tmp / "victim", base / "link");
             fs::rename(base / "link", file);
         },
         1, "untouched", "pfad liegt außerhalb des Server-Ordners: " + file.string()},
        {"changed on every read", kPatchAttempts,
         [&](int n) { fileManagerWrite(fmt::format("motd=w{}\nmax-players=20\n", n)); }, kPatchAttempts,
         fmt::format("motd=w{}\nmax-players=20\n", kPatchAttempts),
         fmt::format("datei schreiben fehlgeschlagen: {} wurde {}-mal zwischen Lesen und Zurückschreiben von anderer "
                     "Seite geändert; nicht gepatcht",
                     file.string(), kPatchAttempts)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the write: after the link case this path leads to victim, and writing
        // through it would overwrite that file. Removing takes away the link itself, and it does
        // no harm if the file is already gone.
        fs::remove(file);
        tmp.write("srv/server.properties", initial);
        int reads = 0;
        // The writer runs after the file has been read and before it is written back, exactly the
        // gap under test. Changing the file from inside it needs no threads and gives the same
        // result on each run; its calls also count the reads.
        const FormatWriter writer = [&](std::string_view text, const FlatKeys& keys, const std::string& path) {
            if (++reads <= c.changes) c.other(reads);
            return parsePropertiesFile(text, keys, path);
        };
        // Builds the entry directly and passes the writer in, going around the choice by parser
        // name. The result is returned here, so the failure text can be compared without the log.
        auto st = ConfigurationFile{"server.properties", "properties", {{"max-players", 50}}}.Parse(korvane::Context::background(), base.string(), {},
                                                                                                   writer);
        const std::string got = st ? "" : st.error().text();
        if (c.error.empty()) EXPECT_EQ(got, "");
        else EXPECT_NE(got.find(c.error), std::string::npos) << got;
        // Shows that a change leads to another read, and that a removal or an escaping link ends
        // the work after the first.
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(slurp(file), c.want);
        EXPECT_EQ(slurp(tmp / "victim"), "untouched");
        if (c.want == "<missing>") EXPECT_TRUE(onlyFiles({}));
        else EXPECT_TRUE(onlyFiles({"server.properties"}));
    }
}

TEST_F(PatchFixture, FailedWriteLeavesOldFile) {
    // Root is not held back by folder permissions, so the write would succeed and the checks below
    // would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the failure path cannot be provoked";
    tmp.write("srv/ro/a.cfg", "a 1\n");
    // Mode 0555 still lets the file be found and read, but no entry can be created or renamed in
    // the folder, so the failure falls on the write. The mode is set back before the checks, since
    // deleting anything in there needs write permission again.
    ASSERT_EQ(::chmod((base / "ro").c_str(), 0555), 0);
    ParseConfigFiles(korvane::Context::background(), json{{"ro/a.cfg", {{"find", {{"a", "a 2"}}}}}}, base.string(), {});
    ::chmod((base / "ro").c_str(), 0755);
    EXPECT_EQ(slurp(base / "ro/a.cfg"), "a 1\n");
    EXPECT_NE(logs.text().find("Fehler bei ro/a.cfg: datei schreiben fehlgeschlagen"), std::string::npos);
    // Counts the folder's entries: a.cfg alone, so the failed attempt left no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "ro"), fs::directory_iterator()), 1);
}

}  // namespace
