// Console round trips through the pool on a kept connection to a loopback
// Source RCON server (target: at least 20,000 per second), and the parser on
// a status reply of 200 players (target: under 1 ms).
#include <benchmark/benchmark.h>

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
        auto r = pool.Execute("", server.address(), "geheim", "players");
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

static void BM_ParseSourceStatus200(benchmark::State& state) {
    std::string raw = "hostname: Bench\nversion : 1.0\nplayers : 200 humans\n"
                      "# userid name                uniqueid            connected ping loss state\n";
    for (int i = 0; i < 200; ++i)
        raw += "# " + std::to_string(i + 2) + " " + std::to_string(i + 1) + " \"Spieler Nummer " + std::to_string(i) +
               "\" STEAM_1:0:" + std::to_string(100000 + i) + " 1:" + std::to_string(10 + i % 50) + ":05 " +
               std::to_string(20 + i % 80) + " 0 active\n";
    rcon::RconStatusSpec spec;
    spec.Format = "source_status";
    for (auto _ : state) {
        auto players = rcon::Parse(raw, spec);
        if (!players || players->size() != 200) {
            state.SkipWithError("parse");
            break;
        }
        benchmark::DoNotOptimize(players->data());
    }
}
BENCHMARK(BM_ParseSourceStatus200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
