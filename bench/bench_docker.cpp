// Container cycle and attach throughput through the project's engine client,
// next to the same work through the docker command line. Needs the engine and
// the local image korvane-test/busybox:latest.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <random>

#include "common/process.hpp"
#include "gameserver/docker/account.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;

namespace {

// Compares the engine client with spawned docker commands in pairs: a container's life from create
// to remove, draining a container's output, and inspecting an image. Each benchmark first calls
// ready() and gives up if the engine does not answer or the image is absent. The client side and
// the attach setup share the one client held by engine(), and container names get a random suffix
// so that repeated rounds do not collide. The attach pair takes its containers from producer(), so
// both readers drain the same amount of data.
constexpr const char* kImage = "korvane-test/busybox:latest";
// producer() turns this into dd blocks of 64 KiB, 16 to the MiB: 64 gives count=1024, which is
// 67,108,864 bytes.
constexpr int kAttachMiB = 64;

// The static is built on the first call, which comes from ready(), so the cost of setting up the
// client stays outside the timed loops.
std::shared_ptr<Client> engine() {
    static auto c = Client::FromEnv().value();
    return c;
}

// Keeps the low 32 bits of the random value and pads them to eight hex digits: 0x1a2b becomes
// 00001a2b.
std::string suffix() {
    static std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:08x}", static_cast<unsigned>(rng()));
}

// mkdtemp writes the chosen name over the X's, so it needs a writable array instead of a string
// literal. Both cycle benchmarks then use this one directory.
std::string tmpdir() {
    static std::string d = [] {
        char t[] = "/tmp/kbench-XXXXXX";
        return std::string(::mkdtemp(t));
    }();
    return d;
}

// The result has two layers: no value means the query itself failed, a false value means the image
// is absent. Both mark the state as skipped, and callers return at once on false. The 5 s limit
// keeps a silent engine from hanging the run.
bool ready(benchmark::State& state) {
    auto img = imageExists(Context::background().with_timeout(5s), *engine(), kImage);
    if (!img || !*img) {
        state.SkipWithError("engine or test image missing (scripts/docker-up.sh)");
        return false;
    }
    return true;
}

void BM_CycleClient(benchmark::State& state) {
    if (!ready(state)) return;
    RuntimeClient rt(engine(), nullptr);
    double step[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        // One deadline covers all four calls of an iteration and is renewed for the next, so a
        // slow round does not use up the time of later ones.
        Context ctx = Context::background().with_timeout(60s);
        RuntimeSpec s;
        s.ServerID = "b" + suffix();
        s.Image = kImage;
        s.Cmd = {"/bin/sh"};
        s.ServerFilesDir = tmpdir();
        s.NetworkMode = "none";
        auto t0 = std::chrono::steady_clock::now();
        auto id = rt.Create(ctx, s);
        // Without an id the later steps have nothing to act on, so a failed create ends the
        // benchmark.
        if (!id) {
            state.SkipWithError(id.error().what());
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        (void)rt.Start(ctx, *id);
        auto t2 = std::chrono::steady_clock::now();
        (void)rt.Stop(ctx, *id, 0);
        auto t3 = std::chrono::steady_clock::now();
        (void)rt.Remove(ctx, *id, true);
        auto t4 = std::chrono::steady_clock::now();
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // Each clock reading ends one step and starts the next, so the four differences add up to
        // exactly t4 - t0.
        step[0] += ms(t1 - t0), step[1] += ms(t2 - t1), step[2] += ms(t3 - t2), step[3] += ms(t4 - t3);
    }
    // Where the time goes: the engine's own work per step.
    const double n = static_cast<double>(state.iterations());
    // These are averages per iteration: a step that sums to 500 ms over the 10 registered
    // iterations is reported as 50.
    state.counters["create_ms"] = step[0] / n;
    state.counters["start_ms"] = step[1] / n;
    state.counters["stop_ms"] = step[2] / n;
    state.counters["remove_ms"] = step[3] / n;
}

void BM_CycleCli(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        Context ctx = Context::background().with_timeout(60s);
        // Choosing the name here lets the later commands address the container without reading the
        // id that create prints.
        std::string name = "kx-c" + suffix();
        // The same settings the client's create sends.
        std::vector<std::string> argv = {"docker", "create", "--name", name, "-t", "-i", "--network", "none",
                                         "--mount", "type=bind,source=" + tmpdir() + ",target=/home/container",
                                         "--tmpfs", "/tmp:rw,exec,nosuid,size=100M", "--read-only",
                                         "--restart", "no", "--pids-limit", "256",
                                         "--security-opt", "no-new-privileges", "--user", containerUser(),
                                         "--label", "korvane.managed=true", "--label", "korvane.type=bench"};
        for (const char* cap : {"setpcap", "mknod", "audit_write", "net_raw", "dac_override", "fowner", "fsetid",
                                "net_bind_service", "sys_chroot", "setfcap", "sys_ptrace"})
            argv.insert(argv.end(), {"--cap-drop", cap});
        // The image and its command have to come last, because docker takes everything after the
        // image as the container's command line.
        argv.insert(argv.end(), {kImage, "/bin/sh"});
        auto c = run_process(ctx, argv);
        // Covers both a process that gave no result and one that exited with an error.
        if (!c || !c->success()) {
            state.SkipWithError("docker create failed");
            return;
        }
        (void)run_process(ctx, {"docker", "start", name});
        (void)run_process(ctx, {"docker", "stop", "-t", "0", name});
        (void)run_process(ctx, {"docker", "rm", "-f", name});
    }
}

// A TTY container that writes kAttachMiB MiB once a reader is there.
std::string producer(const Context& ctx) {
    std::string name = "kx-a" + suffix();
    // With a TTY the engine sends the raw stream without frame headers, and the zero bytes hold no
    // newline for the terminal to expand, so a reader counts exactly what dd wrote. dd's own
    // summary is discarded for the same reason.
    nlohmann::json cfg = {{"Image", kImage},
                          {"Cmd", {"sh", "-c", fmt::format("sleep 0.3; dd if=/dev/zero bs=65536 count={} 2>/dev/null",
                                                           kAttachMiB * 16)}},
                          {"Tty", true},
                          {"AttachStdout", true},
                          {"HostConfig", {{"NetworkMode", "none"}}}};
    auto id = engine()->ContainerCreate(ctx, name, cfg);
    return id.value_or("");
}

void BM_AttachClient(benchmark::State& state) {
    if (!ready(state)) return;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Context ctx = Context::background().with_timeout(120s);
        auto id = producer(ctx);
        // Attached before the start, so the stream is already open when the first byte is written.
        auto con = AttachConsole(ctx, *engine(), id);
        if (!con) {
            state.SkipWithError(con.error().what());
            return;
        }
        (void)engine()->ContainerStart(ctx, id);
        // The clock runs again only after the start call, so the timed part is what remains of the
        // producer's sleep plus the reading.
        state.ResumeTiming();
        std::vector<char> buf(1 << 16);
        for (;;) {
            auto n = con->Reader->Read(buf);
            // A read error and the end of the stream both leave the loop; bytes read so far stay
            // in the total.
            if (!n || *n == 0) break;
            bytes += static_cast<std::int64_t>(*n);
        }
        state.PauseTiming();
        con->Close();
        (void)engine()->ContainerRemove(ctx, id, true);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

void BM_AttachCli(benchmark::State& state) {
    if (!ready(state)) return;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Context ctx = Context::background().with_timeout(120s);
        auto id = producer(ctx);
        // Timed from here are the shell, docker's start of the container, the producer's sleep and
        // the counting by wc.
        state.ResumeTiming();
        // docker start -a attaches the output and starts, like the client path above.
        auto r = run_process(ctx, {"sh", "-c", "docker start -a \"$0\" | wc -c", id});
        state.PauseTiming();
        // The output is the number printed by wc; stoll stops at the newline after it.
        if (r && r->success()) bytes += std::stoll(r->output);
        (void)engine()->ContainerRemove(ctx, id, true);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

// The per-call cost of each path, without the engine's container work.
void BM_InspectImageClient(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(engine()->ImageInspect(Context::background(), kImage));
}

void BM_InspectImageCli(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        benchmark::DoNotOptimize(run_process(Context::background(), {"docker", "image", "inspect", kImage}));
}

}  // namespace

// Wall time is used because the work happens in the engine and in child processes, which this
// process's CPU time does not show.
BENCHMARK(BM_InspectImageClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InspectImageCli)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CycleClient)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_CycleCli)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AttachClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AttachCli)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
