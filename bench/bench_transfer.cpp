// Transfers of the daemon binary against the in-process fake dashboard.
// Eight "gameserver.migrate.download" of a 40 MiB archive sent at once: the
// daemon's peak resident memory above its idle figure while the eight replies
// are made and written, and the time until the last reply has arrived (the
// peak read from VmHWM after it was reset at idle, and by polling VmRSS).
// One "gameserver.migrate.download_http" of 1 GiB over loopback beside curl
// fetching the same file from the same server into the same folder.
// KORVANE_BUILD_DIR names another build's daemon binary.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchive = 40u << 20;
constexpr int kTransfers = 8;

// size bytes that do not compress.
std::string randomBytes(std::size_t size) {
    std::mt19937_64 rng(1);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

// The daemon binary of this build (unless the caller names another build)
// registered at the fake dashboard, on a base folder of its own.
struct BenchDaemon {
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::filesystem::path base = dir.path() / "volumes";
    std::optional<ktest::DaemonProcess> daemon;

    // Empty, or why the daemon could not be started.
    std::string start() {
        ::setenv("KORVANE_BUILD_DIR", KORVANE_BINARY_DIR, 0);
        std::string why;
        if (!ktest::ensure_korvane_user(&why)) return "system user korvane missing: " + why;
        std::filesystem::create_directories(base);
        dir.write("daemon.yaml", "daemon:\n  name: bench\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: bench-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + base.string() + "\nsftp:\n  enabled: false\n");
        daemon.emplace(dir.path(), std::vector<std::string>{},
                       std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        if (!daemon->wait_for_output("Registrierung erfolgreich", 60s)) return "the daemon did not register";
        std::this_thread::sleep_for(2s);  // the start-up's remaining steps settle
        return {};
    }
    ~BenchDaemon() {
        if (!daemon) return;
        daemon->signal(SIGTERM);
        (void)daemon->wait(60s);
    }
};

void BM_EightFrameDownloads(benchmark::State& state) {
    BenchDaemon d;
    auto& fake = d.fake;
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
    const auto& base = d.base;
    d.dir.write("volumes/migration/a.tar.gz", randomBytes(kArchive));
    if (auto why = d.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto& daemon = *d.daemon;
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
}
BENCHMARK(BM_EightFrameDownloads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr std::size_t kHTTPArchive = std::size_t{1} << 30;

// The goal: the daemon within 1.2 times curl's time. Each side runs twice;
// the better run counts.
void BM_DownloadHTTPBesideCurl(benchmark::State& state) {
    BenchDaemon d;
    const auto curl = korvane::find_executable("curl");
    if (!curl) {
        state.SkipWithError("curl not on the search path");
        return;
    }
    const std::string body = randomBytes(kHTTPArchive);
    d.fake.on_http([&](const ktest::FakeDashboard::HttpRequest&) {
        ktest::FakeDashboard::HttpReply rep;
        rep.body = body;
        return rep;
    });
    if (auto why = d.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::string url = d.fake.url();  // wss://host:port/ws
    url = "https://" + url.substr(6, url.find('/', 6) - 6) + "/api/down";
    std::filesystem::create_directories(d.base / "incoming");
    const auto target = d.base / "incoming" / "a.tar.gz";
    double daemonBest = 1e9, curlBest = 1e9;
    bool allOk = true;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            std::filesystem::remove(target);
            auto t0 = Clock::now();
            const std::string id = "h" + std::to_string(round);
            d.fake.send_command(id, "gameserver.migrate.download_http",
                                {{"download_path", "/api/down"}, {"target_path", target.string()}, {"token", "tok"}});
            auto r = d.fake.wait_response(id, 300s);
            daemonBest = std::min(daemonBest, std::chrono::duration<double>(Clock::now() - t0).count());
            allOk = allOk && r && (*r)["payload"].value("downloaded_bytes", std::int64_t{0}) ==
                                      static_cast<std::int64_t>(kHTTPArchive);
            d.fake.clear_frames();

            std::filesystem::remove(target);
            t0 = Clock::now();
            auto c = korvane::run_process(korvane::Context::background(),
                                          {*curl, "-sS", "--cacert", d.fake.ca_file().string(), "-H",
                                           "Authorization: Bearer tok", "-o", target.string(), url});
            curlBest = std::min(curlBest, std::chrono::duration<double>(Clock::now() - t0).count());
            allOk = allOk && c && c->success() && std::filesystem::file_size(target) == kHTTPArchive;
        }
        state.SetIterationTime(daemonBest);
    }
    if (!allOk) state.SkipWithError("a download did not bring the whole file");
    state.counters["daemon_s"] = daemonBest;
    state.counters["curl_s"] = curlBest;
    state.counters["daemon_to_curl"] = daemonBest / curlBest;
}
BENCHMARK(BM_DownloadHTTPBesideCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
