// The YAML writer judged by the games' own readers: SnakeYAML (as plugin
// servers load their configs, YAML 1.1), PyYAML (1.1) and ruamel.yaml (1.2).
// After a patch each reads the file as it read the original plus exactly the
// keys sent, each with the value sent; every comment stays; a second
// identical patch changes no byte. Or the file is refused: byte for byte as
// it was, a log line naming it, and the file among those not patched.
// The generated run takes KORVANE_YAML_SEED and KORVANE_YAML_CASES from the
// environment (the seed is printed, so a failure repeats).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "parser/patcher.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "yaml_cases.hpp"
#include "yaml_readers.hpp"

namespace {

using namespace yamltest;
using korvane::parser::ParseConfigFiles;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> commentTokens(const std::string& text) {
    static const std::regex re("# c[0-9]+\\b");
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(it->str());
    return out;
}

struct Verdict {
    std::size_t patched = 0, refused = 0, unreadable = 0;
    std::vector<std::string> wrong;
    std::map<std::string, std::string> written;  // by case name
    std::set<std::string> refusedNames;
    std::string log;
};

// Patches every case through the patcher, once as the apply command calls it
// and once more as a start's configuration-file step does, and judges each
// by the readers.
Verdict judge(const std::vector<YamlCase>& cases) {
    ktest::TempDir dir;
    const fs::path orig = dir / "orig", work = dir / "work", again = dir / "again";
    nlohmann::json files = nlohmann::json::object();
    for (const auto& c : cases) {
        spit(orig / c.name, c.text);
        spit(work / c.name, c.text);
        nlohmann::json find = nlohmann::json::object();
        for (const auto& k : c.keys) find[k.key] = k.value;
        files[c.name] = {{"parser", "yaml"}, {"find", find}};
    }
    ktest::LogCapture logs;
    const auto failedList = ParseConfigFiles(korvane::Context::background(), files, work.string(), {});
    const std::set<std::string> failed(failedList.begin(), failedList.end());
    fs::copy(work, again, fs::copy_options::recursive);
    // The second patch the way a start's configuration-file step runs it.
    korvane::parser::Patcher().ParseConfigFiles(korvane::Context::background(), files, again.string(), {});
    const std::string log = logs.text();

    std::vector<fs::path> toRead;
    for (const auto& c : cases) {
        toRead.push_back(orig / c.name);
        toRead.push_back(work / c.name);
    }
    const auto readings = readYaml(toRead);

    Verdict v;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const YamlCase& c = cases[i];
        const std::string before = c.text, after = slurp(work / c.name), twice = slurp(again / c.name);
        v.written[c.name] = after;
        auto wrong = [&](const std::string& why) {
            std::string keys;
            for (const auto& k : c.keys) keys += "  " + k.key + " = " + nlohmann::json(k.value).dump() + "\n";
            v.wrong.push_back(c.name + ": " + why + "\n--- keys\n" + keys + "--- original\n" + before +
                              "\n--- patched\n" + after + "\n---");
        };
        if (failed.count(c.name)) {
            ++v.refused;
            v.refusedNames.insert(c.name);
            const auto at = log.find("Fehler bei " + c.name + ":");
            const std::string line = at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
            // A repeated key refuses only a patch whose path meets it.
            const bool meets = std::any_of(c.keys.begin(), c.keys.end(), [&](const CaseKey& k) {
                return std::any_of(c.repeated.begin(), c.repeated.end(), [&](const std::string& r) {
                    return k.key == r || k.key.starts_with(r + ".");
                });
            });
            if (after != before) wrong("refused, but the file changed");
            else if (line.empty()) wrong("refused without a log line naming it");
            else if (line.find("steht mehrfach") != std::string::npos && !meets)
                wrong("refused for a repeated key away from the keys sent: " + line);
            continue;
        }
        const Readings& o = readings[2 * i];
        const Readings& p = readings[2 * i + 1];
        if (!o.snake.contains("ok") || !o.pyyaml.contains("ok")) {
            // The games cannot load the original either: nothing to compare with.
            ++v.unreadable;
            continue;
        }
        ++v.patched;
        if (twice != after) {
            wrong("a second identical patch changed the file:\n" + twice);
            continue;
        }
        if (commentTokens(before) != commentTokens(after)) {
            wrong("comments changed");
            continue;
        }
        const std::pair<const char*, std::pair<const json*, const json*>> by[] = {
            {"SnakeYAML", {&o.snake, &p.snake}}, {"PyYAML", {&o.pyyaml, &p.pyyaml}}, {"ruamel", {&o.ruamel, &p.ruamel}}};
        for (const auto& [reader, rp] : by) {
            const json& was = *rp.first;
            const json& now = *rp.second;
            // A YAML 1.2 reader refuses a key a mapping holds twice, which
            // the games' readers load: it is not asked about such a file.
            if (!was.contains("ok")) continue;
            if (!now.contains("ok")) {
                wrong(std::string(reader) + " cannot load the patched file: " + now.dump());
                break;
            }
            json want = was["ok"];
            for (const auto& k : c.keys) withYamlKey(want, splitDots(k.key), 0, yamlValueOf(k.value, k.asText, k.number));
            if (canonicalYaml(want) != canonicalYaml(now["ok"])) {
                wrong(std::string(reader) + " reads\n" + now["ok"].dump() + "\nwanted\n" + want.dump());
                break;
            }
        }
    }
    v.log = log;
    return v;
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* s = std::getenv(name);
    return s && *s ? std::strtoull(s, nullptr, 0) : fallback;
}

void report(const Verdict& v, const std::string& what) {
    std::cout << what << ": " << v.patched << " patched, " << v.refused << " refused, " << v.unreadable
              << " not loadable before, " << v.wrong.size() << " wrong" << std::endl;
    for (std::size_t i = 0; i < v.wrong.size() && i < 8; ++i) ADD_FAILURE() << v.wrong[i];
    EXPECT_TRUE(v.wrong.empty()) << v.wrong.size() << " wrong cases";
}

// Every text of the table, sent to a key in each place a config holds one.
TEST(YamlReaders, EveryValueTextReadsAsTheTextSent) {
    struct Place {
        const char* text;
        const char* key;
        bool asText;
        bool number = false;
        bool sparse = false;  // every fourth text only, to keep the run short
    };
    const Place places[] = {
        {"# top\nport: 25565   # the port\nname: x\n", "port", false, true},
        {"spawn: {x: 0, y: 64, world: world}\n", "spawn.world", true},
        {"spawn: {x: 0, y: 64, world: world}\n", "spawn.y", false, true},
        // plain texts of any first character, read as texts by every reader
        {"restart-script: ./start.sh\nmutetime: 10m\n", "restart-script", true, false, true},
        {"restart-script: ./start.sh\nmutetime: 10m\n", "mutetime", true, false, true},
        {"Version: 3.3.0\ndescription: ${description}\n", "Version", true, false, true},
        {"Version: 3.3.0\ndescription: ${description}\n", "description", true, false, true},
        {"bind: 0.0.0.0:25565\njoin: Hello, world\n", "bind", true, false, true},
        {"bind: 0.0.0.0:25565\njoin: Hello, world\n", "join", true, false, true},
        {"home: ~/worlds\nflag: -server\nfile: .hidden\nprefix: '[x]'\ntag: x [name]\n", "home", true, false, true},
        {"home: ~/worlds\nflag: -server\nfile: .hidden\nprefix: '[x]'\ntag: x [name]\n", "tag", true, false, true},
        // an empty value, a null, a new key under a mapping: leading zeros stay
        {"rcon:\n  port: 25575\n  password:\n", "rcon.password", false, false, true},
        {"rcon:\n  port: 25575\n  password: ~\n", "rcon.password", false, false, true},
        {"rcon:\n  port: 25575\n", "rcon.pass", false, false, true},
        // explicit keys, a block key, an empty block text with an indentation digit
        {"? motd\n: |\n  line\nport: 1\n", "port", false, true, true},
        {"? motd\n: |\n  line\nport: 1\n", "motd", true, false, true},
        {"? |\n  long key\n: v\nport: 1\n", "port", false, true, true},
        {"s:\n  m: |2-\n  port: 1\n", "s.port", false, true, true},
        {"s:\n  ? m  # key\n  : |-  # head\n    text\n  port: 1\n", "s.port", false, true, true},
        // a plain text reads every value sent as a text, "0123" too
        {"rcon:\n  password: changeme\nserver-name: MyServer\n", "rcon.password", true},
        {"rcon:\n  password: changeme\nserver-name: MyServer\n", "server-name", true},
        {"enabled: true\nlimit: ~\n", "enabled", false},
        {"enabled: true\nlimit: ~\n", "limit", false},
        {"spawn: {x: 0, y: 64}\n", "spawn.site", false},
        {"motd: 'hello'\n", "motd", true},
        {"motd: \"hello\"\n", "motd", true},
        {"rules: |  # shown on join\n  Be nice.\nnext: 1\n", "rules", true},
        {"rules: >-\n  Be\n  nice.\n", "rules", true},
        {"list:\n  - a: 1\n    b: 2\n", "list", false},
        {"id: !!str 0042\n", "id", true},
        {"a: 1", "b.c", false},
    };
    std::vector<YamlCase> cases;
    for (std::size_t vi = 0; vi < valueTexts().size(); ++vi) {
        const std::string& t = valueTexts()[vi];
        for (const auto& p : places) {
            if (p.sparse && vi % 4 != 0) continue;
            YamlCase c;
            c.name = "value" + std::to_string(cases.size()) + ".yaml";
            c.text = p.text;
            c.keys.push_back({p.key, t, p.asText, p.number});
            cases.push_back(c);
        }
    }
    const Verdict v = judge(cases);
    report(v, "value table");
    std::string refusals;
    for (std::size_t at = v.log.find("Fehler bei"); at != std::string::npos && refusals.size() < 4000;
         at = v.log.find("Fehler bei", at + 1))
        refusals += v.log.substr(at, v.log.find('\n', at) - at) + "\n";
    EXPECT_EQ(v.refused, 0u) << "every text can be written so that it reads as sent\n" << refusals;
}

TEST(YamlReaders, GeneratedDocumentsReadAsTheOriginalPlusTheKeysSent) {
    const std::uint64_t seed = envNumber("KORVANE_YAML_SEED", 46);
    const std::size_t n = envNumber("KORVANE_YAML_CASES", 300);
    std::cout << "KORVANE_YAML_SEED=" << seed << " KORVANE_YAML_CASES=" << n << std::endl;
    YamlGenerator gen(seed);
    const Verdict v = judge(gen.cases(n));
    report(v, "generated");
    // Refusing is the way out for what cannot be written, not for every file.
    EXPECT_GT(v.patched, v.refused);
    EXPECT_LT(v.unreadable, n / 10) << "the generator makes files the games load";
}

}  // namespace

namespace {

// The faults seen in the field, each as a small file: what a patch writes
// there reads back right in every reader, or the file is refused.
TEST(YamlReaders, HeaderCommentsEndOfFileTextsFlowValuesAnchorsTagsAndRepeatedKeys) {
    struct Item {
        const char* text;
        std::vector<CaseKey> keys;
        bool refused;
        std::vector<std::string> inOutput;  // or, when refused, in the log line
    };
    const std::vector<Item> items = {
        // a comment on a block text's header line stays there, outside the text
        {"rules: |  # shown on join\n  Hello\nnext: 1\n", {{"rules", "Bye", true}}, false, {"rules: |-  # shown on join\n    Bye\n"}},
        {"rules: |  # shown on join\n  Hello\nnext: 1\n", {{"rules", "Bye\n", true}}, false, {"rules: |  # shown on join\n    Bye\n"}},
        {"rules: |  # shown on join\n  Hello\nnext: 1\n", {{"next", "2"}}, false, {"rules: |  # shown on join\n    Hello\n"}},
        {"a:\n  rules: >2-   # folded\n     lead\n    text\nb: 1\n", {{"a.rules", "x\ny", true}}, false, {"|-   # folded\n"}},
        {"a:\n  rules: >2-   # folded\n     lead\n    text\nb: 1\n", {{"b", "2"}}, false, {"# folded\n"}},
        {"l:\n  - |+ # kept\n    one\n\nn: 1\n", {{"n", "2"}}, false, {"|+ # kept\n"}},
        // a block text that ends the file without a line feed keeps its last line
        {"a: 1\nmotd: |\n  one\n  two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\nmotd: |-\n  one\n  two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\nmotd: |+\n  one\n  two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\nmotd: >\n  one\n  two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\ns:\n  motd: |\n    one\n    two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\nl:\n  - |\n    one\n    two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\r\nmotd: |\r\n  one\r\n  two", {{"a", "2"}}, false, {"two"}},
        {"a: 1\nmotd: |\n  one\n  two", {{"new", "x"}}, false, {"two"}},
        // a value in a flow mapping that a YAML 1.1 reader would stop in
        {"site: {url: x, port: 1}\n", {{"site.url", "https://x/?a=1"}}, false, {}},
        {"site: {url: x}\n", {{"site.path", "a: b, c"}}, false, {}},
        // anchors the aliases use stay, keys reached through an alias are refused
        {"base: &b\n  port: 1\nother: *b\n", {{"base.port", "2"}}, true, {"&b"}},
        {"base: &b\n  port: 1\nother: *b\n", {{"other.port", "2"}}, true, {"*b"}},
        {"base: &b\n  port: 1\nother: *b\n", {{"base", "x"}}, true, {"&b"}},
        {"all:\n  base: &b {port: 1}\nother: *b\n", {{"all", "x"}}, true, {"Anker"}},
        {"p: &p 25565\nq: *p\n", {{"p", "1"}}, true, {"&p"}},
        {"p: &p 25565\nq: *p\n", {{"q", "5"}}, false, {"p: &p 25565\n"}},
        {"base: &b {port: 1}\nother:\n  <<: *b\n", {{"other.port", "2"}}, false, {}},
        {"base: &b {port: 1}\nother:\n  <<: *b\n", {{"base.port", "2"}}, true, {"&b"}},
        {"x: *nope\n", {{"y", "1"}}, true, {"nope"}},
        {"a: {b: *nope}\n", {{"y", "1"}}, true, {"nope"}},
        {"p: &u 1\n", {{"p", "2"}}, false, {"p: &u 2\n"}},
        // a tag of the game's own and !!str stay
        {"sound: !type:SoundPathSpecifier /a.ogg\n", {{"sound", "/b.ogg", true}}, false, {"sound: !type:SoundPathSpecifier /b.ogg\n"}},
        {"port: !!str 25565\n", {{"port", "25566", true}}, false, {"port: !!str 25566\n"}},
        {"port: !!int 25565\n", {{"port", "abc"}}, false, {"port: abc\n"}},
        // a key a mapping holds twice: the readers take the last one; only a
        // patch whose path meets it is refused, the repeated pairs stay
        {"a: 1\nb: 2\na: 3\n", {{"b", "5"}}, false, {"a: 1\nb: 5\na: 3\n"}},
        {"a: 1\nb: 2\na: 3\n", {{"a", "5"}}, true, {"\"a\"", "Zeilen 1, 3"}},
        {"s:\n  x: 1\n  'x': 2\n", {{"s.x", "5"}}, true, {"\"x\"", "Zeilen 2, 3"}},
        {"s:\n  x: 1\n  'x': 2\n", {{"s.x.y", "5"}}, true, {"\"x\"", "Zeilen 2, 3"}},
        {"a:\n  x: 1\n  x: 2\nb: 1\n", {{"b", "3"}}, false, {"a:\n    x: 1\n    x: 2\nb: 3\n"}},
        {"a:\n  x: 1\n  x: 2\nb: 1\n", {{"a.z", "3"}}, false, {"    x: 2\n    z: 3\n"}},
        {"a:\n  x: 1\n  x: 2\nb: 1\n", {{"a", "3"}}, false, {"a: 3\nb: 1\n"}},
        // YAML 1.1 readers take every spelling of one boolean as one key
        {"on: 1\nyes: 2\nname: x\n", {{"on", "5"}}, true, {"\"on\"", "Zeilen 1, 2"}},
        {"s:\n  off: 1\n  No: 2\n", {{"s.No", "5"}}, true, {"\"No\"", "Zeilen 2, 3"}},
        {"on: 1\nyes: 2\nname: x\n", {{"name", "z"}}, false, {"on: 1\nyes: 2\n"}},
        // an empty block text comes out as its header alone, the next key at its own level
        {"flags:\n  nearby: >-\n  lavaTip: |-\n    Scoop it\nmotd: old\n", {{"motd", "new"}}, false,
         {"    nearby: >-\n    lavaTip: |-\n        Scoop it\n"}},
        {"s:\n  a: |\n  b: x\nm: 1\n", {{"m", "2"}}, false, {"    a: |\n    b: x\n"}},
        {"s:\n  a: |+\n\n  b: x\nm: 1\n", {{"m", "2"}}, false, {"    a: |+\n\n    b: x\n"}},
        {"l:\n  - |\n  - x\nm: 1\n", {{"m", "2"}}, false, {"    - |\n    - x\n"}},
        {"l:\n  - a: >\n    b: x\n  - c\nm: 1\n", {{"m", "2"}}, false, {"    - a: >\n      b: x\n"}},
        {"s:\n  a: |  # none yet\n  # note\n  b: x\nm: 1\n", {{"m", "2"}}, false, {"    a: |  # none yet\n    # note\n    b: x\n"}},
        {"a:\n  b:\n    c: >\n    d: x\n  e: 1\nm: 1\n", {{"m", "2"}}, false, {"        c: >\n        d: x\n"}},
        {"s:\n  a: >\n  b: x\n", {{"s.b", "z"}}, false, {"    a: >\n    b: z\n"}},
        {"a: >\nb: x\n", {{"b", "z"}}, false, {"a: >\nb: z\n"}},
        {"s:\n  x: 1\n  a: |\nt: 1\n", {{"t", "2"}}, false, {"    a: |\nt: 2\n"}},
        {"s:\n  x: 1\n  a: |-", {{"s.x", "2"}}, false, {"    a: |-\n"}},
        {"s:\n  a: >-\n  b: >-\n  c: |\n  d: x\n", {{"s.d", "z"}}, false, {"    a: >-\n    b: >-\n    c: |\n    d: z\n"}},
        {"s:\n  a: >-\n  b: x\n", {{"s.a", "hello", true}}, false, {"    a: |-\n        hello\n    b: x\n"}},
        {"s:\n  a: >-\n  b: x\n", {{"s.a", "", true}}, false, {"    a: |-\n    b: x\n"}},
        {"s:\n  a: |-\n    old\n  b: x\n", {{"s.a", "", true}}, false, {"    a: |-\n    b: x\n"}},
        // a flow collection whose closing bracket stands at column 0
        {"name: x\nloadbefore: [\n  A,\n  B\n]\ndepend:\n- C\n", {{"name", "z"}}, false, {"name: z\n"}},
        {"settings: {\n\"a\": 1,\n\"b\": [1,\n2\n]\n}\nport: 1\n", {{"port", "2"}}, false, {"port: 2\n"}},
        {"s:\n  l: [\n    x\n]\n  n: 1\n", {{"s.n", "2"}}, false, {"    n: 2\n"}},
    };
    std::vector<YamlCase> cases;
    for (const auto& it : items) {
        YamlCase c;
        c.name = "item" + std::to_string(cases.size()) + ".yaml";
        c.text = it.text;
        c.keys = it.keys;
        // Whether a refusal is right is checked below, item by item.
        if (it.refused)
            for (const auto& k : it.keys) c.repeated.push_back(k.key);
        cases.push_back(c);
    }
    const Verdict v = judge(cases);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& name = cases[i].name;
        SCOPED_TRACE(name + "\n" + items[i].text);
        ASSERT_EQ(v.refusedNames.count(name) == 1, items[i].refused) << v.written.at(name) << "\n" << v.log;
        for (const auto& want : items[i].inOutput) {
            if (items[i].refused) {
                const auto line = v.log.find("Fehler bei " + name);
                ASSERT_NE(line, std::string::npos);
                const std::string text = v.log.substr(line, v.log.find('\n', line) - line);
                EXPECT_NE(text.find(want), std::string::npos) << text;
            } else {
                EXPECT_NE(v.written.at(name).find(want), std::string::npos) << v.written.at(name);
            }
        }
    }
    // The files with a tag of the game's own do not load in the readers here
    // (they know no such type): counted as not loadable, judged above by text.
    report(v, "items");
}

// A plugin config as servers ship one, patched the way the dashboard does.
TEST(YamlReaders, APluginConfigReadsAsSentAndKeepsEveryComment) {
    YamlCase c;
    c.name = "config.yml";
    c.text = slurp(fs::path(readersDir()).parent_path() / "fixtures" / "bukkit_plugin_config.yml");
    ASSERT_FALSE(c.text.empty());
    c.keys = {{"spawn.world", "hub"},
              {"spawn.y", "70"},
              {"messages.motd", "&6Hi!\n&7Have fun.\n", true},
              {"messages.prefix", "&8[&bHub&8] ", true},
              {"database.host", "10.0.0.5"},
              {"database.password", "s3cr:t #1", true},
              {"database.pool.max-size", "25"},
              {"scoreboard.enabled", "false"},
              {"worlds", "hub"},
              {"bungeecord.enabled", "true"}};
    const Verdict v = judge({c});
    report(v, "plugin config");
    ASSERT_EQ(v.patched, 1u);
    const std::string& out = v.written.at("config.yml");
    // Every comment line of the original is still there.
    std::istringstream lines(c.text);
    for (std::string line; std::getline(lines, line);) {
        const auto hash = line.find('#');
        if (hash != std::string::npos && line.find_first_not_of(' ') == hash) {
            EXPECT_NE(out.find(line.substr(hash)), std::string::npos) << line;
        }
    }
    EXPECT_NE(out.find("motd: |  # shown on join, one line each\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- /ver   # version reveals the build\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// A plugin's locale file with empty block texts (one directly followed by a
// sibling block text, one by a comment, a kept one by a blank line, one in a
// list, one ending a mapping and one ending the file), and a plugin
// description whose flow lists and mapping close at column 0: patched far
// from those spots and right beside them, each reads as the original plus the
// keys sent in every reader.
TEST(YamlReaders, ALocaleWithEmptyTextsAndAPluginDescriptionWithColumnZeroBrackets) {
    const fs::path fixtures = fs::path(readersDir()).parent_path() / "fixtures";
    const std::string locale = slurp(fixtures / "locale_de.yml");
    const std::string plugin = slurp(fixtures / "plugin.yml");
    ASSERT_FALSE(locale.empty());
    ASSERT_FALSE(plugin.empty());
    const std::vector<std::vector<CaseKey>> localeKeys = {
        {{"prefix", "<gray>[Tools] ", true}},
        {{"menus.settings.slots", "54"}, {"menus.settings.enabled", "off"}},
        {{"tips.water-nearby", "<gray>{distance} Blöcke.", true}},
        {{"tips.obsidian-nearby", "<gray>Obsidian in der Nähe!", true}},
        {{"tips.lavaTip", "0123", true}, {"tips.kept", "", true}},
        {{"tips.empty-with-note", "two\nlines\n", true}, {"menus.main.footer", "bye", true}},
        {{"farewell", "Tschüss!", true}, {"tips.new-tip", "neu"}},
    };
    const std::vector<std::vector<CaseKey>> pluginKeys = {
        {{"version", "4.2.2", true}},
        {{"description", "007", true}, {"commands.tools.usage", "/<command>", true}},
        {{"permissions.tools.admin.default", "true"}},
        {{"website", "https://example.org/tools?v=2", false}, {"new.key", "1e3"}},
    };
    std::vector<YamlCase> cases;
    for (const auto& keys : localeKeys) cases.push_back({"locale" + std::to_string(cases.size()) + ".yml", locale, keys});
    for (const auto& keys : pluginKeys) cases.push_back({"plugin" + std::to_string(cases.size()) + ".yml", plugin, keys});
    const Verdict v = judge(cases);
    report(v, "locale and plugin description");
    EXPECT_EQ(v.refused, 0u) << v.log;
    EXPECT_EQ(v.patched, cases.size());
    // The empty text stays its header alone, its sibling at its own level.
    EXPECT_NE(v.written.at("locale1.yml").find("    obsidian-nearby: >-\n    lavaTip: |-\n"), std::string::npos)
        << v.written.at("locale1.yml");
}

}  // namespace
