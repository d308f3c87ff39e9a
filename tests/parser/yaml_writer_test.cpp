// The YAML writer on files shaped like the configs games and their plugins
// ship: a patch changes the value it was asked to change and nothing else a
// reader of the file sees, and patching the patched file again changes
// nothing. Trees are compared as the YAML library itself loads them
// (anchors, aliases and tags as they stand).
#include <libfyaml.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using namespace korvane::parser;
using ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A plugin's config: comments above, beside and below keys, nulls with
// commented-out values under them, quoted styles with escapes, a block
// text with a blank line after it, a flow mapping, anchors, aliases and a
// merge key.
const char* const kPlugin =
    "# Main configuration\n"
    "#   read the wiki first\n"
    "\n"
    "# Nicknames nobody may take\n"
    "nick-blacklist:\n"
    "#- Notch\n"
    "#- Jeb_\n"
    "\n"
    "nickname-prefix: '~'   # shown in front\n"
    "quit-message: 'It''s time to go'\n"
    "join-message: \"Welcome,\\n{PLAYER}\\t!\"\n"
    "motd: |\n"
    "  Welcome, {PLAYER}!\n"
    "  Type /help for help.\n"
    "\n"
    "defaults: &defaults\n"
    "  radius: 10\n"
    "  delay:\n"
    "  # in ticks, empty for none\n"
    "chat:\n"
    "  <<: *defaults\n"
    "  format: '<{DISPLAYNAME}> {MESSAGE}'\n"
    "  group-formats:\n"
    "    Admins: \"&c[Admin] {DISPLAYNAME}\"\n"
    "    Default:\n"
    "spawn: {x: 0, y: 64, world: world}\n"
    "worlds: [world, world_nether,\n"
    "  world_the_end]\n"
    "socialspy-listen:\n"
    "# end of file\n";

// Every chomping, each with two lines and then blank lines before the next
// key, explicit indentation in a mapping and in a list; the last one ends
// the file.
const char* const kChomping =
    "literal-clip: |\n  one\n  two\n\n\nliteral-strip: |-\n  one\n  two\n\n\nliteral-keep: |+\n  one\n  two\n\n\n"
    "folded-clip: >\n  one\n  two\n\n  three\n\n\nfolded-strip: >-\n  one\n  two\n\n\n"
    "folded-keep: >+\n  one\n  two\n\n\n"
    "nested:\n  inner: |+\n    kept\n\n  after: 1\n  indented: |2\n     lead\n    text\n\n"
    "list:\n  - |2-\n     lead\n    text\n\n  - >+1\n     folded\n\n"
    "port: 25565\n"
    "last: |+\n  end\n\n\n";

// A CI workflow: "on" is a text under YAML 1.2, steps are a list of
// mappings, scripts are block texts with blank lines inside and after.
const char* const kWorkflow =
    "name: build\n"
    "\n"
    "on:\n"
    "  push:\n"
    "    branches: [ main ]\n"
    "  pull_request:\n"
    "\n"
    "env:\n"
    "  CC: gcc   # compiler\n"
    "\n"
    "jobs:\n"
    "  test:\n"
    "    runs-on: ubuntu-latest\n"
    "    steps:\n"
    "      - uses: actions/checkout@v4\n"
    "\n"
    "      - name: Build\n"
    "        run: |\n"
    "          make -j4\n"
    "\n"
    "          make check\n"
    "\n"
    "\n"
    "      # the artefacts\n"
    "      - name: Upload\n"
    "        with:\n"
    "          path: out/\n";

// Directives and tagged nodes, a comment on the "---" line.
const char* const kTagged =
    "%YAML 1.2\n"
    "# the vocabulary of this file\n"
    "%TAG !e! tag:example.com,2000:app/\n"
    "--- # settings\n"
    "foo: !e!bar baz\n"
    "port: !!int 25565\n"
    "id: !!str 0042\n"
    "server: !e!server\n"
    "  name: !e!name lobby\n"
    "  flags: !!set {a, b}\n";

// A server's main config: nulls at the end of mappings with comments below
// them, CRLF-free, numbers of every form.
const char* const kServer =
    "server-name: Dedicated Server\n"
    "gamemode: survival\n"
    "level:\n"
    "  seed:\n"
    "  # a random seed when empty\n"
    "  type: DEFAULT\n"
    "  generator-settings:\n"
    "  # used by flat worlds only\n"
    "ratio: 0.75\n"
    "max-threads: 0x8\n"
    "infinite: .inf\n"
    "enable: ~\n"
    "texture-pack:\n";

struct Patch {
    const char* key;
    const char* value;
    const char* leaf;  // the value as the library loads it, in the form canon() gives
};
struct Fixture {
    const char* name;
    const char* text;
    std::vector<Patch> patches;  // an existing key, a nested key, a new key
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> f = {
        {"plugin", kPlugin,
         {{"nickname-prefix", "!", "!!str !"},
          {"chat.format", "[{DISPLAYNAME}] {MESSAGE}", "!!str [{DISPLAYNAME}] {MESSAGE}"},
          // defaults is merged into chat: chat gets its own radius (defaults.radius would change chat too)
          {"chat.radius", "20", "!!int 20"},
          {"spawn.y", "70", "!!int 70"},
          {"chat.group-formats.Default", "&7{DISPLAYNAME}", "!!str &7{DISPLAYNAME}"},
          {"teleport.cooldown", "true", "!!bool true"},
          {"socialspy-listen", "false", "!!bool false"}}},
        {"chomping", kChomping,
         {{"port", "27015", "!!int 27015"},
          {"nested.after", "2", "!!int 2"},
          {"added", "x", "!!str x"},
          {"nested.new", "True", "!!str True"}}},
        {"workflow", kWorkflow,
         {{"name", "release", "!!str release"}, {"env.CC", "clang", "!!str clang"}, {"env.CXX", "clang++", "!!str clang++"}}},
        {"tagged", kTagged,
         {{"port", "27015", "!!int 27015"},
          {"server.port", "1", "!!int 1"},
          // a tag of the game's own stays on the value
          {"foo", "qux", "tag:example.com,2000:app/bar qux"},
          {"motd", "hi", "!!str hi"}}},
        {"server", kServer,
         {{"gamemode", "creative", "!!str creative"},
          {"level.type", "FLAT", "!!str FLAT"},
          {"level.new", "1.5", "!!float 1.5"},
          {"allow-list", "null", "!!str null"}}},
    };
    return f;
}

// What a plain scalar reads as under the YAML 1.2 core schema.
std::string coreTag(const std::string& t) {
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return "!!null";
    for (const char* b : {"true", "True", "TRUE", "false", "False", "FALSE"})
        if (t == b) return "!!bool";
    auto all = [&](std::size_t from, const char* set) {
        return from < t.size() && t.find_first_not_of(set, from) == std::string::npos;
    };
    const std::size_t sign = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (all(sign, "0123456789") || (t.starts_with("0x") && all(2, "0123456789abcdefABCDEF")) ||
        (t.starts_with("0o") && all(2, "01234567")))
        return "!!int";
    if (t == ".inf" || t == "-.inf" || t == "+.inf" || t == ".nan" || all(sign, "0123456789.eE+-")) return "!!float";
    return "!!str";
}

// A node as a reader sees it: a scalar as its tag (given, or what its text
// reads as) and its text, an alias as its name; a node with an anchor or a
// tag of its own is {"$props": "&anchor tag", "$node": the node}.
ordered canon(fy_node* n) {
    size_t len = 0;
    const char* tag = fy_node_get_tag(n, &len);
    std::string t = tag ? std::string(tag, len) : std::string();
    if (t.starts_with("tag:yaml.org,2002:")) t = "!!" + t.substr(18);
    std::string anchor;
    if (fy_anchor* a = fy_node_get_anchor(n)) {
        const char* s = fy_anchor_get_text(a, &len);
        anchor = "&" + std::string(s, len);
    }
    auto withProps = [&](ordered node, const std::string& tagText) {
        const std::string props = anchor + (anchor.empty() || tagText.empty() ? "" : " ") + tagText;
        return props.empty() ? node : ordered{{"$props", props}, {"$node", std::move(node)}};
    };
    switch (fy_node_get_type(n)) {
    case FYNT_SCALAR: {
        const char* s = fy_node_get_scalar(n, &len);
        const std::string text = s ? std::string(s, len) : std::string();
        if (fy_node_is_alias(n)) return ordered("*" + text);
        if (t.empty() || t == "!") t = fy_node_get_style(n) == FYNS_PLAIN && t.empty() ? coreTag(text) : "!!str";
        return withProps(ordered(t == "!!null" ? t : t + " " + text), "");
    }
    case FYNT_SEQUENCE: {
        ordered a = ordered::array();
        void* it = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(n, &it)) a.push_back(canon(item));
        return withProps(std::move(a), t);
    }
    case FYNT_MAPPING: {
        ordered o = ordered::object();
        void* it = nullptr;
        while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
            const ordered k = canon(fy_node_pair_key(p));
            o[k.is_string() ? k.get<std::string>() : k.dump()] = canon(fy_node_pair_value(p));
        }
        return withProps(std::move(o), t);
    }
    }
    return {};
}

// The file loaded by the library, as canon() gives it; a failure to load
// fails the test.
ordered load(const std::string& text) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    std::unique_ptr<fy_document, decltype(&fy_document_destroy)> doc(
        fy_document_build_from_string(&cfg, text.data(), text.size()), fy_document_destroy);
    EXPECT_TRUE(doc) << "does not load:\n" << text;
    if (!doc) return {};
    fy_node* root = fy_document_root(doc.get());
    return root ? canon(root) : ordered::object();
}

// The tree with key (a dotted path of plain keys) set to leaf, added at the
// end of its mapping where missing; a mapping keeps its anchor and tag.
void setPath(ordered& tree, const std::string& key, const ordered& leaf) {
    ordered* at = &tree;
    for (std::size_t from = 0;;) {
        if (at->is_object() && at->contains("$node")) at = &(*at)["$node"];
        const std::size_t dot = key.find('.', from);
        const std::string name = "!!str " + key.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (dot == std::string::npos) {
            (*at)[name] = leaf;
            return;
        }
        if (!at->contains(name)) (*at)[name] = ordered::object();
        at = &(*at)[name];
        from = dot + 1;
    }
}

std::string patched(const std::string& text, const FlatKeys& keys) {
    auto r = parseYamlFile(text, keys, "config.yml");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::string();
}

TEST(YamlRoundTrip, PatchChangesOnlyItsKeyAndASecondPatchChangesNothing) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const ordered before = load(f.text);
        ASSERT_FALSE(before.is_null());
        // Each key alone, then all of them at once, then no key at all.
        std::vector<std::vector<Patch>> runs;
        for (const auto& p : f.patches) runs.push_back({p});
        runs.push_back(f.patches);
        runs.push_back({});
        for (const auto& run : runs) {
            FlatKeys keys;
            ordered want = before;
            std::string names;
            for (const auto& p : run) {
                keys[p.key] = p.value;
                setPath(want, p.key, ordered(p.leaf));
                names += std::string(p.key) + " ";
            }
            SCOPED_TRACE("keys: " + names);
            const std::string once = patched(f.text, keys);
            EXPECT_EQ(load(once).dump(2), want.dump(2)) << once;
            const std::string twice = patched(once, keys);
            EXPECT_EQ(twice, once) << "a second identical patch changed the file";
            EXPECT_EQ(patched(twice, keys), once);
        }
    }
}

// The layout the patch keeps where a reader sees no difference but a
// person does: nulls stay written as nothing, the comments under them stay
// under them, blank lines around block texts are neither lost nor doubled,
// the directives stay in front of the document.
TEST(YamlRoundTrip, NullsCommentsBlankLinesAndDirectivesStayWhereTheyWere) {
    struct Case {
        const char* name;
        std::string in;
        FlatKeys keys;
        std::string out;
    } cases[] = {
        {"a null and the comments under it", "a: 1\nlist:\n#- one\n#- two\n", {{"a", "2"}, {"b", "3"}},
         "a: 2\nlist:\n#- one\n#- two\nb: 3\n"},
        {"a null at the end of a nested mapping", "s:\n  seed:\n  # random when empty\n# next section\nt: 1\n",
         {{"s.new", "x"}}, "s:\n    seed:\n    # random when empty\n    new: x\n# next section\nt: 1\n"},
        {"a null with an anchor, a tag and a comment beside it", "a: &n\nb: !!null  # none\nc: *n\n", {{"d", "1"}},
         "a: &n\nb: !!null  # none\nc: *n\nd: 1\n"},
        {"nulls in a flow mapping the patch changes", "m: {a: , b: 1}\n", {{"m.b", "2"}}, "m: {a: , b: 2}\n"},
        {"a blank line after a block text", "rules: |\n  one\n  two\n\nport: 1\n", {{"port", "2"}},
         "rules: |\n    one\n    two\n\nport: 2\n"},
        {"blank lines kept by |+", "rules: |+\n  one\n\n\nport: 1\n", {{"port", "2"}},
         "rules: |+\n    one\n\n\nport: 2\n"},
        {"a blank line inside a quoted text", "t: \"one\n\n  two\"\nport: 1\n", {{"port", "2"}},
         "t: \"one\n\n    two\"\nport: 2\n"},
        {"directives and a comment on the document start",
         "%YAML 1.2\n%TAG !e! tag:example.com,2000:\n--- # doc\nfoo: !e!bar baz\n", {{"port", "1"}},
         "%YAML 1.2\n%TAG !e! tag:example.com,2000:\n--- # doc\nfoo: !e!bar baz\nport: 1\n"},
        {"properties of the top mapping", "%TAG !e! tag:example.com,2000:\n--- !e!config &top\na: 1\n", {{"a", "2"}},
         "%TAG !e! tag:example.com,2000:\n--- &top !e!config\na: 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string once = patched(c.in, c.keys);
        EXPECT_EQ(once, c.out);
        EXPECT_EQ(patched(once, c.keys), once);
    }
}

// Five patches in a row, as five starts give: the file does not grow.
TEST(YamlRoundTrip, RepeatedStartsDoNotGrowTheFile) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        std::string text = f.text;
        const std::string first = patched(text, {{"port", "27015"}});
        for (int i = 0; i < 5; ++i) text = patched(text, {{"port", "27015"}});
        EXPECT_EQ(text, first);
    }
}

std::string directives(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "%TAG !e" + std::to_string(i) + "! tag:example.com,2000:" + std::to_string(i) + ":\n";
    return s;
}

// The library checks every %TAG against those before it and looks every
// tag up through all of them: a file of many directives would stall the
// patch for minutes. A real file has a handful; one of many is refused
// before it is parsed, and stays as it was.
TEST(YamlDirectives, ManyDirectivesAreRefusedBeforeTheParse) {
    const std::string fine = directives(64) + "---\nport: !e63!port 1\n";
    auto ok = parseYamlFile(fine, {{"motd", "x"}}, "f");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, fine + "motd: x\n");

    ktest::TempDir tmp;
    ktest::LogCapture logs;
    std::string many = directives(60000) + "---\n";
    for (int i = 0; i < 60000; ++i) many += "k" + std::to_string(i) + ": !e" + std::to_string(i) + "!v x\n";
    tmp.write("srv/many.yml", many);
    tmp.write("srv/some.yml", directives(65) + "---\na: 1\n");
    const auto failed = ParseConfigFiles(
        korvane::Context::background(), nlohmann::json{{"many.yml", {{"parser", "yaml"}, {"find", {{"a", 2}}}}},
                       {"some.yml", {{"parser", "yaml"}, {"find", {{"a", 2}}}}}},
        (tmp / "srv").string(), {});
    EXPECT_EQ(failed, (std::vector<std::string>{"many.yml", "some.yml"}));
    EXPECT_EQ(korvane::read_file(tmp / "srv/many.yml").value(), many);
    EXPECT_EQ(korvane::read_file(tmp / "srv/some.yml").value(), directives(65) + "---\na: 1\n");
    EXPECT_NE(logs.text().find("Fehler bei some.yml: yaml parsen fehlgeschlagen: die Datei hat mehr als 64 Direktiven "
                               "(%YAML, %TAG), die Datei bleibt unverändert"),
              std::string::npos)
        << logs.text();
}

// What the library builds to hand over a scalar's text counts against the
// tree bound: a quoted text full of escapes on one line makes it cut the
// line into a piece per escape (some 32 bytes each, for one or two bytes of
// the file). The same escapes spread over lines, and the same bytes
// without escapes, are patched.
TEST(YamlTreeBound, WhatTheLibraryBuildsForAScalarCounts) {
    constexpr std::size_t kTree = 4u << 20;
    constexpr std::size_t kEscapes = 100000;  // 200 KB in the file, some 10 MiB in the library
    auto repeat = [](const std::string& unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        bool patched;
    } cases[] = {
        {"single-quoted, one line of ''", "motd: old\nt: '" + repeat("''", kEscapes) + "'\n", false},
        {"double-quoted, one line of \\n", "motd: old\nt: \"" + repeat("\\n", kEscapes) + "\"\n", false},
        {"a key of escapes", "motd: old\n\"" + repeat("\\t", kEscapes) + "\": 1\n", false},
        {"single-quoted, one escape a line", "motd: old\nt: '" + repeat("''\n  ", kEscapes) + "'\n", true},
        {"double-quoted, one escape a line", "motd: old\nt: \"" + repeat("\\n\n  ", kEscapes) + "\"\n", true},
        {"double-quoted without escapes", "motd: old\nt: \"" + repeat("xx", kEscapes) + "\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseYamlFile(c.text, {{"motd", "new"}}, "f", SIZE_MAX, 0, kTree);
        if (c.patched) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(r->starts_with("motd: new\n"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "yaml parsen fehlgeschlagen: " + treeLimitPassed(kTree).text());
        }
    }
    // With the real bound: a file at the read cap of one such line is refused.
    const std::string big = "motd: old\nt: '" + repeat("''", (kMaxConfigFileBytes - 64) / 2) + "'\n";
    auto r = parseYamlFile(big, {{"motd", "new"}}, "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "yaml parsen fehlgeschlagen: " + treeLimitPassed(kMaxTreeBytes).text());
}

// The library takes time with the square of a run of blank lines inside
// one value to give its text (a million of them: many minutes, while
// every other apply waits), and a block text keeps a piece per line of it.
// A value of more than a few in a row is refused before its text is taken,
// whatever its style; the same blank lines between keys are no value's.
TEST(YamlTreeBound, LongRunsOfBlankLinesInAValueAreRefused) {
    auto lines = [](const char* line, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += line;
        return s;
    };
    struct Style {
        const char* name;
        std::string (*text)(const std::string& run);
    } styles[] = {
        {"literal, kept", [](const std::string& run) { return "t: |+\n  x\n" + run + "k: 1\n"; }},
        {"literal, clipped, blanks after it", [](const std::string& run) { return "t: |\n  x\n" + run + "k: 1\n"; }},
        {"folded", [](const std::string& run) { return "t: >\n  x\n" + run + "  y\nk: 1\n"; }},
        {"single-quoted", [](const std::string& run) { return "t: 'x\n" + run + "  y'\nk: 1\n"; }},
        {"double-quoted", [](const std::string& run) { return "t: \"x\n" + run + "  y\"\nk: 1\n"; }},
        {"plain", [](const std::string& run) { return "t: x\n" + run + "  y\nk: 1\n"; }},
    };
    for (const auto& st : styles) {
        SCOPED_TRACE(st.name);
        for (const char* blank : {"\n", "  \n"}) {
            const std::string in = st.text(lines(blank, 64));
            std::string want = in;
            want[want.size() - 2] = '2';  // "k: 2"
            auto fine = parseYamlFile(in, {{"k", "2"}}, "f");
            ASSERT_TRUE(fine) << fine.error().text();
            EXPECT_EQ(load(*fine), load(want));
            auto refused = parseYamlFile(st.text(lines(blank, 65)), {{"k", "2"}}, "f");
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().text().starts_with("yaml parsen fehlgeschlagen: ein Wert ab Zeile ")) << refused.error().text();
            EXPECT_TRUE(refused.error().text().ends_with(
                " hat mehr als 64 Leerzeilen in Folge, die Datei bleibt unverändert")) << refused.error().text();
        }
    }
    // Between keys, any number of them.
    EXPECT_TRUE(parseYamlFile("a: 1\n" + lines("\n", 100000) + "k: 1\n", {{"k", "2"}}, "f"));

    // Through the patcher, a file at the read cap that is one such value.
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string big = "motd: old\nt: |+\n  x\n" + lines("\n", (kMaxConfigFileBytes - 64));
    tmp.write("srv/blank.yml", big);
    EXPECT_EQ(ParseConfigFiles(korvane::Context::background(),
                               nlohmann::json{{"blank.yml", {{"parser", "yaml"}, {"find", {{"motd", "new"}}}}}},
                               (tmp / "srv").string(), {}),
              std::vector<std::string>{"blank.yml"});
    EXPECT_EQ(korvane::read_file(tmp / "srv/blank.yml").value(), big);
}

}  // namespace
