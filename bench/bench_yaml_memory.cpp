// What one YAML file a tenant may write costs a whole process that patches
// it: each case is a fresh process (this program run again) that patches one
// file of about the read cap through the patcher and reports its own
// resident high-water mark ("process_peak_MB") and what the patch added to
// the resident set it had before ("patch_peak_MB"), and whether the file was
// patched or refused. Files: a single-quoted text of "''" escapes and a
// double-quoted one of "\n" escapes on one line (the library would cut the
// line into one piece per escape), the same escapes spread over lines of
// 64 KiB, a block text that is one run of blank lines (the library takes
// time with the square of such a run) and one of runs of as many as a value
// may hold, and a plugin-style file of ordinary entries (a quarter of the
// size: the tree bound refuses such a file near the read cap). Build it without the
// sanitizers for figures that stand for the daemon.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "parser/patcher.hpp"
#include "support/support.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = parser::kMaxConfigFileBytes - 4096;

std::string fill(const std::string& head, const std::string& unit, const std::string& lineEnd,
                 std::size_t lineBytes, const std::string& tail, std::size_t bytes = kBytes) {
    std::string s = head;
    s.reserve(bytes + 64);
    std::size_t line = 0;
    while (s.size() + unit.size() + lineEnd.size() + tail.size() < bytes) {
        s += unit;
        line += unit.size();
        if (line >= lineBytes) {
            s += lineEnd;
            line = 0;
        }
    }
    return s + tail;
}

struct Case {
    const char* file;
    std::string (*text)();
};

const Case kCases[] = {
    {"single-one-line.yml", [] { return fill("motd: old\nt: '", "''", "", SIZE_MAX, "'\n"); }},
    {"double-one-line.yml", [] { return fill("motd: old\nt: \"", "\\n", "", SIZE_MAX, "\"\n"); }},
    {"single-lines.yml", [] { return fill("motd: old\nt: '", "''", "\n  ", 64 << 10, "'\n"); }},
    {"double-lines.yml", [] { return fill("motd: old\nt: \"", "\\n", "\n  ", 64 << 10, "\"\n"); }},
    {"blank-run.yml", [] { return fill("motd: old\nt: |+\n  x\n", "\n", "", SIZE_MAX, ""); }},
    {"blank-runs-of-64.yml", [] { return fill("motd: old\nt: |+\n", "  x\n" + std::string(64, '\n'), "", SIZE_MAX, ""); }},
    {"plugin.yml", [] {
         return fill("motd: old\nsections:\n", "    - enabled: true\n      name: 'Section name'\n      limit: 7\n", "",
                     SIZE_MAX, "", kBytes / 4);
     }},
};

// The child: patches the file and prints the two figures in KiB and
// whether the file now holds the new value.
int patchOnce(const std::string& folder, const std::string& file) {
    const long before = ktest::proc_status_kb(0, "VmRSS");
    const nlohmann::json files = {{file, {{"parser", "yaml"}, {"find", {{"motd", "new"}}}}}};
    (void)parser::ParseConfigFiles(Context::background(), files, folder, {});
    const long peak = ktest::proc_status_kb(0, "VmHWM");
    const auto now = read_file(fs::path(folder) / file);
    std::printf("figures: %ld %ld %d\n", before, peak, now && now->starts_with("motd: new") ? 1 : 0);
    return 0;
}

std::string self;

void BM_PatchOneFile(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    ktest::TempDir tmp;
    const std::string text = c.text();
    long before = 0, peak = 0;
    int patched = -1;
    for (auto _ : state) {
        state.PauseTiming();
        tmp.write(std::string("srv/") + c.file, text);
        state.ResumeTiming();
        ProcessOptions o;
        o.timeout = std::chrono::minutes(10);
        auto r = run_process(Context::background(), {self, "--patch-one", (tmp / "srv").string(), c.file}, o);
        // The patcher's log lines stand around the figures.
        const std::size_t at = r ? r->output.rfind("figures: ") : std::string::npos;
        if (!r || !r->success() || at == std::string::npos ||
            std::sscanf(r->output.c_str() + at, "figures: %ld %ld %d", &before, &peak, &patched) != 3) {
            state.SkipWithError("the patching process failed");
            return;
        }
    }
    state.SetLabel(c.file);
    state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["process_peak_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["patch_peak_MB"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["patched"] = patched;
}
BENCHMARK(BM_PatchOneFile)
    ->DenseRange(0, static_cast<int>(std::size(kCases)) - 1)
    ->Name("Patch/YamlFileWholeProcess")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--patch-one") return patchOnce(argv[2], argv[3]);
    self = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
