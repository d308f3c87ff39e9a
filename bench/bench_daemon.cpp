// The whole daemon binary against the in-process fake dashboard, with real
// containers of a bench image made from korvane-test/busybox:
//  - resident memory with 100 idle servers registered and with 50 running
//    servers whose consoles the dashboard has attached (targets < 15 MB and
//    < 40 MB);
//  - console lines per second reaching the dashboard from a container that
//    prints as fast as it can, with the daemon's CPU use meanwhile;
//  - start-to-running: the start command sent by the dashboard until its
//    "running" event, next to `docker run` of the same image until the same
//    ready line, once plain and once with the container settings the daemon
//    gives a game server (its network, read-only root, limits, hardening);
//  - starts at once: 40 start commands in one burst against 40 `docker run`
//    of the same image at once;
//  - the daemon at 10, 100 and 500 running servers: resident memory,
//    threads, descriptors (and of them sockets) per server, idle CPU;
//  - resident memory during and after a flood of 50 attached consoles
//    (KORVANE_FLOOD_SECONDS long, by default 600), once the flood is over and
//    the daemon's minute of giving back memory has passed.
// Needs root (the system user korvane), the engine and the docker command line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gameserver/kxinit_image.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The demo init, plus "flood N": print lines as fast as the shell can for
// N seconds; "burst N": 4,000 lines at once each second for N seconds.
const char* kBenchInit = R"SH(#!/bin/sh
J=/run/kx/job.json
[ -r "$J" ] || { echo "no job"; exit 3; }
echo "booting"
echo "Server is Ready"
while read -r line; do
  case "$line" in
    flood\ *) timeout "${line#flood }" yes "[12:00:00] [Server thread/INFO]: flood line of a busy game server" ;;
    burst\ *) n=${line#burst }; i=0
      while [ "$i" -lt "$n" ]; do
        yes "[12:00:00] [Server thread/INFO]: burst line of a busy game server" | head -n 4000; sleep 1; i=$((i + 1))
      done ;;
    stop) exit 0 ;;
    *) echo "got $line" ;;
  esac
done
)SH";

const char* kPackage = R"({"format":"KXPKG_v1","identity":{"slug":"bench","version":"1"},
  "start":{"program":"/bin/sh","ready_when":{"log_line":"Server is Ready"},
           "stop":{"sequence":[{"step":"command:stop","terminates":true},{"step":"sigkill","terminates":true}]}}})";

std::string makeImage(std::string* why) {
    std::string tag = "korvane-test/kxbench:p" + std::to_string(::getpid());
    ktest::TempDir d;
    d.write("kx-init", kBenchInit);
    const std::string tmp = "kxbench-img-" + std::to_string(::getpid());
    auto c = ktest::dockerCli({"create", "--name", tmp, "korvane-test/busybox:latest", "/bin/true"});
    auto cp = ktest::dockerCli({"cp", (d / "kx-init").string(), tmp + ":/kx-init"});
    auto commit = ktest::dockerCli({"commit", "--change", R"(ENTRYPOINT ["/bin/sh", "/kx-init"])", tmp, tag});
    (void)ktest::dockerCli({"rm", "-f", tmp});
    if (!c || !c->success() || !cp || !cp->success() || !commit || !commit->success()) {
        *why = "could not make the bench image from korvane-test/busybox:latest (run scripts/docker-up.sh)";
        return {};
    }
    return tag;
}

// utime + stime of a process in seconds.
double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Descriptors {
    double all = 0, sockets = 0;
};

Descriptors descriptorsOf(int pid) {
    Descriptors d;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        d.all += 1;
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) d.sockets += 1;
    }
    return d;
}

void memoryCounters(benchmark::State& state, int pid) {
    state.counters["rss_MB"] = static_cast<double>(ktest::proc_status_kb(pid, "VmRSS")) / 1024.0;
    state.counters["anon_MB"] = static_cast<double>(ktest::proc_status_kb(pid, "RssAnon")) / 1024.0;
    state.counters["pss_MB"] = static_cast<double>(ktest::proc_status_kb(pid, "Pss", "smaps_rollup")) / 1024.0;
}

// The daemon from a folder of its own, connected to the fake dashboard,
// with counters of the frames it sends.
struct Rig {
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::string image, skip;
    std::string prefix = "bd" + std::to_string(::getpid()) + "n";
    std::unique_ptr<ktest::DaemonProcess> daemon;
    std::atomic<long> consoleLines{0};
    std::mutex mu;
    std::map<std::string, Clock::time_point> running;  // server id -> time its "running" event came
    std::map<std::string, std::string> failed;         // server id -> error of its "error" event
    std::vector<std::string> started;

    Rig() {
        if (!ktest::ensure_korvane_user(&skip)) return;
        image = makeImage(&skip);
        if (image.empty()) return;
        fake.on_frame([this](const json& f, int) {
            if (f.value("type", "") != "event") return;
            const std::string action = f.value("action", "");
            if (action == "output") {
                consoleLines.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (action != "status_changed" || !f.contains("payload")) return;
            const json& p = f["payload"];
            std::lock_guard l(mu);
            if (p.value("status", "") == "running") running.emplace(p.value("server_id", ""), Clock::now());
            if (p.value("status", "") == "error") failed[p.value("server_id", "")] = p.value("error", "");
        });
        dir.write("daemon.yaml", "daemon:\n  name: bench\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: bench-token\ndashboard:\n  url: " +
                                     fake.url() + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                     "\nsftp:\n  enabled: false\n");
        daemon = std::make_unique<ktest::DaemonProcess>(dir.path(), std::vector<std::string>{},
                                                        std::map<std::string, std::string>{
                                                            {"SSL_CERT_FILE", fake.ca_file().string()}});
        if (!daemon->wait_for_output("Registrierung erfolgreich", 60s))
            skip = "the daemon did not register with the fake dashboard:\n" + daemon->output();
        else
            std::this_thread::sleep_for(1s);  // the start-up's remaining steps settle
    }
    ~Rig() {
        if (daemon) {
            daemon->signal(SIGTERM);
            if (!daemon->wait(120s)) std::fprintf(stderr, "daemon did not stop within 120 s\n");
        }
        for (const auto& id : started) (void)ktest::dockerCli({"rm", "-f", "kx-" + id});
        if (!image.empty()) (void)ktest::dockerCli({"rmi", "-f", image});
    }
    int pid() const { return daemon->pid(); }

    json startPayload(const std::string& id, bool brokenJob = false) {
        json pkg = json::parse(kPackage);
        // A stop step the job check refuses: the server is configured and
        // registered, and its start ends before a container is made.
        if (brokenJob) pkg["start"]["stop"]["sequence"][0]["step"] = "bogus";
        return {{"server_id", id},
                {"guild_id", "bench"},
                {"package", pkg},
                {"game_data",
                 {{"docker_image", image},
                  {"runtime",
                   {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"done_string", "Server is Ready"}}}}}};
    }
    void start(const std::string& id, bool brokenJob = false) {
        started.push_back(id);
        fake.send_command("start-" + id, "gameserver.start", startPayload(id, brokenJob));
    }
    bool waitRunning(const std::vector<std::string>& ids, std::chrono::seconds timeout) {
        return ktest::eventually(
            [&] {
                std::lock_guard l(mu);
                for (const auto& id : ids)
                    if (!running.contains(id)) return false;
                return true;
            },
            timeout, 5ms);
    }
    bool waitFailed(std::size_t n, std::chrono::seconds timeout) {
        return ktest::eventually(
            [&] {
                std::lock_guard l(mu);
                return failed.size() >= n;
            },
            timeout);
    }
    bool attach(const std::string& id) {
        fake.send_command("attach-" + id, "console:attach", {{"server_id", id}, {"client_id", "bench"}});
        auto r = fake.wait_response("attach-" + id, 10s);
        return r && r->value("success", false);
    }
    // Starts n servers (ids prefix, tag, 0 to n-1) in one burst, waits for
    // them running and attaches their consoles: their ids, or empty with
    // the skip reason set.
    std::vector<std::string> startAttached(const std::string& tag, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(prefix + tag + std::to_string(i));
            start(ids.back());
        }
        if (!waitRunning(ids, 600s)) {
            skip = "not every server reached running";
            return {};
        }
        for (const auto& id : ids)
            if (!attach(id)) {
                skip = "console:attach failed for " + id;
                return {};
            }
        return ids;
    }
};

void BM_IdleServersMemory(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.counters["baseline_rss_MB"] = static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmRSS")) / 1024.0;
        for (int i = 0; i < n; ++i) rig.start(rig.prefix + std::to_string(i), true);
        if (!rig.waitFailed(static_cast<std::size_t>(n), 120s)) {
            state.SkipWithError("not every start was refused by the job check");
            break;
        }
        std::this_thread::sleep_for(2s);
        memoryCounters(state, rig.pid());
    }
}
BENCHMARK(BM_IdleServersMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RunningServersMemory(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.counters["baseline_rss_MB"] = static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmRSS")) / 1024.0;
        if (rig.startAttached("", n).empty()) {
            state.SkipWithError(rig.skip.c_str());
            break;
        }
        std::this_thread::sleep_for(5s);  // statistics readers and heartbeats have run
        memoryCounters(state, rig.pid());
        state.counters["peak_rss_MB"] = static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmHWM")) / 1024.0;
    }
}
BENCHMARK(BM_RunningServersMemory)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConsoleFlood(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const std::string id = rig.prefix + "flood";
    rig.start(id);
    if (!rig.waitRunning({id}, 60s) || !rig.attach(id)) {
        state.SkipWithError("the flood server did not start or attach");
        return;
    }
    const int seconds = 10;
    for (auto _ : state) {
        long before = rig.consoleLines.load();
        double cpu0 = cpuSeconds(rig.pid());
        auto t0 = Clock::now();
        rig.fake.send_command("flood", "console:send", {{"server_id", id}, {"command", "flood " + std::to_string(seconds)}});
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(rig.pid()) - cpu0;
        long lines = rig.consoleLines.load() - before;
        state.counters["lines_per_s"] = static_cast<double>(lines) / wall;
        state.counters["throttle_limit_per_s"] = 2000;
        state.counters["daemon_cpu_cores"] = cpu / wall;
        std::this_thread::sleep_for(2s);  // the flood's tail
    }
}
BENCHMARK(BM_ConsoleFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The container settings the daemon gives a game server, as `docker run`
// options: its shared network, a read-only root with a /tmp of its own, the
// process limit and the hardening. No terminal: the bench image's input loop
// then ends with the closed input, as in the plain run.
std::vector<std::string> daemonSettings(const std::string& network) {
    std::vector<std::string> o{"--network", network, "--read-only", "--tmpfs", "/tmp:rw,exec,nosuid,size=100M",
                               "--pids-limit", "256", "--security-opt", "no-new-privileges"};
    for (const char* c : {"setpcap", "mknod", "audit_write", "net_raw", "dac_override", "fowner", "fsetid",
                          "net_bind_service", "sys_chroot", "setfcap", "sys_ptrace"}) {
        o.push_back("--cap-drop");
        o.push_back(c);
    }
    return o;
}

// `docker run` of the image (with the given options) until it prints the
// ready line, in seconds.
double dockerRunToReady(const std::string& image, const std::string& name, const std::string& job,
                        const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"docker", "run", "--rm", "--name", name, "-v", job + ":/run/kx/job.json:ro"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    auto t0 = Clock::now();
    int rc = posix_spawnp(&pid, "docker", &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    double took = -1;
    std::string out;
    char buf[4096];
    while (rc == 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (took < 0 && out.find("Server is Ready") != std::string::npos)
            took = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ::close(fds[0]);
    if (pid > 0) {
        int st;
        ::waitpid(pid, &st, 0);
    }
    return took;
}

void BM_StartToRunningDaemon(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    ktest::TempDir jobDir;
    jobDir.write("job.json", "{}");
    double daemonSec = 0, dockerSec = 0, sameSec = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string id = rig.prefix + "s" + std::to_string(n);
        auto t0 = Clock::now();
        rig.start(id);
        if (!rig.waitRunning({id}, 120s)) {
            state.SkipWithError("the server did not reach running");
            break;
        }
        Clock::time_point t1;
        {
            std::lock_guard l(rig.mu);
            t1 = rig.running[id];
        }
        double plain = dockerRunToReady(rig.image, "kx-" + id + "-plain", (jobDir / "job.json").string());
        double same = dockerRunToReady(rig.image, "kx-" + id + "-same", (jobDir / "job.json").string(),
                                       daemonSettings("korvane"));
        if (plain < 0 || same < 0) {
            state.SkipWithError("docker run of the bench image did not print the ready line");
            break;
        }
        daemonSec += std::chrono::duration<double>(t1 - t0).count();
        dockerSec += plain;
        sameSec += same;
        ++n;
    }
    if (n > 0) {
        state.counters["daemon_ms"] = daemonSec * 1000 / n;
        state.counters["docker_run_ms"] = dockerSec * 1000 / n;
        state.counters["ratio"] = daemonSec / dockerSec;
        state.counters["docker_run_same_settings_ms"] = sameSec * 1000 / n;
        state.counters["ratio_same_settings"] = daemonSec / sameSec;
    }
}
BENCHMARK(BM_StartToRunningDaemon)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts at once: n "gameserver.start" sent in one burst, from the first
// send to each server's "running" event, next to n `docker run` of the same
// image started at once, each until its ready line, in the same run (the
// plain runs first; they end by themselves). Counters: the last and the
// median of each side, in seconds, and their ratios.
void BM_StartsAtOnce(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    ktest::TempDir jobDir;
    jobDir.write("job.json", "{}");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (auto _ : state) {
        // n plain runs at once; each time counts from the common start.
        std::vector<double> plain(static_cast<std::size_t>(n), -1);
        {
            const auto t0 = Clock::now();
            std::vector<std::jthread> runs;
            for (int i = 0; i < n; ++i)
                runs.emplace_back([&, i] {
                    const auto began = Clock::now();
                    const double took = dockerRunToReady(rig.image, "kx-" + rig.prefix + "p" + std::to_string(i),
                                                         (jobDir / "job.json").string());
                    if (took >= 0)
                        plain[static_cast<std::size_t>(i)] = std::chrono::duration<double>(began - t0).count() + took;
                });
        }
        if (std::find(plain.begin(), plain.end(), -1.0) != plain.end()) {
            state.SkipWithError("a docker run of the bench image did not print the ready line");
            break;
        }
        std::this_thread::sleep_for(2s);  // the plain containers' removal settles

        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back(rig.prefix + "b" + std::to_string(i));
        const auto t0 = Clock::now();
        for (const auto& id : ids) rig.start(id);
        if (!rig.waitRunning(ids, 900s)) {
            state.SkipWithError("not every server reached running");
            break;
        }
        std::vector<double> daemon;
        {
            std::lock_guard l(rig.mu);
            for (const auto& id : ids) daemon.push_back(std::chrono::duration<double>(rig.running[id] - t0).count());
        }
        const double dLast = *std::max_element(daemon.begin(), daemon.end());
        const double pLast = *std::max_element(plain.begin(), plain.end());
        state.counters["daemon_last_s"] = dLast;
        state.counters["daemon_median_s"] = median(daemon);
        state.counters["docker_run_last_s"] = pLast;
        state.counters["docker_run_median_s"] = median(plain);
        state.counters["ratio_last"] = dLast / pLast;
        state.counters["ratio_median"] = median(daemon) / median(plain);
    }
}
BENCHMARK(BM_StartsAtOnce)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The daemon with n running servers (consoles, exit watches and statistics
// streams open), idle: resident memory, threads and descriptors, each also
// per server over the figure before the first start, and the daemon's CPU
// over 30 s of nothing but heartbeats and statistics.
void BM_RunningServers(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto fds0 = descriptorsOf(rig.pid());
        const double threads0 = static_cast<double>(ktest::proc_status_kb(rig.pid(), "Threads"));
        state.counters["baseline_rss_MB"] = static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmRSS")) / 1024.0;
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(rig.prefix + "r" + std::to_string(i));
            rig.start(ids.back());
        }
        if (!rig.waitRunning(ids, std::chrono::seconds(300 + 3 * n))) {
            std::lock_guard l(rig.mu);
            state.SkipWithError(("not every server reached running: " + std::to_string(rig.running.size()) +
                                 " running, " + std::to_string(rig.failed.size()) + " failed")
                                    .c_str());
            break;
        }
        std::this_thread::sleep_for(10s);  // statistics readers and the first heartbeat have run
        const auto fds = descriptorsOf(rig.pid());
        const double threads = static_cast<double>(ktest::proc_status_kb(rig.pid(), "Threads"));
        memoryCounters(state, rig.pid());
        state.counters["threads"] = threads;
        state.counters["threads_per_server"] = (threads - threads0) / n;
        state.counters["fds"] = fds.all;
        state.counters["fds_per_server"] = (fds.all - fds0.all) / n;
        state.counters["sockets_per_server"] = (fds.sockets - fds0.sockets) / n;
        const double cpu0 = cpuSeconds(rig.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(30s);
        state.counters["idle_cpu_cores"] =
            (cpuSeconds(rig.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
}
BENCHMARK(BM_RunningServers)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How long the consoles flood: KORVANE_FLOOD_SECONDS, by default 10 minutes.
int floodSeconds() {
    const char* v = std::getenv("KORVANE_FLOOD_SECONDS");
    const int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 600;
}

// 50 running servers with attached consoles, each printing 4,000 lines at
// once every second (twice what the daemon passes on per console): resident
// memory before, at its peak during and at the end of the flood, and after
// the flood once the daemon's periodic gave back what it freed.
void BM_ConsoleFloodMemory(benchmark::State& state) {
    Rig rig;
    if (!rig.skip.empty()) {
        state.SkipWithError(rig.skip.c_str());
        return;
    }
    const int seconds = static_cast<int>(state.range(0));
    constexpr int kServers = 50;
    auto rssMB = [&] { return static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmRSS")) / 1024.0; };
    for (auto _ : state) {
        const std::vector<std::string> ids = rig.startAttached("f", kServers);
        if (ids.empty()) {
            state.SkipWithError(rig.skip.c_str());
            break;
        }
        std::this_thread::sleep_for(5s);
        state.counters["attached_rss_MB"] = rssMB();
        const long before = rig.consoleLines.load();
        const auto t0 = Clock::now();
        for (const auto& id : ids)
            rig.fake.send_command("burst-" + id, "console:send",
                                  {{"server_id", id}, {"command", "burst " + std::to_string(seconds)}});
        double peak = 0, last = 0;
        while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
            std::this_thread::sleep_for(5s);
            last = rssMB();
            peak = std::max(peak, last);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["flood_peak_rss_MB"] = peak;
        state.counters["flood_end_rss_MB"] = last;
        state.counters["lines_per_s"] = static_cast<double>(rig.consoleLines.load() - before) / wall;
        std::this_thread::sleep_for(10s);  // the bursts' tails
        state.counters["quiet_rss_MB"] = rssMB();
        std::this_thread::sleep_for(65s);  // one give-back period
        state.counters["after_rss_MB"] = rssMB();
        state.counters["peak_rss_MB"] = static_cast<double>(ktest::proc_status_kb(rig.pid(), "VmHWM")) / 1024.0;
    }
}
BENCHMARK(BM_ConsoleFloodMemory)->Arg(floodSeconds())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The daemon binary of this build, unless the caller names another build.
    ::setenv("KORVANE_BUILD_DIR", KORVANE_BINARY_DIR, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
