// Patching one key of a large YAML and JSON configuration file next to the
// plain parse and emit of the same text by the libraries the writers build on,
// and listing a folder of many files next to `ls -f | wc -l` on the same folder.
// Each case also reports the peak resident memory of one run in a child
// process ("peak_MB"). Sizes: KORVANE_BENCH_PATCH_MB (default 5) and
// KORVANE_BENCH_LIST_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <libfyaml.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/process.hpp"
#include "config/config.hpp"
#include "gameserver/files.hpp"
#include "gameserver/manager.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/support.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

std::size_t envSize(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::atol(v)) : fallback;
}

std::size_t patchBytes() { return envSize("KORVANE_BENCH_PATCH_MB", 5) << 20; }

// A plugin-style YAML file: sections of commented keys with lists and quoted texts.
const std::string& yamlText() {
    static const std::string text = [] {
        std::string s = "# generated configuration\n";
        for (int i = 0; s.size() < patchBytes(); ++i) {
            s += "section" + std::to_string(i) + ":\n";
            s += "    # the section's switch\n";
            s += "    enabled: true\n";
            s += "    name: \"Section number " + std::to_string(i) + "\"\n";
            s += "    limit: " + std::to_string(i * 7) + "\n";
            s += "    ratio: 0.75\n";
            s += "    worlds:\n        - world\n        - world_nether\n";
            s += "    message: 'Welcome, player'  # shown at join\n";
        }
        s += "target:\n    port: 25565\n";
        return s;
    }();
    return text;
}

// A settings file with long ids, nested objects and arrays.
const std::string& jsonText() {
    static const std::string text = [] {
        nlohmann::ordered_json root = nlohmann::ordered_json::object();
        auto& entries = root["entries"] = nlohmann::ordered_json::array();
        std::size_t approx = 0;
        for (long long i = 0; approx < patchBytes(); ++i) {
            nlohmann::ordered_json e;
            e["id"] = 76561198000000000LL + i;
            e["name"] = "player " + std::to_string(i);
            e["score"] = i * 3;
            e["ratio"] = 0.5;
            e["flags"] = {true, false, nullptr};
            e["home"] = {{"x", i}, {"y", 64}, {"z", -i}};
            entries.push_back(std::move(e));
            approx += 150;
        }
        root["target"] = {{"port", 25565}};
        return root.dump(4);
    }();
    return text;
}

// Runs fn once in a child process and returns that child's peak resident set in MiB.
double childPeakMB(const std::function<void()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    struct rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

const parser::FlatKeys kKey{{"target.port", "27015"}};

void patchYaml() {
    auto out = parser::parseYamlFile(yamlText(), kKey, "bench.yml");
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->size());
}

void emitYaml() {
    const std::string& t = yamlText();
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_PARSE_COMMENTS | FYPCF_QUIET);
    fy_document* doc = fy_document_build_from_string(&cfg, t.data(), t.size());
    if (!doc) std::abort();
    char* s = fy_emit_document_to_string(doc, static_cast<fy_emitter_cfg_flags>(FYECF_DEFAULT | FYECF_OUTPUT_COMMENTS));
    benchmark::DoNotOptimize(s);
    std::free(s);
    fy_document_destroy(doc);
}

void patchJson() {
    auto out = parser::parseJsonFile(jsonText(), kKey, "bench.json");
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->size());
}

void emitJson() {
    auto j = nlohmann::ordered_json::parse(jsonText());
    std::string s = j.dump(2);
    benchmark::DoNotOptimize(s.size());
}

template <void (*Fn)()>
void BM_Run(benchmark::State& state) {
    Fn();  // the static input is built before the first timed run
    for (auto _ : state) Fn();
    state.counters["peak_MB"] = childPeakMB(Fn);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(patchBytes()));
}

BENCHMARK(BM_Run<patchYaml>)->Name("Patch/YamlOneKey")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<emitYaml>)->Name("Patch/YamlParseAndEmitBaseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<patchJson>)->Name("Patch/JsonOneKey")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<emitJson>)->Name("Patch/JsonParseAndDumpBaseline")->Unit(benchmark::kMillisecond);

// A server folder whose "serverfiles" root holds many small files.
struct ListFolder {
    ktest::TempDir tmp;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    gameserver::Manager manager;
    fs::path root;
    std::size_t files = envSize("KORVANE_BENCH_LIST_FILES", 100000);

    ListFolder() {
        cfg->Filesystem.BaseDirectory = tmp.path().string();
        manager.SetConfig(cfg);
        root = tmp.path() / "s1" / "serverfiles" / "many";
        fs::create_directories(root);
        for (std::size_t i = 0; i < files; ++i) std::ofstream(root / ("file_" + std::to_string(i) + ".dat")) << "x";
    }
};

ListFolder& listFolder() {
    static ListFolder f;
    return f;
}

void listOnce() {
    auto r = gameserver::HandleFileList(listFolder().manager, "s1", "many");
    if (!r || !*r) std::abort();
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : **r) files.push_back(gameserver::to_json(f));
    benchmark::DoNotOptimize(files.dump().size());
}

void BM_ListFolder(benchmark::State& state) {
    auto& f = listFolder();
    std::size_t replyBytes = 0;
    {
        auto r = gameserver::HandleFileList(f.manager, "s1", "many");
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& e : **r) files.push_back(gameserver::to_json(e));
        replyBytes = files.dump().size();
    }
    for (auto _ : state) listOnce();
    state.counters["files"] = static_cast<double>(f.files);
    state.counters["reply_MB"] = static_cast<double>(replyBytes) / (1 << 20);
    state.counters["peak_MB"] = childPeakMB(listOnce);
}
BENCHMARK(BM_ListFolder)->Name("Files/List")->Unit(benchmark::kMillisecond);

void BM_LsBaseline(benchmark::State& state) {
    auto& f = listFolder();
    const std::string cmd = "ls -f '" + f.root.string() + "' | wc -l > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ls failed");
    }
}
BENCHMARK(BM_LsBaseline)->Name("Files/LsBaseline")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
