#pragma once
// The readers games use, run over the files a patch wrote (tests/parser/
// readers), and a run of one patch per case through the patcher's entry, each
// case a copy of one fixture, patched twice.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "parser/patcher.hpp"
#include "support/support.hpp"

namespace ktest {

inline const std::string kParserTests = KORVANE_PARSER_TESTS_DIR;

inline std::string fixtureText(const std::string& name) {
    auto t = korvane::read_file(kParserTests + "/fixtures/" + name);
    EXPECT_TRUE(t) << name;
    return t.value_or("");
}

// One reading (JSON) per file, in order: the reader prints one line per file.
inline std::vector<nlohmann::json> readWith(std::vector<std::string> argv, const std::vector<std::filesystem::path>& files) {
    for (const auto& f : files) argv.push_back(f.string());
    korvane::ProcessOptions o;
    o.timeout = std::chrono::minutes(5);  // only against a hang
    o.merge_stderr = false;
    auto r = korvane::run_process(korvane::Context::background(), argv, o);
    std::vector<nlohmann::json> out;
    if (!r || !r->success()) {
        ADD_FAILURE() << argv[0] << " failed: " << (r ? r->output + r->error_output : r.error().text());
        return out;
    }
    for (std::size_t s = 0; s < r->output.size();) {
        std::size_t e = r->output.find('\n', s);
        if (e == std::string::npos) e = r->output.size();
        out.push_back(nlohmann::json::parse(r->output.substr(s, e - s)));
        s = e + 1;
    }
    EXPECT_EQ(out.size(), files.size()) << r->error_output;
    out.resize(files.size());
    return out;
}

inline std::vector<nlohmann::json> readProperties(const std::vector<std::filesystem::path>& files) {
    return readWith({"java", kParserTests + "/readers/PropsReader.java"}, files);
}
// As java.util.Properties reads an input stream: every byte an ISO-8859-1 character.
inline std::vector<nlohmann::json> readPropertyBytes(const std::vector<std::filesystem::path>& files) {
    return readWith({"java", kParserTests + "/readers/PropsReader.java", "--bytes"}, files);
}
// last: Python's configparser; first: a reader that takes the first of a repeated key.
inline std::vector<nlohmann::json> readIni(const std::string& which, const std::vector<std::filesystem::path>& files) {
    return readWith({"/usr/bin/python3", kParserTests + "/readers/ini_reader.py", which}, files);
}
inline std::vector<nlohmann::json> readXml(const std::vector<std::filesystem::path>& files) {
    return readWith({"/usr/bin/python3", kParserTests + "/readers/xml_reader.py"}, files);
}

// One file per case, each the fixture patched with its find object, all in
// one call of the patcher (as the apply and the start make it), then patched
// a second time with the same object.
struct PatchRun {
    std::vector<std::filesystem::path> files;
    std::vector<std::string> names;
    std::vector<std::string> failed;        // of the first patch
    std::vector<std::string> once, twice;   // the files' bytes after each patch
};

inline PatchRun patchEach(const TempDir& tmp, const std::string& original, const std::string& ext,
                          const std::string& parser, const std::vector<nlohmann::json>& finds) {
    PatchRun run;
    const auto base = tmp / "srv";
    nlohmann::json files = nlohmann::json::object();
    for (std::size_t i = 0; i < finds.size(); ++i) {
        run.names.push_back("case" + std::to_string(1000 + i) + ext);
        run.files.push_back(base / run.names.back());
        tmp.write("srv/" + run.names.back(), original);
        files[run.names.back()] = {{"parser", parser}, {"find", finds[i]}};
    }
    const auto ctx = korvane::Context::background();
    run.failed = korvane::parser::ParseConfigFiles(ctx, files, base.string(), {});
    for (const auto& f : run.files) run.once.push_back(korvane::read_file(f).value_or("<missing>"));
    korvane::parser::ParseConfigFiles(ctx, files, base.string(), {});
    for (const auto& f : run.files) run.twice.push_back(korvane::read_file(f).value_or("<missing>"));
    return run;
}

inline bool named(const PatchRun& run, std::size_t i) {
    return std::find(run.failed.begin(), run.failed.end(), run.names[i]) != run.failed.end();
}

}  // namespace ktest
