// The JSON writer judged by Python's json on a file shaped like a game's
// server settings: each value text sent reads back as sent under each kind of
// member — a text member as that text whatever it looks like ("0123" for a
// password), a number, boolean or new member as the value the text stands
// for, an integer beyond 64 bits with its own digits — every other member as
// it was, and a second patch changes no byte.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game_readers.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"
#include "yaml_cases.hpp"
#include "yaml_readers.hpp"

namespace {

using nlohmann::json;

std::vector<json> readJson(const std::vector<std::filesystem::path>& files) {
    return ktest::readWith({"/usr/bin/python3", ktest::kParserTests + "/readers/json_reader.py"}, files);
}

// What the reader reads for a text sent to a member that held a text (asText)
// or anything else.
json readsAs(const std::string& t, bool asText, bool number) {
    if (asText) return yamltest::textDump(t);
    const std::size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // Digits with a leading zero are a text but where a number stood.
    if (!number && t.size() > sign + 1 && t[sign] == '0' && t.find_first_not_of("0123456789", sign) == std::string::npos)
        return yamltest::textDump(t);
    if (t.size() > sign && t.find_first_not_of("0123456789", sign) == std::string::npos)
        return json{{"i", (t[0] == '-' ? "-" : "") +
                              (t.find_first_not_of('0', sign) == std::string::npos ? std::string("0")
                                                                                    : t.substr(t.find_first_not_of('0', sign)))}};
    const json v = korvane::parser::typedJsonValue(t);
    if (v.is_boolean()) return json{{"b", v.get<bool>()}};
    if (v.is_null()) return nullptr;
    if (v.is_number()) {
        // Written in the shortest form (ECMAScript's): a whole number below
        // 1e21 has no point, and the reader reads it as an int.
        const double d = v.get<double>();
        if (d == std::floor(d) && std::fabs(d) < 1e21) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);
            return json{{"i", std::string(buf)}};
        }
        return yamltest::floatDump(d);
    }
    return yamltest::textDump(v.get<std::string>());
}

// The dump with the member at path set to value ("*" for every element).
void withMember(json& d, const std::vector<std::string>& path, std::size_t i, const json& value) {
    if (i == path.size()) {
        d = value;
        return;
    }
    if (path[i] == "*") {
        for (auto& el : d["l"]) withMember(el, path, i + 1, value);
        return;
    }
    for (auto& kv : d["m"])
        if (kv[0] == yamltest::textDump(path[i])) return withMember(kv[1], path, i + 1, value);
    d["m"].push_back(json::array({yamltest::textDump(path[i]), value}));
}

TEST(JsonReaders, EveryValueTextReadsAsSentUnderEveryKindOfMember) {
    struct Member {
        const char* key;
        bool asText;
        bool number = false;
    };
    const Member members[] = {
        {"name", true},          {"game_password", true}, {"admin_code", true},        {"mods.*.version", true},
        {"max_players", false, true},  {"tick_rate", false, true},    {"visibility.public", false}, {"owner_id", false, true},
        {"new_member", false},
    };
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("server_settings.json");
    std::vector<json> finds;
    std::vector<std::pair<const Member*, std::string>> sent;
    for (const auto& m : members)
        for (const auto& t : yamltest::valueTexts()) {
            // The key's dots make it nested, as the dashboard's keys are.
            json find = json::object();
            find[m.key] = t;
            finds.push_back(find);
            sent.emplace_back(&m, t);
        }
    const auto run = ktest::patchEach(tmp, original, ".json", "json", finds);
    EXPECT_TRUE(run.failed.empty()) << run.failed.size() << " files not patched\n" << logs.text().substr(0, 4000);
    const json before = readJson({ktest::kParserTests + "/fixtures/server_settings.json"}).at(0);
    ASSERT_TRUE(before.contains("ok")) << before.dump();
    const auto after = readJson(run.files);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < sent.size() && wrong < 8; ++i) {
        const auto& [m, t] = sent[i];
        SCOPED_TRACE(std::string(m->key) + " = " + json(t).dump() + "\n" + run.once[i]);
        json want = before["ok"];
        withMember(want, yamltest::splitDots(m->key), 0, readsAs(t, m->asText, m->number));
        const bool same = after[i].contains("ok") && yamltest::canonicalYaml(after[i]["ok"]) == yamltest::canonicalYaml(want);
        EXPECT_TRUE(same) << "reads " << after[i].dump() << "\nwanted " << want.dump();
        EXPECT_EQ(run.twice[i], run.once[i]) << "a second patch changed the file";
        wrong += same ? 0 : 1;
    }
}

// The shapes that were written wrong: digits for a text, and integers of
// more than 64 bits.
TEST(JsonWriter, TextMembersStayTextsAndBigIntegersKeepTheirDigits) {
    struct Case {
        const char* name;
        std::string in;
        korvane::parser::FlatKeys keys;
        std::string out;
    } cases[] = {
        {"digits for a password", R"({"game_password": "", "port": 1})", {{"game_password", "0123"}, {"port", "0123"}},
         "{\n    \"game_password\": \"0123\",\n    \"port\": 123\n}\n"},
        {"a number's look for a name", R"({"name": "Server"})", {{"name", "1e3"}}, "{\n    \"name\": \"1e3\"\n}\n"},
        {"a big integer for a number, a text and a new member", R"({"a": 1, "b": "x"})",
         {{"a", "1234567890123456789012"}, {"b", "1234567890123456789012"}, {"c", "+00018446744073709551616"}},
         "{\n    \"a\": 1234567890123456789012,\n    \"b\": \"1234567890123456789012\",\n    \"c\": \"+00018446744073709551616\"\n}\n"},
        {"a 64-bit integer stays one", R"({"a": "x", "b": 2})", {{"b", "-9223372036854775808"}},
         "{\n    \"a\": \"x\",\n    \"b\": -9223372036854775808\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = korvane::parser::parseJsonFile(c.in, c.keys, "f");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.out);
        auto again = korvane::parser::parseJsonFile(*r, c.keys, "f");
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *r);
    }
}

}  // namespace
