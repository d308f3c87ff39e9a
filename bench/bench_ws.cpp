// Dashboard connection over loopback TLS against the fake dashboard:
//  - round trip of a short command (fake sends, the client dispatches and
//    replies, the fake receives the reply), p50/p99 over 10,000;
//  - event rate from SendEvent to the fake, with one and with four emitters.
// Log lines go to a sink that drops them, so the figures are those of the
// connection path, not of a terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "befund/maschinenbefund.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = korvane::websocket;

class NullSink : public korvane::log::Sink {
public:
    void write(std::string_view) override {}
};

// A connected client and the fake, with the fake's frames counted.
struct Rig {
    ktest::FakeDashboard fake;
    korvane::config::Config cfg;
    std::mutex mu;
    std::condition_variable cv;
    std::string last_id;  // id of the last reply seen
    // Only grows over the rig's life, so a reader must work with the difference from an earlier
    // value.
    std::atomic<long> events{0};
    std::unique_ptr<ws::Client> client;
    // A cancellable child is needed here: cancel() does nothing on the background root, and the
    // destructor's join waits for Connect to end.
    korvane::Context ctx = korvane::Context::background().with_cancel();
    std::jthread runner;

    // Puts the frame handler, the configuration and the command handler in place before the
    // connection thread starts, so the first frames already find them.
    Rig() {
        korvane::log::set_sinks({std::make_shared<NullSink>()});
        fake.on_frame([this](const json& f, int) {
            auto type = f.value("type", "");
            if (type == "event") {
                events.fetch_add(1, std::memory_order_relaxed);
            } else if (type == "command_response") {
                // The id changes under the mutex the waiter checks it with, so the notify cannot
                // fall between that check and its sleep.
                std::lock_guard lk(mu);
                last_id = f.value("id", "");
                cv.notify_all();
            }
        });
        ws::Deps d;
        cfg.Dashboard.URL = fake.url();
        cfg.Daemon.DaemonID = "bench";
        d.config = &cfg;
        ws::Options o;
        o.ca_file = fake.ca_file().string();
        o.hardware = [](const std::string&) -> korvane::Result<json> { return json::object(); };
        o.machine = [](const korvane::Context&, bool) { return korvane::befund::Maschinenbefund{}; };
        client = std::make_unique<ws::Client>(d, o);
        client->router().Add("gameserver.rcon_status", [](const korvane::Context&, const ws::Command&) {
            return ws::Reply::Response("gameserver.rcon_status", "", true, "", json{{"rcon_ok", true}});
        });
        runner = std::jthread([this] { (void)client->Connect(ctx); });
        // Waiting here keeps the connection setup out of the measured loops.
        ktest::eventually([&] { return client->Connected(); }, 10s);
    }
    ~Rig() {
        // Cancel first to end Connect, then join, and only then destroy the client, which the
        // runner thread uses until Connect returns.
        ctx.cancel();
        runner.join();
        client.reset();
    }
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Rig rig;
    std::vector<double> us;
    us.reserve(10000);
    long n = 0;
    for (auto _ : state) {
        // A fresh id per iteration ("c0", "c1", ...) keeps the previous reply from satisfying the
        // wait below.
        std::string id = "c" + std::to_string(n++);
        auto t0 = std::chrono::steady_clock::now();
        rig.fake.send_command(id, "gameserver.rcon_status", json{{"server_id", "s1"}});
        std::unique_lock lk(rig.mu);
        // The reply may arrive before the lock is taken; the predicate then holds at once and no
        // notify is needed.
        rig.cv.wait(lk, [&] { return rig.last_id == id; });
        auto dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        // Manual time is given in seconds while dt is in microseconds: 250 becomes 0.00025.
        state.SetIterationTime(dt / 1e6);
        us.push_back(dt);
    }
    std::sort(us.begin(), us.end());
    // With 10,000 sorted samples, p50 is the element at index 5000 and p99 the one at 9900.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EventRate(benchmark::State& state) {
    Rig rig;
    const int threads = static_cast<int>(state.range(0));
    // The total stays at 20,000 events for either argument: one emitter sends them all, four send
    // 5,000 each.
    const long per_thread = 20000 / threads;
    json payload{{"server_id", "s1"}, {"line", "[12:00:00] [Server thread/INFO]: Done (3.2s)! For help, type \"help\""}};
    for (auto _ : state) {
        // The counter is not reset between iterations, so the goal is set relative to its present
        // value, before an emitter starts.
        long target = rig.events.load() + per_thread * threads;
        {
            // Leaving this block joins the emitters; the loop after it then waits for the fake to
            // receive the events, so delivery is timed too.
            std::vector<std::jthread> emitters;
            for (int t = 0; t < threads; ++t)
                emitters.emplace_back([&] {
                    for (long i = 0; i < per_thread; ++i)
                        (void)rig.client->SendEvent(korvane::Context::background(), "console", "output", payload);
                });
        }
        while (rig.events.load() < target) std::this_thread::sleep_for(100us);
    }
    state.SetItemsProcessed(state.iterations() * per_thread * threads);
}
// Real time, because the work is done on other threads while this one mostly joins or sleeps; its
// CPU time would inflate the rate.
BENCHMARK(BM_EventRate)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
