// Eight "gameserver.migrate.download" of a 40 MiB archive sent at once to the
// daemon binary (against the in-process fake dashboard): the daemon's peak
// resident memory above its idle figure while the eight replies are made and
// written, and the time until the last reply has arrived. The peak is read
// from VmHWM after it was reset at idle (clear_refs), and by polling VmRSS.
// KORVANE_BUILD_DIR names another build's daemon binary.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchive = 40u << 20;
constexpr int kTransfers = 8;

void BM_EightFrameDownloads(benchmark::State& state) {
    // The daemon binary of this build, unless the caller names another build.
    ::setenv("KORVANE_BUILD_DIR", KORVANE_BINARY_DIR, 0);
    std::string why;
    if (!ktest::ensure_korvane_user(&why)) {
        state.SkipWithError(("system user korvane missing: " + why).c_str());
        return;
    }
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::mutex mu;  // guards replies
    std::map<std::string, std::pair<bool, std::size_t>> replies;  // id -> success, content length
    fake.on_frame([&](const json& f, int) {
        if (f.value("type", "") != "command_response") return;
        const json& p = f["payload"];
        {
            std::lock_guard lk(mu);
            replies[f.value("id", "")] = {p.value("success", false),
                                          p.contains("content") ? p["content"].get_ref<const std::string&>().size() : 0};
        }
        fake.clear_frames();  // the bench process keeps no copies of the frames
    });
    const auto base = dir.path() / "volumes";
    {
        std::mt19937_64 rng(1);
        std::string bytes(kArchive, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        dir.write("volumes/migration/a.tar.gz", bytes);
    }
    dir.write("daemon.yaml", "daemon:\n  name: bench\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: bench-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + base.string() + "\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), std::vector<std::string>{},
                                std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
    if (!daemon.wait_for_output("Registrierung erfolgreich", 60s)) {
        state.SkipWithError("the daemon did not register");
        return;
    }
    std::this_thread::sleep_for(2s);  // the start-up's remaining steps settle
    const int pid = daemon.pid();
    const long idle = ktest::proc_status_kb(pid, "VmRSS");
    long peak = 0;
    double seconds = 0;
    bool allOk = true;
    for (auto _ : state) {
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // VmHWM := VmRSS
        {
            std::lock_guard lk(mu);
            replies.clear();
        }
        auto t0 = Clock::now();
        for (int i = 0; i < kTransfers; ++i)
            fake.send_command("d" + std::to_string(i), "gameserver.migrate.download",
                              {{"backup_path", (base / "migration/a.tar.gz").string()}});
        auto deadline = t0 + 300s;
        while (Clock::now() < deadline) {
            peak = std::max(peak, ktest::proc_status_kb(pid, "VmRSS"));
            {
                std::lock_guard lk(mu);
                if (replies.size() == kTransfers) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        peak = std::max(peak, ktest::proc_status_kb(pid, "VmHWM"));
        std::lock_guard lk(mu);
        for (int i = 0; i < kTransfers; ++i) {
            auto it = replies.find("d" + std::to_string(i));
            allOk = allOk && it != replies.end() && it->second.first && it->second.second == (kArchive + 2) / 3 * 4;
        }
        state.SetIterationTime(seconds);
    }
    if (!allOk) state.SkipWithError("not every download answered with the whole archive");
    state.counters["idle_rss_MB"] = static_cast<double>(idle) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["peak_above_idle_MB"] = static_cast<double>(peak - idle) / 1024.0;
    state.counters["all_replies_s"] = seconds;
    daemon.signal(SIGTERM);
    (void)daemon.wait(60s);
}
BENCHMARK(BM_EightFrameDownloads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
