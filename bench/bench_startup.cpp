// Start-up of the idle daemon binary: time from spawn to the signal wait
// ("🚀 Daemon gestartet!"), its resident memory once idle (all of it, its
// private part and its proportional share) and its peak, and
// the time from SIGTERM to exit. The daemon runs from a folder of its own with
// a daemon.yaml beside it (SFTP off, a dashboard address nobody answers on).
// KORVANE_DAEMON overrides the binary; KORVANE_DASHBOARD_URL the address.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

#ifndef KORVANE_DAEMON_BIN
#define KORVANE_DAEMON_BIN "src/daemon/korvane-daemon"
#endif

// A variable that is set but empty counts as unset. The default is a relative path, so it depends
// on the working directory.
fs::path daemon_binary() {
    if (const char* b = std::getenv("KORVANE_DAEMON"); b && *b) return b;
    return KORVANE_DAEMON_BIN;
}

// The memory fields stay at -1 until the daemon has printed its marker and been sampled.
struct Run {
    double startup_s = 0, shutdown_s = 0;
    long rss_kb = -1, hwm_kb = -1, anon_kb = -1, pss_kb = -1;
    bool ok = false;
};

// Spawns the copy in dir, reads its output until the marker appears, samples memory, then sends
// SIGTERM and reaps it. Early returns leave ok false.
Run run_once(const fs::path& dir) {
    Run r;
    int fds[2];
    // Close-on-exec shuts both pipe ends in the child. The copies made by dup2 as descriptors 1
    // and 2 do not carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    std::string exe = (dir / "korvane-daemon").string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    auto t0 = clk::now();
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    // The parent's write end is closed right after this, since while it stayed open the reads
    // below could never see end of file and the drain thread would not finish.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return r;
    }
    std::string out;
    const std::string marker = "🚀 Daemon gestartet!";
    auto deadline = t0 + std::chrono::seconds(60);
    // The search runs over all text gathered so far, so a marker split across two reads is still
    // found.
    while (out.find(marker) == std::string::npos && clk::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms limit brings control back to the deadline check even when the daemon prints
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // Zero means every write end is closed, usually because the daemon has ended, so waiting
        // on is pointless.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    bool started = out.find(marker) != std::string::npos;
    if (started) {
        r.startup_s = std::chrono::duration<double>(clk::now() - t0).count();
        // This pause comes after startup_s is taken and does not count towards it.
        std::this_thread::sleep_for(std::chrono::seconds(1));  // idle
        r.rss_kb = ktest::proc_status_kb(pid, "VmRSS");
        r.hwm_kb = ktest::proc_status_kb(pid, "VmHWM");
        r.anon_kb = ktest::proc_status_kb(pid, "RssAnon");  // private memory; the rest of VmRSS is shared library pages
        r.pss_kb = ktest::proc_status_kb(pid, "Pss", "smaps_rollup");
    }
    // Keep draining the pipe so the daemon never blocks on a full pipe while it shuts down.
    std::jthread drain([fd = fds[0]] {
        char buf[4096];
        // Ends at end of file, once the last holder of the write end is gone.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    auto t1 = clk::now();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.shutdown_s = std::chrono::duration<double>(clk::now() - t1).count();
    // The thread must be done before its descriptor is closed, or it could read from a reused
    // number.
    drain.join();
    ::close(fds[0]);
    // A daemon killed by SIGTERM instead of handling it fails WIFEXITED and counts as a bad run.
    r.ok = started && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    // The status is the raw waitpid value, so on Linux an exit code of 1 prints as 256. The output
    // shown ends with the marker loop, as drained text is not kept.
    if (!r.ok) std::fprintf(stderr, "daemon run failed (status %d); output:\n%s\n", st, out.c_str());
    return r;
}

void BM_DaemonStartup(benchmark::State& state) {
    if (!::getpwnam("korvane")) {
        state.SkipWithError("system user korvane missing");
        return;
    }
    const char* t = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name
    // afterwards.
    std::string tmpl = (fs::path(t && *t ? t : "/tmp") / "korvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    fs::path dir = tmpl;
    fs::copy_file(daemon_binary(), dir / "korvane-daemon", fs::copy_options::overwrite_existing);
    const char* url = std::getenv("KORVANE_DASHBOARD_URL");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first spawn.
    std::ofstream(dir / "daemon.yaml") << "daemon:\n  name: bench\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                          "  token: bench-token\ndashboard:\n  url: "
                                       << (url && *url ? url : "wss://127.0.0.1:9/ws")
                                       << "\nfilesystem:\n  base_directory: " << (dir / "volumes").string()
                                       << "\nsftp:\n  enabled: false\n";
    double sum_rss = 0, max_hwm = 0, sum_down = 0, sum_anon = 0, sum_pss = 0;
    int runs = 0;
    for (auto _ : state) {
        Run r = run_once(dir);
        // Leaving before the sums are touched keeps them and runs limited to good runs.
        if (!r.ok) {
            state.SkipWithError("daemon did not start and stop cleanly");
            break;
        }
        state.SetIterationTime(r.startup_s);
        sum_rss += static_cast<double>(r.rss_kb);
        sum_down += r.shutdown_s;
        sum_anon += static_cast<double>(r.anon_kb);
        sum_pss += static_cast<double>(r.pss_kb);
        max_hwm = std::max(max_hwm, static_cast<double>(r.hwm_kb));
        ++runs;
    }
    if (runs) {
        // The kernel reports kB, so a sum of 102400 over 5 runs gives 20480 kB, or 20 MB. The peak
        // is the highest of the runs, not an average.
        state.counters["idle_rss_MB"] = sum_rss / runs / 1024.0;
        state.counters["peak_rss_MB"] = max_hwm / 1024.0;
        state.counters["shutdown_s"] = sum_down / runs;
        state.counters["idle_anon_MB"] = sum_anon / runs / 1024.0;
        state.counters["idle_pss_MB"] = sum_pss / runs / 1024.0;
    }
    // With an error code the removal does not throw on a file system error.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// Manual time makes the reported figure startup_s alone, without the idle second or the shutdown.
BENCHMARK(BM_DaemonStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
