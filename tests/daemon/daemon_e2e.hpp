#pragma once
// What the end-to-end tests of the daemon binary share: its configuration,
// the start command of a server on a test image, and the status events the
// dashboard gets of it, and how a container of the engine ended.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/docker_fixture.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace ktest {

// daemon.yaml of a daemon with the given name and id against the dashboard
// url: its base folder dir/volumes, its log logs/daemon.log (at level, when
// given), SFTP off.
inline std::string daemonTestConfig(const std::string& name, const std::string& daemonID, const std::string& url,
                                    const std::filesystem::path& dir, const std::string& level = "") {
    return "daemon:\n  name: " + name + "\n  daemon_id: " + daemonID + "\n  token: setup-token\ndashboard:\n  url: " +
           url + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
           "\nlogging:\n  file: logs/daemon.log\n" + (level.empty() ? "" : "  level: " + level + "\n") +
           "sftp:\n  enabled: false\n";
}

// The start command of server sid on image, with the test package and, when
// given, game_data's "runtime".
inline nlohmann::json testStartPayload(const std::string& sid, const std::string& image,
                                       const nlohmann::json& runtime = nullptr) {
    nlohmann::json p = {{"server_id", sid},
                        {"guild_id", "g1"},
                        {"package", nlohmann::json::parse(kKxTestPackage)},
                        {"game_data", {{"docker_image", image}}}};
    if (!runtime.is_null()) p["game_data"]["runtime"] = runtime;
    return p;
}

// The start command of a game on the test image that ends on its console
// command "stop" with exit code 0; the engine's SIGTERM does not end it (it
// is PID 1 without a handler), so any other stop ends with 137.
inline nlohmann::json stopByConsolePayload(const std::string& sid, const std::string& image) {
    return testStartPayload(sid, image,
                            {{"done_string", "Server is Ready"},
                             {"stop_mode", "console_command"},
                             {"stop_command", "stop"},
                             {"stop_timeout_sec", 120}});
}

// The Unix socket of the engine the tests use; empty when DOCKER_HOST names none.
inline std::string engineSocket() {
    const char* h = std::getenv("DOCKER_HOST");
    std::string host = h ? h : "";
    if (host.empty()) return "/var/run/docker.sock";
    if (host.starts_with("unix://")) return host.substr(7);
    return {};
}

// The status a frame tells of server sid; empty when it is no status event of it.
inline std::string statusOf(const nlohmann::json& f, const std::string& sid) {
    if (f.value("type", "") != "event" || f.value("action", "") != "status_changed" || !f.contains("payload"))
        return "";
    const nlohmann::json& p = f["payload"];
    return p.value("server_id", "") == sid ? p.value("status", "") : "";
}

// Sends the start (command id id) and waits for its outcome: the server's
// first "running" or "error".
inline std::optional<nlohmann::json> startServer(FakeDashboard& fake, const std::string& id,
                                                 const nlohmann::json& payload, std::chrono::milliseconds wait) {
    const std::string sid = payload.value("server_id", "");
    if (!fake.send_command(id, "gameserver.start", payload)) return std::nullopt;
    return fake.wait_frame(
        [&](const nlohmann::json& f) {
            const std::string st = statusOf(f, sid);
            return st == "running" || st == "error";
        },
        wait);
}

// The daemon binary in dir against the fake dashboard, trusting its
// certificate; it is connected once its output holds kConnected.
inline constexpr const char* kConnected = "✅ Verbindung erfolgreich hergestellt";
// (binary: another build of the daemon than this one).
inline std::unique_ptr<DaemonProcess> launchDaemon(const std::filesystem::path& dir, const FakeDashboard& fake,
                                                   const std::filesystem::path& binary = {}) {
    return std::make_unique<DaemonProcess>(
        dir, std::vector<std::string>{}, std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}},
        binary);
}

// The exit code of container cid once it ends (docker wait reports it also
// when the container is removed right after); -1 when there is none.
inline std::future<int> exitCodeOf(const std::string& cid) {
    auto f = std::async(std::launch::async, [cid] {
        auto r = dockerCli({"wait", cid});
        if (!r || !r->success()) return -1;
        try {
            return std::stoi(r->output);
        } catch (const std::exception&) {
            return -1;
        }
    });
    // docker wait has subscribed once the CLI runs; give it a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return f;
}

// The daemon binary started in dir against fake; a failure when it does not
// connect within 90 s (its output told).
inline std::unique_ptr<DaemonProcess> launchConnected(const std::filesystem::path& dir, FakeDashboard& fake) {
    auto d = launchDaemon(dir, fake);
    EXPECT_TRUE(d->wait_for_output(kConnected, std::chrono::seconds(90))) << d->output();
    return d;
}

// The exit codes Docker reported for the server's container ("kx-" sid)
// since the Unix second from, one a line; "?" when Docker could not be asked.
inline std::string dieExitCodes(const std::string& sid, std::time_t from) {
    auto ev = dockerCli({"events", "--since", std::to_string(from), "--until", std::to_string(std::time(nullptr) + 1),
                         "--filter", "container=kx-" + sid, "--filter", "event=die", "--format",
                         "{{.Actor.Attributes.exitCode}}"});
    return ev && ev->success() ? korvane::trim(ev->output) : std::string("?");
}

}  // namespace ktest
