// A package install of a three-step recipe (two script steps, one stand-in
// SteamCMD step) from the "gameserver.install" command to the "completed"
// event, next to the same three containers run one after another with the
// docker command line. Counters: daemon_ms, docker_cli_ms and their ratio
// (target at most 1.2). Needs the engine, the docker command line and
// korvane-test/busybox:latest.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "gameserver/install_image.hpp"
#include "support/runtime_setup.hpp"
#include "websocket/harness.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// Installs a small package through a test harness and, in the same iteration, repeats its
// container work with docker run, summing the wall time of each side. A fake dashboard sends the
// install command and collects the event frames, while the services behind the harness use the
// real engine. The package and the script files on disk come from the same strings, so both sides
// run the same scripts. Log lines go to a sink that drops them until the loop is over.
struct Quiet : log::Sink {
    void write(std::string_view) override {}
};

// The time the benchmark library reports spans both halves of an iteration, so the comparison has
// to be read from the counters.
void BM_PackageInstall(benchmark::State& state) {
    std::string why;
    const std::string image = ktest::makeInstallImage(&why);
    // An empty name means the image could not be made, with the reason in why. Past this point
    // each way out has to remove the image.
    if (image.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    wstest::Harness h;
    // The order counts: the services get the real engine before make(), and the event sender is
    // bound before start(), so it is in place once commands arrive.
    ktest::connectRealDocker(*h.services, h.tmp / "volumes");
    h.make();
    h.services->events->Bind(events::clientSender(h.client.get()));
    h.start();
    if (!h.wait_connected()) {
        state.SkipWithError("fake dashboard not reached");
        ktest::removeInstallImage(image);
        return;
    }
    log::set_sinks({std::make_shared<Quiet>()});
    const std::string script1 = "echo one > \"$KX_GAME_DIR/one\"";
    // Neither script writes steam-app.txt, so this step succeeds only if the steamcmd step ran
    // before it and left the file in the game directory.
    const std::string script2 = "test -f \"$KX_GAME_DIR/steam-app.txt\" && echo two > \"$KX_GAME_DIR/two\"";
    json steps = json::array({{{"type", "script"}, {"reason", {{"de", "b"}}}, {"script", script1}},
                              {{"type", "steamcmd"}, {"app", 5}},
                              {{"type", "script"}, {"reason", {{"de", "b"}}}, {"script", script2}}});
    // The image name is split at its first colon into ref and tag: a/b:1 gives a/b and 1.
    json pkg{{"format", "KXPKG_v1"},
             {"identity", {{"slug", "bench"}, {"version", "1"}}},
             {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
             {"install", {{"steps", steps}}}};
    h.tmp.write("s1.sh", script1);
    h.tmp.write("s2.sh", script2);

    double daemonSec = 0, cliSec = 0;
    int n = 0;
    for (auto _ : state) {
        // With process id 4321 the second iteration installs server bi4321x1 through command c1.
        // The fresh id lets the wait below tell this install's events from earlier ones.
        const std::string id = "bi" + std::to_string(::getpid()) + "x" + std::to_string(n);
        const std::string cmd = "c" + std::to_string(n);
        auto t0 = Clock::now();
        h.fake.send_command(cmd, "gameserver.install",
                            {{"server_id", id}, {"addon_slug", "bench"}, {"guild_id", "g"}, {"package", pkg}});
        // A failed install also ends the wait, so an error shows at once instead of after 120 s.
        auto done = h.fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                       f["payload"].value("server_id", "") == id &&
                       (f.value("action", "") == "completed" || f.value("action", "") == "failed");
            },
            120s);
        daemonSec += std::chrono::duration<double>(Clock::now() - t0).count();
        // A timeout leaves done empty, so that is tested before the frame is read. Leaving by
        // break still reaches the cleanup after the loop.
        if (!done || (*done)["action"] != "completed") {
            state.SkipWithError("install did not complete");
            break;
        }

        // The same three containers by hand.
        const std::string vol = (h.tmp / ("cli-" + std::to_string(n))).string();
        // Created before the clock starts; the scripts get this directory as KX_GAME_DIR and as
        // their working directory.
        std::filesystem::create_directories(vol + "/game");
        auto t1 = Clock::now();
        for (const char* s : {"s1.sh", "s2.sh"}) {
            (void)ktest::dockerCli({"run", "--rm", "--user", "0:0", "--network", "korvane", "-e",
                                    "KX_GAME_DIR=/home/container/game", "-v", vol + ":/home/container", "-v",
                                    (h.tmp / s).string() + ":/mnt/install/install.sh:ro", "-w", "/home/container/game",
                                    "--entrypoint", "/bin/bash", image, "/mnt/install/install.sh"});
            // Puts the steamcmd container between the two scripts, the order the package's steps
            // have.
            if (std::string(s) == "s1.sh")
                (void)ktest::dockerCli({"run", "--rm", "--user", "0:0", "--network", "korvane", "-e",
                                        "HOME=/home/container/cache", "-v", vol + ":/home/container", "--entrypoint",
                                        "/opt/kx/steamcmd/steamcmd.sh", image, "+force_install_dir",
                                        "/home/container/game", "+login", "anonymous", "+app_info_print", "5",
                                        "+app_update", "5", "validate", "+quit"});
        }
        cliSec += std::chrono::duration<double>(Clock::now() - t1).count();
        ++n;
    }
    log::set_sinks({log::stderr_sink()});
    // n counts iterations in which both halves ran, so a failure in the first one leaves no
    // average to divide.
    if (n > 0) {
        state.counters["daemon_ms"] = daemonSec * 1000 / n;
        state.counters["docker_cli_ms"] = cliSec * 1000 / n;
        // The ratio of the sums equals the ratio of the averages: 3.3 s against 3.0 s gives 1.1.
        state.counters["ratio"] = cliSec > 0 ? daemonSec / cliSec : 0;
    }
    h.stop();
    ktest::removeInstallImage(image);
}
BENCHMARK(BM_PackageInstall)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
