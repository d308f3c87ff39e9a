// Patching one key of a large YAML and JSON configuration file (and of a YAML
// file that holds one flow list of millions of items) next to the
// plain parse and emit of the same text by the libraries the writers build on,
// and listing a folder of many files next to `ls -f | wc -l` on the same folder.
// Each case also reports the peak resident memory of one run in a child
// process ("peak_MB"); the listing with its reply also that peak over the
// reply's size ("peak_per_reply"). Sizes: KORVANE_BENCH_PATCH_MB (default 5) and
// KORVANE_BENCH_LIST_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <libfyaml.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "config/config.hpp"
#include "gameserver/files.hpp"
#include "gameserver/manager.hpp"
#include "parser/budget.hpp"
#include "parser/patcher.hpp"
#include "parser/writers.hpp"
#include "support/support.hpp"
#include "websocket/handlers_files.hpp"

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

// Runs fn once in a child process and returns the memory that run added at
// its peak, in MiB: the child's high-water mark (reset at its start) less its
// resident set before the run (the inherited input and code).
double runPeakMB(const std::function<void()>& fn) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::malloc_trim(0);  // free heap pages inherited from the parent are given back first
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = ktest::proc_status_kb(0, "VmRSS");
        fn();
        const double mb = static_cast<double>(ktest::proc_status_kb(0, "VmHWM") - before) / 1024.0;
        (void)!::write(p[1], &mb, sizeof mb);
        ::_exit(0);
    }
    ::close(p[1]);
    double mb = -1;
    if (pid > 0) {
        if (::read(p[0], &mb, sizeof mb) != static_cast<ssize_t>(sizeof mb)) mb = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(p[0]);
    return mb;
}

const parser::FlatKeys kKey{{"target.port", "27015"}};

void patchYaml() {
    auto out = parser::parseYamlFile(yamlText(), kKey, "bench.yml");
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->size());
}

// A game's list in flow form on one line, as large as the read cap allows:
// millions of items that the patch writes back from the source.
const std::string& flowListText() {
    static const std::string text = [] {
        std::string s = "port: 1\nlist: [x";
        const std::size_t bytes = std::min<std::size_t>(patchBytes() * 2, parser::kMaxConfigFileBytes - 4096);
        s.reserve(bytes + 2);
        while (s.size() + 2 < bytes) s += ",x";
        return s + "]\n";
    }();
    return text;
}

void patchFlowList() {
    auto out = parser::parseYamlFile(flowListText(), {{"port", "27015"}}, "bench.yml");
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->size());
}

void emitYaml() {
    const std::string& t = yamlText();
    fy_parse_cfg cfg{};
    // Comments kept, as the patcher keeps them; the duplicate-key check of
    // the library's document builder is quadratic in the size of a mapping
    // (many seconds for this file) and is left out.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_PARSE_COMMENTS | FYPCF_ALLOW_DUPLICATE_KEYS);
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
    (void)yamlText();  // the inputs are built before anything is measured
    (void)jsonText();
    (void)flowListText();
    const double peak = runPeakMB(Fn);
    for (auto _ : state) Fn();
    state.counters["run_peak_MB"] = peak;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(patchBytes()));
}

BENCHMARK(BM_Run<patchYaml>)->Name("Patch/YamlOneKey")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<patchFlowList>)->Name("Patch/YamlFlowListOneKey")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<emitYaml>)->Name("Patch/YamlParseAndEmitBaseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<patchJson>)->Name("Patch/JsonOneKey")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<emitJson>)->Name("Patch/JsonParseAndDumpBaseline")->Unit(benchmark::kMillisecond);

// Eight or sixteen patches at once, each of its own large file (YAML and
// JSON in turn), as starts and applies run them: the budget they share
// bounds the process, however many run.
void BM_ConcurrentPatches(benchmark::State& state) {
    const auto patches = static_cast<int>(state.range(0));
    const auto budget = static_cast<std::size_t>(state.range(1)) << 20;  // 0: the host's
    ktest::TempDir tmp;
    const fs::path base = tmp / "srv";
    nlohmann::json files = nlohmann::json::object();
    for (int i = 0; i < patches; ++i) {
        const bool yaml = i % 2 == 0;
        const std::string name = "f" + std::to_string(i) + (yaml ? ".yml" : ".json");
        tmp.write("srv/" + name, yaml ? yamlText() : jsonText());
        files[name] = {{"parser", yaml ? "yaml" : "json"}, {"find", {{"target", {{"port", 27015}}}}}};
    }
    auto run = [&] {
        parser::setPatchBudgetForTesting(budget);
        std::vector<std::jthread> starts;
        for (auto it = files.begin(); it != files.end(); ++it)
            starts.emplace_back([&, one = nlohmann::json{{it.key(), it.value()}}] {
                if (!parser::ParseConfigFiles(Context::background(), one, base.string(), {}).empty()) std::abort();
            });
    };
    const double peak = runPeakMB(run);
    for (auto _ : state) run();
    parser::setPatchBudgetForTesting(budget);
    state.counters["patches"] = patches;
    state.counters["budget_MB"] = static_cast<double>(parser::patchBudget().capacity() >> 20);
    state.counters["run_peak_MB"] = peak;
    parser::setPatchBudgetForTesting(0);
}
BENCHMARK(BM_ConcurrentPatches)->Name("Patch/Concurrent")->Args({8, 0})->Args({16, 0})->Args({8, 512})->Args({16, 512})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A server folder whose "serverfiles" root holds many small files.
struct ListFolder {
    ktest::TempDir tmp;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<gameserver::Runtime> rt = std::make_shared<gameserver::Runtime>();
    gameserver::Manager manager{rt};
    fs::path root;
    std::size_t files = envSize("KORVANE_BENCH_LIST_FILES", 100000);

    ListFolder() {
        cfg->Filesystem.BaseDirectory = tmp.path().string();
        rt->config = cfg;
        root = tmp.path() / "s1" / "serverfiles" / "many";
        fs::create_directories(root);
        for (std::size_t i = 0; i < files; ++i) std::ofstream(root / ("file_" + std::to_string(i) + ".dat")) << "x";
    }
};

ListFolder& listFolder() {
    static ListFolder f;
    return f;
}

// The reply frame as the daemon writes it, straight from the entries.
std::size_t listOnce() {
    auto frame = websocket::fileListFrame(listFolder().manager, "c1", "s1", "many");
    if (!frame) std::abort();
    benchmark::DoNotOptimize(frame->data());
    return frame->size();
}

void BM_ListFolder(benchmark::State& state) {
    auto& f = listFolder();
    const double peak = runPeakMB([] { (void)listOnce(); });
    const std::size_t replyBytes = listOnce();
    for (auto _ : state) listOnce();
    const double replyMB = static_cast<double>(replyBytes) / (1 << 20);
    state.counters["files"] = static_cast<double>(f.files);
    state.counters["reply_MB"] = replyMB;
    state.counters["run_peak_MB"] = peak;
    state.counters["peak_per_reply"] = peak / replyMB;
}
BENCHMARK(BM_ListFolder)->Name("Files/ListWithReply")->Unit(benchmark::kMillisecond);

void listEntriesOnce() {
    auto r = gameserver::HandleFileList(listFolder().manager, "s1", "many");
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize((*r)->size());
}

void BM_ListEntries(benchmark::State& state) {
    (void)listFolder();
    state.counters["run_peak_MB"] = runPeakMB(listEntriesOnce);
    for (auto _ : state) listEntriesOnce();
}
BENCHMARK(BM_ListEntries)->Name("Files/ListEntries")->Unit(benchmark::kMillisecond);

void shellBaseline(benchmark::State& state, const std::string& ls) {
    const std::string cmd = ls + " '" + listFolder().root.string() + "' | wc -l > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ls failed");
}
// Names only, unsorted (no stat per entry).
BENCHMARK_CAPTURE(shellBaseline, plain, std::string("ls -f"))->Name("Files/LsNamesBaseline")->Unit(benchmark::kMillisecond)->UseRealTime();
// Names with size, mode and time (one stat per entry), unsorted.
BENCHMARK_CAPTURE(shellBaseline, longform, std::string("ls -lU --full-time"))->Name("Files/LsLongBaseline")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
