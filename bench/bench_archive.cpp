// Backup and restore of a tree of mixed files plus one 1 GiB sparse file next
// to the host's tar on the same tree in the same run (tar --sparse -czf,
// tar -xzf), with the memory each of the daemon's runs adds at its peak, and
// the HTTPS upload of a migration archive next to curl uploading the same file
// to the same local HTTPS endpoint. The tree size is KORVANE_BENCH_ARCHIVE_MB
// (default 256).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/process.hpp"
#include "config/config.hpp"
#include "gameserver/backup.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/transfer.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// The multiplication turns MiB into the KiB that makeTree counts in, so the default 256 becomes
// 262144. A value without leading digits parses as 0, which leaves the sparse file as the only
// one.
std::size_t treeBytes() {
    const char* v = std::getenv("KORVANE_BENCH_ARCHIVE_MB");
    return static_cast<std::size_t>(v && *v ? std::atol(v) : 256) * 1024;  // in KiB
}

// Mixed files: many small text files, some medium ones, a few large ones of
// partly compressible bytes.
void makeTree(const fs::path& root, std::size_t total_kib) {
    // The fixed seed gives the same bytes in each run with the same size, so archive sizes and
    // timings can be compared between runs.
    std::mt19937 rng(42);
    std::size_t done = 0;
    int n = 0;
    while (done < total_kib) {
        // File 0 and each hundredth file get 32 MiB, the other tenth ones 1 MiB and the rest 4
        // KiB, so 100 files add up to 42344 KiB. At the default size six such rounds make 254064
        // KiB, and file 600 is cut to the remaining 8080 KiB.
        std::size_t kib = (n % 100 == 0) ? 32768 : (n % 10 == 0) ? 1024 : 4;
        kib = std::min(kib, total_kib - done);
        // 50 and 7 share no factor, so the files spread over 350 different folders before file 350
        // lands in d0/e0 again.
        auto dir = root / ("d" + std::to_string(n % 50)) / ("e" + std::to_string(n % 7));
        fs::create_directories(dir);
        std::ofstream f(dir / ("f" + std::to_string(n) + ".dat"), std::ios::binary);
        std::string block(1024, '\0');
        for (std::size_t i = 0; i < kib; ++i) {
            // One 32-bit draw fills four bytes with 16 random bits: two low nibbles, a constant
            // letter and one full byte. The block size must stay a multiple of 4, or j + 3 would
            // run past its end.
            for (std::size_t j = 0; j < block.size(); j += 4) {
                std::uint32_t r = rng();
                block[j] = static_cast<char>(r & 0x0f);  // half entropy
                block[j + 1] = static_cast<char>((r >> 8) & 0x0f);
                block[j + 2] = 'a';
                block[j + 3] = static_cast<char>(r >> 24);
            }
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        done += kib;
        ++n;
    }
}

// Member order matters: mgr is built from rt, so rt has to come first. The configuration reaches
// rt only in the constructor body, before any benchmark uses the manager.
struct Setup {
    ktest::TempDir dir;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<gameserver::Runtime> rt = std::make_shared<gameserver::Runtime>();
    gameserver::Manager mgr{rt};
    Setup() {
        cfg->Filesystem.BaseDirectory = dir.path().string();
        // Under root the configured owner is id 1000 instead of 0; otherwise it is the current
        // user.
        cfg->System.UID = static_cast<std::int64_t>(::getuid() == 0 ? 1000 : ::getuid());
        cfg->System.GID = static_cast<std::int64_t>(::getgid() == 0 ? 1000 : ::getgid());
        rt->config = cfg;
        makeTree(dir / "7/serverfiles", treeBytes());
        // A game's preallocated world file: 1 GiB with a few blocks of data.
        std::ofstream f(dir / "7/serverfiles/world.db", std::ios::binary);
        // Seeking past the end leaves holes. The last block starts 4096 bytes before 1 GiB, so the
        // file is exactly 1 GiB long with just 12 KiB written.
        for (long off : {0l, 300l << 20, (1l << 30) - 4096}) {
            f.seekp(off);
            f << std::string(4096, 'w');
        }
    }
};

// The tree is built on the first call and shared by the benchmarks. They call this before their
// loops, which keeps the building out of the measured time.
Setup& setup() {
    static Setup s;
    return s;
}

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The memory fn adds to this process at its peak, in MiB (high-water mark
// reset before it runs).
double peakMB(const std::function<void()>& f) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Read after the reset, so the result is growth and not total size: 100 MiB here and a peak of
    // 130 MiB give 30. The inner scope above closes the stream, which pushes the write out before
    // this reading.
    const long before = ktest::proc_status_kb(0, "VmRSS");
    f();
    return static_cast<double>(ktest::proc_status_kb(0, "VmHWM") - before) / 1024.0;
}

void BM_BackupVsTar(benchmark::State& state) {
    auto& s = setup();
    const auto src = s.dir / "7/serverfiles";
    double ours = 0, theirs = 0, peak = 0;
    for (auto _ : state) {
        // The timer sits inside the memory probe, so reading /proc is not timed. tar runs outside
        // the probe, as a process of its own.
        peak = std::max(peak, peakMB([&] {
            ours += seconds([&] {
                if (!gameserver::BackupGameserver(s.mgr, Context::background(), "7", "bench"))
                    state.SkipWithError("backup");
            });
        }));
        theirs += seconds([&] {
            (void)run_process(Context::background(), {"tar", "--sparse", "-czf", (s.dir / "plain.tar.gz").string(),
                                                      "-C", src.string(), "."});
        });
    }
    // Both sides ran equally often, so the sums can be divided directly: 6 s against 8 s gives
    // 0.75, and below 1 the daemon's code is faster.
    state.counters["ratio"] = ours / theirs;
    state.counters["peak_MB"] = peak;
    // Archive sizes are in units of 10^6 bytes, while peak_MB is in MiB.
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(s.dir / "backups/7/bench.tar.gz")) / 1e6;
    state.counters["tar_archive_MB"] = static_cast<double>(fs::file_size(s.dir / "plain.tar.gz")) / 1e6;
}

void BM_RestoreVsTar(benchmark::State& state) {
    auto& s = setup();
    // Making the archive here lets this benchmark run alone under a filter. Both sides then unpack
    // this same archive.
    if (!gameserver::BackupGameserver(s.mgr, Context::background(), "7", "bench")) state.SkipWithError("backup");
    const auto archive = s.dir / "backups/7/bench.tar.gz";
    double ours = 0, theirs = 0, peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peakMB([&] {
            ours += seconds([&] {
                if (!gameserver::RestoreGameserver(s.mgr, Context::background(), "7", "bench"))
                    state.SkipWithError("restore");
            });
        }));
        // tar -C needs an existing folder, and an empty one keeps each pass equal. Clearing it
        // stays outside both timers.
        const auto out = s.dir / "plain-out";
        fs::remove_all(out);
        fs::create_directories(out);
        theirs += seconds([&] {
            (void)run_process(Context::background(), {"tar", "-xzf", archive.string(), "-C", out.string()});
        });
        fs::remove_all(out);
    }
    state.counters["ratio"] = ours / theirs;
    state.counters["peak_MB"] = peak;
}

void BM_UploadVsCurl(benchmark::State& state) {
    auto& s = setup();
    if (!gameserver::BackupGameserver(s.mgr, Context::background(), "7", "bench")) state.SkipWithError("backup");
    const auto archive = s.dir / "backups/7/bench.tar.gz";
    ktest::FakeDashboard fake;
    fake.on_http([](const ktest::FakeDashboard::HttpRequest&) { return ktest::FakeDashboard::HttpReply{}; });
    gameserver::TransferOptions t;
    // Both clients verify the endpoint against this one CA file; curl receives it through
    // --cacert.
    t.ca_file = fake.ca_file().string();
    const std::string url = "https://127.0.0.1:" + std::to_string(fake.port()) + "/up";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            if (!gameserver::UploadMigrationHTTP(s.mgr, Context::background(), fake.url(), archive.string(), "/up", "tok", t))
                state.SkipWithError("upload");
        });
        // This time includes starting the curl process, while the upload above runs inside this
        // one.
        theirs += seconds([&] {
            (void)run_process(Context::background(),
                              {"curl", "-sS", "-o", "/dev/null", "--cacert", t.ca_file, "-H", "Authorization: Bearer tok",
                               "-H", "Content-Type: application/octet-stream", "-T", archive.string(), url});
        });
    }
    state.counters["ratio"] = ours / theirs;
}

}  // namespace

// The fixed count stops the library from choosing its own number of passes. Its reported time
// covers both sides and the cleanup between them, so the comparison is in the counters.
BENCHMARK(BM_BackupVsTar)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_RestoreVsTar)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadVsCurl)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
