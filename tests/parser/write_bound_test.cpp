// The bound on what the tree writers give back. Written back with four
// blanks per level and one line per element, a file nested deep in compact
// or flow form grows with the square of its depth; past the bound a writer
// stops and fails, and the patcher leaves the file as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"
#include "support/nested_config.hpp"
#include "support/support.hpp"

namespace {

using namespace korvane::parser;
using nlohmann::json;
namespace fs = std::filesystem;

using ktest::nestedJson;
using ktest::nestedYaml;

using Writer = std::function<korvane::Result<std::string>(std::string_view, std::size_t)>;
const Writer yaml = [](std::string_view t, std::size_t limit) { return parseYamlFile(t, {{"x", "1"}}, "f", limit); };
const Writer jsonW = [](std::string_view t, std::size_t limit) { return parseJsonFile(t, {{"x", "1"}}, "f", limit); };

TEST(WriteBound, TreeWritersStopAtTheirLimit) {
    const std::string deepYaml = nestedYaml(20), deepJson = nestedJson(10);
    // One text far longer than its file once escaped ("<" becomes \u003c).
    const std::string escaped = "{\"t\":\"" + std::string(100000, '<') + "\"}";
    // A long comment on every line of a deep mapping: each is indented anew.
    std::string comments = "a:\n";
    for (std::size_t d = 1; d < 60; ++d) comments += std::string(d, ' ') + "a:\n";
    comments += std::string(60, ' ') + "b: 1\n";
    for (int i = 0; i < 2000; ++i) comments += std::string(60, ' ') + "# c\n";
    comments += std::string(60, ' ') + "c: 2\n";
    struct Case {
        const char* name;
        const Writer& writer;
        std::string text;
        const char* refusal;  // the writer's own prefix
    } cases[] = {
        {"compact YAML sequences", yaml, deepYaml, "yaml serialisieren fehlgeschlagen: "},
        {"YAML comments", yaml, comments, "yaml serialisieren fehlgeschlagen: "},
        {"nested JSON lists", jsonW, deepJson, "json serialisieren fehlgeschlagen: "},
        {"escaped JSON text", jsonW, escaped, "json serialisieren fehlgeschlagen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = c.writer(c.text, SIZE_MAX);
        ASSERT_TRUE(full) << full.error().text();
        ASSERT_GT(full->size(), 2 * c.text.size()) << "the case does not grow";
        // The whole text fits a limit of its size; one byte less, and the
        // writer refuses, as it does at a small fraction of it.
        auto exact = c.writer(c.text, full->size());
        ASSERT_TRUE(exact) << exact.error().text();
        EXPECT_EQ(*exact, *full);
        for (std::size_t limit : {full->size() - 1, full->size() / 10}) {
            auto r = c.writer(c.text, limit);
            ASSERT_FALSE(r) << limit;
            EXPECT_EQ(r.error().text(), c.refusal + writeLimitPassed(limit).text());
        }
    }
}

// A tree is given up early, once its layout alone would pass the limit;
// what the patch replaces does not count, so a deep part that a key sets
// to a value is no reason to refuse the file.
TEST(WriteBound, WhatThePatchReplacesDoesNotCount) {
    struct Case {
        const char* name;
        korvane::Result<std::string> (*writer)(std::string_view, const FlatKeys&, const std::string&, std::size_t,
                                               std::size_t, std::size_t);
        std::string text;
        FlatKeys keys;
        std::string out;  // empty: refused
    } cases[] = {
        {"YAML value set", parseYamlFile, nestedYaml(20), {{"data", "1"}}, "data: 1\n"},
        {"YAML value below", parseYamlFile, nestedYaml(20), {{"data.x", "1"}}, ""},
        {"YAML other key", parseYamlFile, nestedYaml(20), {{"other", "1"}}, ""},
        {"JSON member set", parseJsonFile, nestedJson(10), {{"data", "1"}}, "{\n    \"data\": 1\n}\n"},
        {"JSON every element", parseJsonFile, nestedJson(2), {{"data.*", "2"}},
         "{\n    \"data\": [\n        2,\n        2\n    ]\n}\n"},
        {"JSON other member", parseJsonFile, nestedJson(10), {{"other", "1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.writer(c.text, c.keys, "f", 4096, 0, SIZE_MAX);
        if (c.out.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(writeLimitPassed(4096).text()), std::string::npos) << r.error().text();
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.out);
        }
    }
}

// The early count never passes what is written: every layout fits a limit
// of exactly its own written size.
TEST(WriteBound, EveryLayoutFitsItsOwnSize) {
    const std::string yamls[] = {
        "a:\n  b:\n    - x\n    - y: 1\n      z: [1, 2]\n  c: &k\n    d: 1\n  e: *k\n",
        "- - - 1\n  - - a: 1\n      b:\n       - 2\n- !!map\n  q: 1\n- &x\n  r: 2\n",
        "s: |\n  text\n  more\nt: >-\n  folded\n# end\nu: {a: {b: [1, {c: 2}]}}\n",
        "? [complex, key]\n: v\nw:\n- 1\n- 2\n",
        "a: 1\nc:\n  b: 2\n",
    };
    const std::string jsons[] = {
        R"({"a":{"b":[1,{"c":[[]]},{}],"d":"x"},"e":[[1,2],[3]]})",
        R"([[{"a":[1]}],{"b":{"c":{"d":null}}}])",
        R"({"a":{"x":[1,2,3]},"a":1,"b":[{"x":1},{"x":2}]})",
    };
    const FlatKeys all = {{"a.b", "2"}, {"b.*.x", "3"}, {"new.key", "v"}};
    // Of the keys, those the layout lets set (one through a list or a plain
    // value refuses the file).
    auto settable = [&](auto writer, const std::string& text) {
        FlatKeys keys;
        for (const auto& kv : all)
            if (writer(text, FlatKeys{kv}, "f", SIZE_MAX, 0, SIZE_MAX)) keys.insert(kv);
        return keys;
    };
    for (const auto& y : yamls) {
        const FlatKeys keys = settable(
            [](auto&&... a) { return parseYamlFile(a...); }, y);
        auto full = parseYamlFile(y, keys, "f", SIZE_MAX);
        ASSERT_TRUE(full) << y << full.error().text();
        EXPECT_TRUE(parseYamlFile(y, keys, "f", full->size())) << y;
    }
    for (const auto& j : jsons) {
        const FlatKeys keys = settable(
            [](auto&&... a) { return parseJsonFile(a...); }, j);
        auto full = parseJsonFile(j, keys, "f", SIZE_MAX);
        ASSERT_TRUE(full) << j << full.error().text();
        EXPECT_TRUE(parseJsonFile(j, keys, "f", full->size())) << j;
    }
}

// Never beyond what the patcher reads again.
TEST(WriteBound, LimitIsOneMiBOrFourTimesTheInputUpToTheReadCap) {
    struct Case { std::size_t in, limit; } cases[] = {
        {0, 1u << 20},
        {1234, 1u << 20},
        {(1u << 20) / 4, 1u << 20},
        {1u << 20, 4u << 20},
        {(10u << 20) / 4, 10u << 20},
        {3u << 20, 10u << 20},
        {10u << 20, 10u << 20},
        {SIZE_MAX / 2, 10u << 20},
    };
    for (const auto& c : cases) EXPECT_EQ(writeLimit(c.in), c.limit) << c.in;
}

// Through the patcher with its real bound: the files that would pass
// their limit stay byte for byte and are reported; a plain file beside them is
// patched. The writer stops early: the test process never holds the text
// the file would have become (over 1 GiB for the JSON one).
TEST(WriteBound, PatcherLeavesOversizedFilesAndNamesThem) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const fs::path base = tmp / "srv";
    const std::string deepYaml = nestedYaml(100), deepJson = nestedJson(4500);
    tmp.write("srv/deep.yml", deepYaml);
    tmp.write("srv/deep.json", deepJson);
    tmp.write("srv/ok.yml", "a: 0\n");
    tmp.write("srv/long.cfg", "k 1\n");
    const long hwmBefore = ktest::proc_status_kb(0, "VmHWM");
    auto failed = ParseConfigFiles(korvane::Context::background(), json{{"deep.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}},
                                        {"deep.json", {{"parser", "json"}, {"find", {{"a", 1}}}}},
                                        {"ok.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}},
                                        // A line writer adds only the patch's lines: held to the bound after it.
                                        {"long.cfg", {{"parser", "text"}, {"find", {{"k", "k " + std::string(11u << 20, 'x')}}}}},
                                        {"missing.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}}},
                                   base.string(), {});
    const long hwmAfter = ktest::proc_status_kb(0, "VmHWM");
    EXPECT_EQ(failed, (std::vector<std::string>{"deep.json", "deep.yml", "long.cfg"}));
    EXPECT_EQ(korvane::read_file(base / "long.cfg").value(), "k 1\n");
    EXPECT_EQ(korvane::read_file(base / "deep.yml").value(), deepYaml);
    EXPECT_EQ(korvane::read_file(base / "deep.json").value(), deepJson);
    EXPECT_EQ(korvane::read_file(base / "ok.yml").value(), "a: 1\n");
    const std::string text = logs.text();
    // A file's limit: writeLimit of its text and the patch's keys ("a", "1").
    for (const auto& [file, kind, in] : {std::tuple{"deep.yml", "yaml", &deepYaml}, {"deep.json", "json", &deepJson}})
        EXPECT_NE(text.find(fmt::format("Fehler bei {}: {} serialisieren fehlgeschlagen: der neue Inhalt wäre "
                                        "größer als {} Bytes, die Datei bleibt unverändert",
                                        file, kind, writeLimit(in->size() + 2))),
                  std::string::npos)
            << text;
    EXPECT_NE(text.find("Fehler bei long.cfg: datei schreiben fehlgeschlagen: " + (base / "long.cfg").string() +
                        ": der neue Inhalt wäre größer als 10485760 Bytes"),
              std::string::npos);
    EXPECT_LT(hwmAfter - hwmBefore, 512L * 1024) << "kB added to the peak";

    // The start patches through the slot object the daemon hands it: the same bound.
    // It gives the start the file with its reason.
    Patcher slot;
    const auto notPatched = static_cast<korvane::parser::ConfigFilePatcher&>(slot).ParseConfigFiles(
        korvane::Context::background(), json{{"deep.yml", {{"parser", "yaml"}, {"find", {{"a", 2}}}}}}, base.string(), {});
    EXPECT_EQ(korvane::read_file(base / "deep.yml").value(), deepYaml);
    ASSERT_EQ(notPatched.size(), 1u);
    EXPECT_EQ(notPatched[0].file, "deep.yml");
    EXPECT_EQ(notPatched[0].reason, fmt::format("yaml serialisieren fehlgeschlagen: der neue Inhalt wäre größer als {} "
                                                "Bytes, die Datei bleibt unverändert",
                                                writeLimit(deepYaml.size() + 2)));
}

// Text of about bytes: head, then unit over and over, then tail.
std::string repeated(const std::string& head, const std::string& unit, const std::string& tail, std::size_t bytes) {
    std::string s = head;
    s.reserve(bytes + tail.size());
    while (s.size() + unit.size() + tail.size() <= bytes) s += unit;
    return s + tail;
}
// The same with a number after each unit, for mappings (whose keys must differ).
std::string numbered(const std::string& head, const std::string& unit, const std::string& after,
                     const std::string& tail, std::size_t bytes) {
    std::string s = head;
    s.reserve(bytes + tail.size() + 32);
    for (std::size_t i = 0; s.size() + unit.size() + after.size() + tail.size() + 8 <= bytes; ++i)
        s += unit + std::to_string(i) + after;
    return s + tail;
}

// The tree a file is read into is bounded in every style: what it would hold
// in memory, not how its text is laid out. A flow collection that no key
// walks into is not built at all (it is written back from its source).
TEST(TreeBound, EveryStyleCountsAgainstTheTreeBound) {
    constexpr std::size_t kTree = 64 * 1024;
    constexpr std::size_t kBytes = 200 * 1024;  // far more nodes than kTree holds
    const FlatKeys port = {{"port", "2"}};
    struct Case {
        const char* name;
        bool yaml;
        std::string text;
        bool patched;
        bool patchedUnbounded = true;  // with the real bound
    } cases[] = {
        {"YAML flow sequence", true, repeated("port: 1\nlist: [x", ",x", "]\n", kBytes), true},
        // Read within the bound; the key sent then cannot be set in a list.
        {"YAML flow sequence at the top", true, repeated("[x", ",\nx,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x", "]\n", kBytes), false, false},
        // The library itself holds such a line whole while it may still be a key.
        {"YAML flow sequence at the top on one line", true, repeated("[x", ",x", "]\n", kBytes), false, false},
        {"YAML flow mapping no key walks into", true, repeated("port: 1\nm: {k: 1", ", k: 1", "}\n", kBytes), true},
        {"YAML flow mapping a key walks into", true,
         numbered("{port: 1", ",\n k", ": 1", "}\n", kBytes), false},
        {"YAML block sequence", true, repeated("port: 1\nlist:\n", "- x\n", "", kBytes), false},
        {"YAML block mapping", true, numbered("port: 1\n", "k", ": 1\n", "", kBytes), false},
        {"YAML comments", true, repeated("port: 1\n", "# c\n", "", kBytes), false},
        {"YAML blank lines", true, repeated("port: 1\n", "\n", "", kBytes), false},
        {"JSON list", false, repeated("{\"port\":1,\"list\":[1", ",1", "]}", kBytes), false},
        {"JSON list of objects", false, repeated("{\"port\":1,\"list\":[{}", ",{}", "]}", kBytes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.yaml ? parseYamlFile(c.text, port, "f", SIZE_MAX, 0, kTree)
                        : parseJsonFile(c.text, port, "f", SIZE_MAX, 0, kTree);
        if (c.patched) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(*r == *parseYamlFile(c.text, port, "f", SIZE_MAX, 0, SIZE_MAX)) << "as without the bound";
            if (c.text.starts_with("port: 1")) {
                EXPECT_TRUE(r->starts_with("port: 2\n"));
            }
        } else if (std::string_view(c.name) == "YAML flow sequence at the top") {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find("Schlüssel \"port\" nicht gesetzt"), std::string::npos) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), std::string(c.yaml ? "yaml" : "json") + " parsen fehlgeschlagen: " +
                                            treeLimitPassed(kTree).text());
            // With the real bound the same file is patched.
            EXPECT_EQ(bool(c.yaml ? parseYamlFile(c.text, port, "f") : parseJsonFile(c.text, port, "f")),
                      c.patchedUnbounded);
        }
    }
}

// A member named twice holds only its last value: the first one's tree and
// layout are taken off again, and counting goes on for the rest of the file.
TEST(TreeBound, DuplicateMembersKeepBothBounds) {
    std::string big = "[";
    for (int i = 0; i < 1000; ++i) big += (i ? ",\"" : "\"") + std::string(40, 'v') + "\"";
    big += "]";
    constexpr std::size_t kTree = 200 * 1024;  // one copy of big, not two
    const FlatKeys keys = {{"x", "1"}};
    auto tree = [&](const std::string& text) { return parseJsonFile(text, keys, "f", SIZE_MAX, 0, kTree); };
    EXPECT_TRUE(tree("{\"a\":" + big + "}"));
    auto two = tree("{\"a\":" + big + ",\"b\":" + big + "}");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().text(), "json parsen fehlgeschlagen: " + treeLimitPassed(kTree).text());
    auto same = tree("{\"a\":" + big + ",\"a\":" + big + ",\"a\":" + big + "}");
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, *tree("{\"a\":" + big + "}"));

    // After a duplicate, a deep file is still given up early, on its layout,
    // long before its whole tree (more than kTree) is built.
    const std::string deep = "{\"x\":1,\"x\":2," + nestedJson(400).substr(1);
    ASSERT_FALSE(parseJsonFile(deep, keys, "f", SIZE_MAX, 0, kTree));
    auto r = parseJsonFile(deep, keys, "f", 4096, 0, kTree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "json serialisieren fehlgeschlagen: " + writeLimitPassed(4096).text());
}

// Through the patcher with its real bounds, files near the read cap: each
// is patched or stays byte for byte. A minified file is patched like the
// same file pretty-printed (which the write limit once refused for its
// growth); a flow list of millions of items is patched without building it;
// one the YAML library would hold whole is refused before it is parsed.
TEST(TreeBound, FilesUnderTheReadCapArePatchedOrLeftWhole) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const fs::path base = tmp / "srv";
    constexpr std::size_t kNear = (10u << 20) - 4096;
    constexpr int kObjects = 130000;  // about 2.5 MiB minified, 11.7 MiB written back
    std::string minified = "{\"port\":1,\"list\":[", pretty = "{\n  \"port\": 1,\n  \"list\": [\n",
                indented = "port: 1\nlist:\n";
    for (int i = 0; i < kObjects; ++i) {
        minified += (i ? "," : "") + std::string("{\"a\":{\"b\":{\"c\":1}}}");
        pretty += std::string(i ? ",\n" : "") + "    {\n      \"a\": {\n        \"b\": {\n          \"c\": 1\n" +
                  "        }\n      }\n    }";
        if (i < kObjects / 4) indented += "  - a:\n      b:\n        c: 1\n";
    }
    minified += "]}";
    pretty += "\n  ]\n}\n";
    struct Case {
        const char* file;
        std::string text;
        bool patched;
    } cases[] = {
        {"minified.json", minified, true},
        {"pretty.json", pretty, true},
        {"indented.yml", indented, true},
        {"flow.yml", repeated("port: 1\nlist: [x", ",x", "]\n", kNear), true},
        {"top.yml", repeated("[x", ",x", "]\n", kNear), false},
    };
    json files = json::object();
    for (const auto& c : cases) {
        ASSERT_LT(c.text.size(), 10u << 20) << c.file;
        tmp.write("srv/" + std::string(c.file), c.text);
        files[c.file] = {{"parser", std::string(c.file).ends_with(".yml") ? "yaml" : "json"}, {"find", {{"port", 2}}}};
    }
    const auto failed = ParseConfigFiles(korvane::Context::background(), files, base.string(), {});
    EXPECT_EQ(failed, (std::vector<std::string>{"top.yml"}));
    const std::string text = logs.text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string now = korvane::read_file(base / c.file).value();
        if (!c.patched) {
            EXPECT_EQ(now, c.text);
            EXPECT_NE(text.find(fmt::format("Fehler bei {}: yaml parsen fehlgeschlagen: {}", c.file,
                                            treeLimitPassed(kMaxTreeBytes).text())),
                      std::string::npos)
                << text.substr(0, 2000);
        } else if (std::string(c.file).ends_with(".json")) {
            auto j = json::parse(now);
            EXPECT_EQ(j["port"], 2);
            EXPECT_EQ(j["list"].size(), static_cast<std::size_t>(kObjects));
            EXPECT_EQ(j["list"][kObjects - 1]["a"]["b"]["c"], 1);
        } else {
            EXPECT_TRUE(now.starts_with("port: 2\n")) << now.substr(0, 100);
        }
    }
    EXPECT_EQ(korvane::read_file(base / "minified.json").value(), korvane::read_file(base / "pretty.json").value());
    // Written back from its source: only the patched value differs.
    const std::string flow = korvane::read_file(base / "flow.yml").value();
    EXPECT_EQ(flow.size(), cases[3].text.size());
    EXPECT_EQ(flow.substr(7), cases[3].text.substr(7));

    // The minified file written back in the writers' layout passed 10 MiB
    // as stored; it is read and patched again all the same (its indentation
    // does not count), and so is every file the patcher wrote.
    EXPECT_GT(fs::file_size(base / "minified.json"), static_cast<std::uintmax_t>(kMaxConfigFileBytes));
    json again = json::object();
    for (const auto& c : cases)
        if (c.patched)
            again[c.file] = {{"parser", std::string(c.file).ends_with(".yml") ? "yaml" : "json"}, {"find", {{"port", 3}}}};
    EXPECT_TRUE(ParseConfigFiles(korvane::Context::background(), again, base.string(), {}).empty()) << logs.text();
    EXPECT_EQ(json::parse(korvane::read_file(base / "minified.json").value())["port"], 3);
    EXPECT_TRUE(korvane::read_file(base / "indented.yml").value().starts_with("port: 3\n"));
}

}  // namespace
