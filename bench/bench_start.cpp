// Start-to-"running" of a game server through the manager (job deposit,
// container create, console attach, start, done text) next to a plain
// `docker run` of the same image until its init has printed the same line
// and ended. Counters: manager_ms, docker_run_ms and their ratio (target at
// most 1.5). Needs the engine, the docker command line and
// korvane-test/busybox:latest.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>

#include "common/log.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/kxinit_image.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "pkgspec/paket.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Log lines of the start path would dominate the figures.
struct Quiet : log::Sink {
    // Drops every message, so neither formatting to a terminal nor disk writes by a sink fall into
    // the timed spans.
    void write(std::string_view) override {}
};

// Each iteration times the manager's path first and the plain container second, with the same
// image, and adds both spans to running sums. The counters are worked out from those sums after
// the loop.
void BM_StartToRunning(benchmark::State& state) {
    std::string why;
    // An empty name means the image could not be made, and why then holds the reason shown for the
    // skip.
    const std::string image = ktest::makeKxInitImage(&why);
    if (image.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto engine = docker::Client::FromEnv();
    auto pkg = pkgspec::Deute(ktest::kKxTestPackage);
    if (!engine || !pkg) {
        state.SkipWithError("engine client or test package unavailable");
        (void)ktest::dockerCli({"rmi", "-f", image});
        return;
    }
    // The sinks are process-wide, so the current ones are kept here and put back at the end.
    auto before = log::sinks();
    log::set_sinks({std::make_shared<Quiet>()});

    ktest::TempDir dir;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    ktest::connectTestDocker(*rt, *engine, (dir / "volumes").string(), "korvane");
    auto paket = std::make_shared<const pkgspec::Paket>(std::move(*pkg));
    ktest::TempDir jobDir;
    jobDir.write("job.json", "{}");

    double managerSec = 0, dockerSec = 0;
    int n = 0;
    for (auto _ : state) {
        // The process id keeps names apart between bench runs, and n keeps them apart within one.
        // n grows only after a good iteration, but a failed one leaves the loop, so no id comes up
        // twice.
        const std::string id = "bs" + std::to_string(::getpid()) + "x" + std::to_string(n);
        auto s = mgr.NewServer(id, "gameserver-" + id, "docker");
        s->SetSetup(ServerSpec{.id = id,
                              .paket = paket,
                              .image = image,
                              .runtime = GameDataRuntime{"sigkill", "", 0, "", "Server is Ready"}});
        (void)mgr.Add(s);

        // The clock starts after the setup and Add, so only Start and the wait for readiness are
        // measured.
        auto t0 = Clock::now();
        auto started = s->Start(Context::background());
        // A failed Start is passed on as ready, so the one check below reports errors from either
        // step.
        auto ready = started ? s->WaitForReady(Context::background().with_timeout(60s)) : started;
        auto t1 = Clock::now();
        if (!ready) {
            state.SkipWithError(ready.error().text().c_str());
            break;
        }
        (void)s->Stop(Context::background());

        // Stop has run before this point and counts towards neither span.
        auto t2 = Clock::now();
        auto run = ktest::dockerCli({"run", "--rm", "--name", "kx-" + id + "-plain", "-v",
                                     (jobDir / "job.json").string() + ":/run/kx/job.json:ro", image});
        auto t3 = Clock::now();
        if (!run || run->output.find("Server is Ready") == std::string::npos) {
            state.SkipWithError("docker run of the test image failed");
            break;
        }
        managerSec += std::chrono::duration<double>(t1 - t0).count();
        dockerSec += std::chrono::duration<double>(t3 - t2).count();
        ++n;
    }
    // Without a completed iteration the averages would divide by zero. With 10 iterations and a
    // managerSec of 6, manager_ms is 600.
    if (n > 0) {
        state.counters["manager_ms"] = managerSec * 1000 / n;
        state.counters["docker_run_ms"] = dockerSec * 1000 / n;
        state.counters["ratio"] = managerSec / dockerSec;
    }
    mgr.DestroyAll();
    log::set_sinks(before);
    (void)ktest::dockerCli({"rmi", "-f", image});
}
// The library's own time column covers the whole loop body, Stop included, so the counters are the
// figures to compare.
BENCHMARK(BM_StartToRunning)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
