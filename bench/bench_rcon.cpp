// Console round trips through the pool on a kept connection to a loopback
// Source RCON server (target: at least 20,000 per second), each with the
// command's deadline, directly and through the command queue that runs the
// RCON commands off the message loop; and the parser on a status reply of
// 200 players (target: under 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread.hpp"
#include "common/context.hpp"

#include "common/log.hpp"
#include "gameserver/rcon/parser.hpp"
#include "gameserver/rcon/pool.hpp"
#include "support/fake_rcon.hpp"

namespace rcon = korvane::gameserver::rcon;

static void BM_PoolRoundTrip(benchmark::State& state) {
    korvane::log::set_sinks({});
    ktest::FakeSourceServer server;
    rcon::Pool pool;
    if (!pool.Execute("", server.address(), "geheim", "warm")) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        auto r = pool.Execute("", server.address(), "geheim", "players",
                              std::chrono::steady_clock::now() + rcon::kRconCommandDeadline);
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->data());
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolRoundTrip)->UseRealTime();

// As the handlers run a status command: queued from the caller's thread to
// a worker of the command queue, run through the pool with the deadline, the
// caller woken with the reply. With several callers (servers of their own)
// the workers run side by side.
static void BM_QueuedPoolRoundTrip(benchmark::State& state) {
    korvane::log::set_sinks({});
    const auto targets = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<ktest::FakeSourceServer>> servers;
    for (std::size_t i = 0; i < targets; ++i) servers.push_back(std::make_unique<ktest::FakeSourceServer>());
    rcon::Pool pool;
    korvane::Context ctx = korvane::Context::background().with_cancel();
    std::vector<std::jthread> workers;
    rcon::CommandQueue queue(rcon::kRconWorkers, rcon::kRconQueueLimit, [&](std::function<void(const korvane::Context&)> w) {
        auto t = korvane::startThread("an RCON bench worker", [w = std::move(w), ctx] { w(ctx); });
        if (!t) return false;
        workers.push_back(std::move(*t));
        return true;
    });
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending = 0;
    bool failed = false;
    auto submit = [&](std::size_t i) {
        const auto deadline = std::chrono::steady_clock::now() + rcon::kRconCommandDeadline;
        const std::string addr = servers[i]->address();
        return queue.Submit([&, addr, deadline](const korvane::Context&) {
            auto r = pool.Execute("", addr, "geheim", "players", deadline);
            std::lock_guard lk(mu);
            if (!r) failed = true;
            --pending;
            cv.notify_all();
        });
    };
    for (auto _ : state) {
        {
            std::lock_guard lk(mu);
            pending = targets;
        }
        for (std::size_t i = 0; i < targets; ++i)
            if (!submit(i)) {
                std::lock_guard lk(mu);
                --pending;
                failed = true;
            }
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return pending == 0; });
        if (failed) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    queue.Stop();
    ctx.cancel();
    workers.clear();
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * targets),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuedPoolRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

static void BM_ParseSourceStatus200(benchmark::State& state) {
    std::string raw = "hostname: Bench\nversion : 1.0\nplayers : 200 humans\n"
                      "# userid name                uniqueid            connected ping loss state\n";
    for (int i = 0; i < 200; ++i)
        raw += "# " + std::to_string(i + 2) + " " + std::to_string(i + 1) + " \"Spieler Nummer " + std::to_string(i) +
               "\" STEAM_1:0:" + std::to_string(100000 + i) + " 1:" + std::to_string(10 + i % 50) + ":05 " +
               std::to_string(20 + i % 80) + " 0 active\n";
    rcon::RconStatusSpec vorgabe;
    vorgabe.Format = "source_status";
    for (auto _ : state) {
        auto players = rcon::Parse(raw, vorgabe);
        if (!players || players->size() != 200) {
            state.SkipWithError("parse");
            break;
        }
        benchmark::DoNotOptimize(players->data());
    }
}
BENCHMARK(BM_ParseSourceStatus200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
