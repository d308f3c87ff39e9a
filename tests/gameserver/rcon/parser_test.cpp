#include "gameserver/rcon/parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace korvane;
using namespace korvane::gameserver::rcon;
using json = nlohmann::json;

namespace {

json players(const std::string& raw, const RconStatusSpec& spec) {
    auto r = Parse(raw, spec);
    if (!r) return json("error: " + r.error().text());
    json out = json::array();
    for (const auto& p : *r) out.push_back(playerJSON(p));
    return out;
}

RconStatusSpec spec(std::string format, std::string regex = "", std::string path = "",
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
        RconStatusSpec spec;
        json want;
    };
    const std::string status =
        "hostname: Test\r\n"
        "# userid name uniqueid connected ping loss state\r\n"
        "#  2 1 \"Anna \"A\" B\" STEAM_1:0:123 05:12 42 0 active\r\n"
        "#3 4 \"Bob\" [U:1:99] 1:02:03 7\n";
    const std::vector<Case> cases = {
        {"empty format needs a row regex", "x", spec(""), "error: Format \"regex\" braucht row_regex"},
        {"formats are case-sensitive", "x", spec("Regex", "(?P<name>.+)"),
         "error: unbekanntes Parser-Format \"Regex\" (bekannt: source_status, regex, json, keyvalue)"},
        {"bad expression", "x", spec("regex", "(?P<name>"), "error: row_regex ist ungültig: missing ): (?P<name>"},
        {"source status rows", status, spec("source_status"),
         json::parse(R"([{"name":"Anna \"A\" B","steamid":"STEAM_1:0:123","time":312,"ping":42},
                         {"name":"Bob","steamid":"[U:1:99]","time":3723,"ping":7}])")},
        {"skip lines", status, spec("source_status", "", "", {}, 3),
         json::parse(R"([{"name":"Bob","steamid":"[U:1:99]","time":3723,"ping":7}])")},
        {"a row without identity gives nobody", "12:00\n", spec("regex", "(?P<time>\\S+)"), json::array()},
        {"group names ignore case; unknown groups are ignored", "x 7 junk\n",
         spec("", "(?P<UsErId>\\w) (?P<id>\\d) (?P<Score>\\w+)?"), json::parse(R"([{"name":"","platform_id":"x"}])")},
        {"unmatched optional group assigns nothing", "  Al  ;\n",
         spec("regex", "^(?P<name>[^;]*);(?P<ping>\\d+)?"), json::parse(R"([{"name":"Al"}])")},
        {"numbers: halves away from zero, bad ones absent", "a 2.5 -2.5 12.4 x\n",
         spec("regex", "(?P<name>\\w) (?P<score>\\S+) (?P<ping>\\S+) (?P<level>\\S+) (?P<time>\\S+)"),
         json::parse(R"([{"name":"a","score":3,"ping":-3,"level":12}])")},
        {"durations", "a 1:2:3:4\nb 5:\nc 90\n", spec("regex", "(?P<name>\\w) (?P<time>\\S+)"),
         json::parse(R"([{"name":"a"},{"name":"b"},{"name":"c","time":90}])")},
        {"json path and fields", R"( {"players":[{"name":"A","playerId":"x","ping":12.5},5]} )",
         spec("json", "", "$.players[*]", {{"name", "name"}, {"playeruid", "playerId"}, {"ping", "ping"}}),
         json::parse(R"([{"name":"A","uid":"x","ping":13}])")},
        {"json number as text", R"([{"n":12.5},{"n":1e21},{"n":null}])", spec("json", "", "$", {{"name", "n"}}),
         json::parse(R"([{"name":"12.5"},{"name":"1000000000000000000000"}])")},
        {"json without fields", R"([{"name":"A"}])", spec("json"), json::array()},
        {"json missing key", R"({"data":{}})", spec("json", "", "data.players", {{"name", "n"}}),
         "error: json_path \"data.players\": Schlüssel \"players\" fehlt in der Antwort"},
        {"json not an object", R"({"data":[1]})", spec("json", "", "data.players", {{"name", "n"}}),
         "error: json_path \"data.players\": \"players\" ist kein Objekt"},
        {"json not a list", R"({"data":{"a":1}})", spec("json", "", "data", {{"name", "n"}}),
         "error: json_path \"data\" zeigt nicht auf eine Liste"},
        {"key-value blocks", "name: A\nping: 30\n\nNAME: B\nnoise\n", spec("keyvalue", "", "", {{"name", "Name"}, {"ping", "Ping"}}),
         json::parse(R"([{"name":"A","ping":30},{"name":"B"}])")},
        {"key-value time keeps later colons", "Zeit: 01:02:03\nSpieler: Ä\n\n",
         spec("keyvalue", "", "", {{"time", "zeit"}, {"name", "SPIELER"}}),
         json::parse(R"([{"name":"Ä","time":3723}])")},
        {"key-value folds non-ASCII case", "ÜBER: x\n", spec("keyvalue", "", "", {{"name", "über"}}),
         json::parse(R"([{"name":"x"}])")},
    };
    for (const auto& c : cases) EXPECT_EQ(players(c.raw, c.spec), c.want) << c.name;

    auto bad = Parse("{", spec("json", "", "", {{"name", "n"}}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("Antwort ist kein gültiges JSON: ")) << bad.error().text();
}

TEST(RconParser, BuiltInSourceExpression) {
    EXPECT_EQ(std::string(kSourceStatusRegex).size(), 85u);
}
