// The bound on what the tree writers give back. Written back with four
// blanks per level and one line per element, a file nested deep in compact
// or flow form grows with the square of its depth; past the bound a writer
// stops and fails, and the patcher leaves the file as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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
        "a: 1\na:\n  b: 2\n",
    };
    const std::string jsons[] = {
        R"({"a":{"b":[1,{"c":[[]]},{}],"d":"x"},"e":[[1,2],[3]]})",
        R"([[{"a":[1]}],{"b":{"c":{"d":null}}}])",
        R"({"a":{"x":[1,2,3]},"a":1,"b":[{"x":1},{"x":2}]})",
    };
    const FlatKeys keys = {{"a.b", "2"}, {"b.*.x", "3"}, {"new.key", "v"}};
    for (const auto& y : yamls) {
        auto full = parseYamlFile(y, keys, "f", SIZE_MAX);
        ASSERT_TRUE(full) << y << full.error().text();
        EXPECT_TRUE(parseYamlFile(y, keys, "f", full->size())) << y;
    }
    for (const auto& j : jsons) {
        auto full = parseJsonFile(j, keys, "f", SIZE_MAX);
        ASSERT_TRUE(full) << j << full.error().text();
        EXPECT_TRUE(parseJsonFile(j, keys, "f", full->size())) << j;
    }
}

TEST(WriteBound, LimitIsTenMiBOrFourTimesTheFile) {
    struct Case { std::size_t in, limit; } cases[] = {
        {0, 10u << 20},
        {1234, 10u << 20},
        {(10u << 20) / 4, 10u << 20},
        {3u << 20, 12u << 20},
        {10u << 20, 40u << 20},
        {SIZE_MAX / 2, SIZE_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(writeLimit(c.in), c.limit) << c.in;
}

// Through the patcher with its real bound: the files that would pass
// 10 MiB stay byte for byte and are reported; a plain file beside them is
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
    auto failed = ParseConfigFiles(json{{"deep.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}},
                                        {"deep.json", {{"parser", "json"}, {"find", {{"a", 1}}}}},
                                        {"ok.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}},
                                        // A line writer adds only the patch's lines: held to the bound after it.
                                        {"long.cfg", {{"parser", "text"}, {"find", {{"k", std::string(11u << 20, 'x')}}}}},
                                        {"missing.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}}},
                                   base.string(), {});
    const long hwmAfter = ktest::proc_status_kb(0, "VmHWM");
    EXPECT_EQ(failed, (std::vector<std::string>{"deep.json", "deep.yml", "long.cfg"}));
    EXPECT_EQ(korvane::read_file(base / "long.cfg").value(), "k 1\n");
    EXPECT_EQ(korvane::read_file(base / "deep.yml").value(), deepYaml);
    EXPECT_EQ(korvane::read_file(base / "deep.json").value(), deepJson);
    EXPECT_EQ(korvane::read_file(base / "ok.yml").value(), "a: 1\n");
    const std::string text = logs.text();
    for (const char* f : {"yaml", "json"})
        EXPECT_NE(text.find(fmt::format("Fehler bei deep.{}: {} serialisieren fehlgeschlagen: der neue Inhalt wäre "
                                        "größer als 10485760 Bytes, die Datei bleibt unverändert",
                                        f[0] == 'y' ? "yml" : "json", f)),
                  std::string::npos)
            << text;
    EXPECT_NE(text.find("Fehler bei long.cfg: datei schreiben fehlgeschlagen: " + (base / "long.cfg").string() +
                        ": der neue Inhalt wäre größer als 10485760 Bytes"),
              std::string::npos);
    EXPECT_LT(hwmAfter - hwmBefore, 512L * 1024) << "kB added to the peak";

    // The start patches through the slot object the daemon hands it: the same bound.
    Patcher slot;
    static_cast<korvane::parser::ConfigFilePatcher&>(slot).ParseConfigFiles(
        json{{"deep.yml", {{"parser", "yaml"}, {"find", {{"a", 2}}}}}}, base.string(), {});
    EXPECT_EQ(korvane::read_file(base / "deep.yml").value(), deepYaml);
}

}  // namespace
