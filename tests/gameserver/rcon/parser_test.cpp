/*
 * Checks how raw replies of game servers become player lists under a layout that names the format,
 * a row expression, a JSON path and a field mapping. Tables of cases go through two helpers: one
 * builds the layout, the other runs Parse and turns the result into JSON, so that players and
 * errors are compared in the same way. Further tests cover the comparison of keys under Unicode
 * case folding and the bound on JSON nesting.
 */
#include "gameserver/rcon/parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

using namespace korvane;
using namespace korvane::gameserver::rcon;
using json = nlohmann::json;

namespace {

// A failed parse becomes a plain string starting with "error: ", which cannot equal a player
// array, so one expected JSON value per case covers both outcomes.
json players(const std::string& raw, const RconStatusSpec& vorgabe) {
    auto r = Parse(raw, vorgabe);
    if (!r) return json("error: " + r.error().text());
    json out = json::array();
    for (const auto& p : *r) out.push_back(playerJSON(p));
    return out;
}

RconStatusSpec vorgabe(std::string format, std::string regex = "", std::string path = "",
                    std::map<std::string, std::string> fields = {}, std::int64_t skip = 0) {
    RconStatusSpec s;
    s.Format = std::move(format);
    s.RowRegex = std::move(regex);
    s.JSONPath = std::move(path);
    s.Fields = std::move(fields);
    s.SkipLines = skip;
    return s;
}

}  // namespace

TEST(RconParser, Formats) {
    struct Case {
        std::string name, raw;
        RconStatusSpec vorgabe;
        json want;
    };
    // The header line also starts with # but must give no player. Rows may end in CRLF or LF, a
    // name may contain quotes, and the second row lacks the columns after the ping. Times are
    // turned into seconds: 05:12 is 5*60+12 = 312 and 1:02:03 is 3600+120+3 = 3723.
    const std::string status =
        "hostname: Test\r\n"
        "# userid name uniqueid connected ping loss state\r\n"
        "#  2 1 \"Anna \"A\" B\" STEAM_1:0:123 05:12 42 0 active\r\n"
        "#3 4 \"Bob\" [U:1:99] 1:02:03 7\n";
    // An empty format means regex. SkipLines counts raw lines, so 3 drops hostname, header and
    // Anna. Numbers round halves away from zero (2.5 gives 3, -2.5 gives -3), and a value that is
    // no number leaves its key out instead of giving 0. A duration takes at most three parts:
    // 1:2:3:4 and "5:" are dropped, a bare 90 is seconds. A row with neither name nor id gives no
    // player, while a platform id alone is enough. A key-value block ends at a blank line or at
    // the end of the reply, and only its first colon separates.
    const std::vector<Case> cases = {
        {"empty format needs a row regex", "x", vorgabe(""), "error: Format \"regex\" braucht row_regex"},
        {"formats are case-sensitive", "x", vorgabe("Regex", "(?P<name>.+)"),
         "error: unbekanntes Parser-Format \"Regex\" (bekannt: source_status, regex, json, keyvalue)"},
        {"bad expression", "x", vorgabe("regex", "(?P<name>"), "error: row_regex ist ungültig: missing ): (?P<name>"},
        {"source status rows", status, vorgabe("source_status"),
         json::parse(R"([{"name":"Anna \"A\" B","steamid":"STEAM_1:0:123","time":312,"ping":42},
                         {"name":"Bob","steamid":"[U:1:99]","time":3723,"ping":7}])")},
        {"skip lines", status, vorgabe("source_status", "", "", {}, 3),
         json::parse(R"([{"name":"Bob","steamid":"[U:1:99]","time":3723,"ping":7}])")},
        {"a row without identity gives nobody", "12:00\n", vorgabe("regex", "(?P<time>\\S+)"), json::array()},
        {"group names ignore case; unknown groups are ignored", "x 7 junk\n",
         vorgabe("", "(?P<UsErId>\\w) (?P<id>\\d) (?P<Score>\\w+)?"), json::parse(R"([{"name":"","platform_id":"x"}])")},
        {"unmatched optional group assigns nothing", "  Al  ;\n",
         vorgabe("regex", "^(?P<name>[^;]*);(?P<ping>\\d+)?"), json::parse(R"([{"name":"Al"}])")},
        {"numbers: halves away from zero, bad ones absent", "a 2.5 -2.5 12.4 x\n",
         vorgabe("regex", "(?P<name>\\w) (?P<score>\\S+) (?P<ping>\\S+) (?P<level>\\S+) (?P<time>\\S+)"),
         json::parse(R"([{"name":"a","score":3,"ping":-3,"level":12}])")},
        {"durations", "a 1:2:3:4\nb 5:\nc 90\n", vorgabe("regex", "(?P<name>\\w) (?P<time>\\S+)"),
         json::parse(R"([{"name":"a"},{"name":"b"},{"name":"c","time":90}])")},
        {"json path and fields", R"( {"players":[{"name":"A","playerId":"x","ping":12.5},5]} )",
         vorgabe("json", "", "$.players[*]", {{"name", "name"}, {"playeruid", "playerId"}, {"ping", "ping"}}),
         json::parse(R"([{"name":"A","uid":"x","ping":13}])")},
        {"json number as text", R"([{"n":12.5},{"n":1e21},{"n":null}])", vorgabe("json", "", "$", {{"name", "n"}}),
         json::parse(R"([{"name":"12.5"},{"name":"1000000000000000000000"}])")},
        {"json without fields", R"([{"name":"A"}])", vorgabe("json"), json::array()},
        {"json missing key", R"({"data":{}})", vorgabe("json", "", "data.players", {{"name", "n"}}),
         "error: json_path \"data.players\": Schlüssel \"players\" fehlt in der Antwort"},
        {"json not an object", R"({"data":[1]})", vorgabe("json", "", "data.players", {{"name", "n"}}),
         "error: json_path \"data.players\": \"players\" ist kein Objekt"},
        {"json not a list", R"({"data":{"a":1}})", vorgabe("json", "", "data", {{"name", "n"}}),
         "error: json_path \"data\" zeigt nicht auf eine Liste"},
        {"key-value blocks", "name: A\nping: 30\n\nNAME: B\nnoise\n", vorgabe("keyvalue", "", "", {{"name", "Name"}, {"ping", "Ping"}}),
         json::parse(R"([{"name":"A","ping":30},{"name":"B"}])")},
        {"key-value time keeps later colons", "Zeit: 01:02:03\nSpieler: Ä\n\n",
         vorgabe("keyvalue", "", "", {{"time", "zeit"}, {"name", "SPIELER"}}),
         json::parse(R"([{"name":"Ä","time":3723}])")},
        {"key-value folds non-ASCII case", "ÜBER: x\n", vorgabe("keyvalue", "", "", {{"name", "über"}}),
         json::parse(R"([{"name":"x"}])")},
    };
    for (const auto& c : cases) EXPECT_EQ(players(c.raw, c.vorgabe), c.want) << c.name;

    // Only the fixed start of the message is compared; the detail after it is left open.
    auto bad = Parse("{", vorgabe("json", "", "", {{"name", "n"}}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("Antwort ist kein gültiges JSON: ")) << bad.error().text();
}

TEST(RconParser, BuiltInSourceExpression) {
    // Pins the length of the expression, so an added or dropped character fails here even if the
    // sample rows still parse.
    EXPECT_EQ(std::string(kSourceStatusRegex).size(), 85u);
}

TEST(RconParser, KeyValueKeysCompareUnderFullUnicodeCaseFolding) {
    struct Case {
        std::string name, sourceKey, replyKey;
        bool match;
    };
    // Full folding can change the length of a key: ß becomes ss, and İ becomes i plus a combining
    // dot, so it differs from a plain i. A key with invalid UTF-8 is compared byte for byte, so
    // even its ASCII letters must agree in case. The escape \xff ends before the m because m is no
    // hex digit; a letter from a to f there would be read into it.
    const std::vector<Case> cases = {
        {"Armenian", "Անուն", "ԱՆՈՒՆ", true},
        {"Georgian Mtavruli and Mkhedruli", "ᲡᲐᲮᲔᲚᲘ", "სახელი", true},
        {"Cherokee small and capital letters", "ꮎꮎ", "ᎾᎾ", true},
        {"Greek final sigma", "ΌΝΟΜΑΣ", "όνομας", true},
        {"Cyrillic", "ИМЯ", "имя", true},
        {"German sharp s folds to ss", "Straße", "STRASSE", true},
        {"capital sharp s too", "STRAẞE", "strasse", true},
        {"Turkish dotted capital I folds to i with a combining dot", "İsim", "i̇sim", true},
        {"... which is not a plain i", "İsim", "isim", false},
        {"dotless i is its own letter", "ısim", "isim", false},
        {"Kelvin sign", "\u212Aills", "kills", true},
        {"different words", "Name", "Nome", false},
        {"invalid UTF-8 equals only itself", "N\xffme", "N\xffme", true},
        {"invalid UTF-8 matches no folded form", "n\xffme", "N\xffme", false},
    };
    for (const auto& c : cases) {
        // A key that does not match leaves the player without a name, and with no other field the
        // row is dropped, hence the empty array.
        auto got = players(c.replyKey + ": A\n", vorgabe("keyvalue", "", "", {{"name", c.sourceKey}}));
        EXPECT_EQ(got, c.match ? json::parse(R"([{"name":"A"}])") : json::array()) << c.name;
    }
}

TEST(RconParser, JsonRepliesNestingBeyondTheBoundAreRefused) {
    auto nested = [](std::size_t levels) {
        return R"({"players":[{"name":"A","team":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}";
    };
    const auto layout = vorgabe("json", "", "players", {{"name", "name"}, {"team", "team"}});
    // The top object, the list and its element take three levels of the bound.
    const std::size_t room = korvane::kMaxGameDataDepth - 3;
    // With the bound of 256 named in the message below, room is 253. A list in a text field comes
    // back as its JSON text. If the parse failed, at(0) would throw on the error string and fail
    // the test.
    EXPECT_EQ(players(nested(room), layout).at(0)["team"], std::string(room, '[') + std::string(room, ']'));
    // One level too many checks the exact edge; 200000 checks that extreme depth ends in the same
    // error instead of exhausting the stack.
    for (std::size_t levels : {room + 1, std::size_t{200000}})
        EXPECT_EQ(players(nested(levels), layout),
                  "error: Antwort ist kein gültiges JSON: zu tief verschachtelt (mehr als 256 Ebenen)")
            << levels;
}
