// The daemon binary against a dashboard that sends hostile or unusual input,
// and against a host folder laid out as a running daemon leaves it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string config_yaml(const std::string& dir, const std::string& url) {
    return "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n  token: setup-token\n"
           "dashboard:\n  url: " + url + "\nfilesystem:\n  base_directory: " + dir +
           "/volumes\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n";
}

std::size_t count(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Resilience : public ktest::DaemonTest<> {
protected:
    // Starts the daemon against the fake and waits for its first registration.
    void start() {
        dir.write("daemon.yaml", config_yaml(dir.path().string(), fake.url()));
        daemon = std::make_unique<ktest::DaemonProcess>(dir.path(), std::vector<std::string>{},
                                                        std::map<std::string, std::string>{
                                                            {"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }
    bool alive() { return ::kill(daemon->pid(), 0) == 0 && !daemon->wait(0ms); }

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// Nesting far past any real frame: the frame counts as no JSON (1007), the
// daemon neither crashes nor answers it, and dials again.
TEST_F(Resilience, DeeplyNestedFramesCloseTheSessionAndTheDaemonLives) {
    start();
    struct Case {
        const char* where;
        std::string (*frame)(std::size_t);
    } cases[] = {
        {"broadcast", [](std::size_t d) { return R"({"type":"broadcast","data":)" + nested(d) + "}"; }},
        {"payload field",
         [](std::size_t d) {
             return R"({"type":"command","id":"deep","command":"gameserver.stop","payload":{"server_id":"1","x":)" +
                    nested(d) + "}}";
         }},
        {"payload", [](std::size_t d) {
             return R"({"type":"command","id":"deep","command":"gameserver.stop","payload":)" + nested(d) + "}";
         }},
    };
    int conn = fake.connections();
    for (std::size_t depth : {std::size_t{100'000}, std::size_t{1'000'000}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.where) + " " + std::to_string(depth));
            ASSERT_TRUE(fake.send_text(c.frame(depth)));
            ASSERT_TRUE(ktest::eventually(
                [&] {
                    for (const auto& cl : fake.closes())
                        if (cl.conn == conn) return true;
                    return false;
                },
                20s));
            auto closes = fake.closes();
            EXPECT_EQ(closes.back().code, 1007);
            EXPECT_EQ(closes.back().reason, "failed to unmarshal JSON");
            ASSERT_TRUE(fake.wait_connections(conn + 1, 30s)) << daemon->output();
            ++conn;
            // Registered again: the next frame is read by the message loop.
            ASSERT_TRUE(fake.wait_for(
                [&](const std::vector<ktest::FakeDashboard::Frame>& fs) {
                    for (const auto& f : fs)
                        if (f.conn == conn && f.json.is_object() && f.json.value("type", "") == "register") return true;
                    return false;
                },
                30s));
            ASSERT_TRUE(ktest::eventually(
                [&] { return static_cast<int>(count(daemon->output(), "✅ Verbindung erfolgreich hergestellt")) >= conn; }, 10s));
            ASSERT_TRUE(alive()) << daemon->output();
        }
    }
    EXPECT_FALSE(fake.wait_response("deep", 10ms));
    const auto out = daemon->output();
    EXPECT_NE(out.find("❌ Fehler beim Lesen: websocket: verbindung mit 1007 geschlossen: failed to unmarshal JSON"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("application data after close notify"), std::string::npos) << out;
    // A frame of ordinary depth still works on the last session.
    ASSERT_TRUE(fake.send_command("plain", "task:list", json{{"x", json::parse(nested(32))}}));
    EXPECT_TRUE(fake.wait_response("plain", 20s)) << daemon->output();
}

// The base folder as the daemon itself lays it out (account files, run
// folders, folders that are no servers) next to server folders: the orphan
// goes, with its container; everything else stays.
TEST_F(Resilience, RegistryReconciliationOnARealBaseFolder) {
    const std::string orphan = ktest::pidName("77");
    const std::string kept = ktest::pidName("78");
    const fs::path base = dir.path() / "volumes";
    dir.write("volumes/" + orphan + "/serverfiles/world.dat", "x");
    dir.write("volumes/" + kept + "/serverfiles/world.dat", "x");
    dir.write("volumes/notes/readme.txt", "no server");
    dir.write("volumes/.run/" + kept + "/job.json", "{}");
    dir.write("volumes/backups/" + orphan + "/a.tar.gz", "x");
    // A container of the orphan, labelled as the daemon labels its own.
    auto run = ktest::dockerCli({"run", "-d", "--name", "kx-" + orphan, "--label", "korvane.managed=true", "--label",
                                 "korvane.type=runtime", "--label", "korvane.server_id=" + orphan, "--entrypoint",
                                 "sleep", ktest::kBusyboxImage, "300"});
    const bool withContainer = run && run->success();
    if (withContainer) removeServerContainerAtEnd(orphan);
    fake.on_register([&](const json&, int) {
        return std::optional<json>(json{{"type", "registered"},
                                        {"serverRegistry", json::array({json{{"server_id", std::stoll(kept)}}})}});
    });
    start();
    ASSERT_TRUE(daemon->wait_for_output("✅ Server-Registry validiert: 1 autorisierte Server", 30s)) << daemon->output();
    const auto out = daemon->output();
    EXPECT_EQ(out.find("lokale server scannen fehlgeschlagen"), std::string::npos) << out;
    EXPECT_NE(out.find("✅ [Cleanup] Orphan-Server " + orphan + " bereinigt (Verzeichnis gelöscht)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("📦 Server " + kept + " existiert lokal"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(base / orphan));
    EXPECT_TRUE(fs::exists(base / kept / "serverfiles" / "world.dat"));
    EXPECT_TRUE(fs::exists(base / "notes" / "readme.txt"));
    EXPECT_TRUE(fs::exists(base / ".run" / kept / "job.json"));
    EXPECT_TRUE(fs::is_directory(base / ".passwd"));
    if (withContainer) {
        auto r = ktest::dockerCli({"ps", "-aq", "--filter", "name=^kx-" + orphan + "$"});
        ASSERT_TRUE(r);
        EXPECT_EQ(korvane::trim(r->output), "") << "the orphan's container outlived its folder";
    } else {
        std::cerr << "SKIPPED PART LOUDLY: no container for the orphan (no engine or image): "
                  << (run ? run->output : run.error().text()) << "\n";
    }
}

std::size_t threads_of(int pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) ++n;
    return n;
}

// A server started, attached, stopped and detached leaves no thread behind:
// a daemon that restarts its servers for months keeps a flat thread count.
TEST_F(Resilience, StartAndStopLeaveTheThreadCountAsItWas) {
    const std::string image = imageForTest(ktest::makeKxInitImage);
    if (IsSkipped()) return;
    const std::string id = ktest::pidName("79");
    removeServerContainerAtEnd(id);
    start();
    auto settled = [&] {
        std::size_t n = 0;
        EXPECT_TRUE(ktest::eventually(
            [&] {
                std::size_t a = threads_of(daemon->pid());
                std::this_thread::sleep_for(300ms);
                n = threads_of(daemon->pid());
                return a == n;
            },
            20s));
        return n;
    };
    json payload = {{"server_id", id},
                    {"guild_id", "g1"},
                    {"package", json::parse(ktest::kKxTestPackage)},
                    {"game_data",
                     {{"docker_image", image},
                      {"runtime", {{"stop_mode", "console_command"}, {"done_string", "Server is Ready"}}}}}};
    // One cycle: start, attach, stop, detach.
    auto cycle = [&](int round) {
        const std::string r = std::to_string(round);
        const std::size_t from = fake.frames().size();
        auto event = [&](const std::string& status, std::chrono::milliseconds wait) {
            return fake.wait_frame(
                [&](const json& f) {
                    return f.value("type", "") == "event" && f.value("action", "") == "status_changed" &&
                           f["payload"].value("server_id", "") == id && f["payload"].value("status", "") == status;
                },
                wait, from);
        };
        ASSERT_TRUE(fake.send_command("start" + r, "gameserver.start", payload));
        ASSERT_TRUE(event("running", 90s)) << daemon->output();
        ASSERT_TRUE(fake.send_command("attach" + r, "console:attach", {{"server_id", id}, {"client_id", "c1"}}));
        ASSERT_TRUE(fake.wait_response("attach" + r, 20s));
        ASSERT_TRUE(fake.send_command("stop" + r, "gameserver.stop", {{"server_id", id}}));
        ASSERT_TRUE(event("stopped", 60s)) << daemon->output();
        ASSERT_TRUE(fake.send_command("detach" + r, "console:detach", {{"server_id", id}, {"client_id", "c1"}}));
        ASSERT_TRUE(fake.wait_response("detach" + r, 20s));
    };
    // The first cycle also starts what the process keeps for good (the
    // shared deadline timer); the second must leave nothing of its own. On a
    // busy host the first cycle's last threads may still be ending when the
    // count is taken, so the count after the second may be lower, never higher.
    cycle(1);
    const std::size_t before = settled();
    cycle(2);
    EXPECT_TRUE(ktest::eventually([&] { return threads_of(daemon->pid()) <= before; }, 20s))
        << "before " << before << ", now " << threads_of(daemon->pid());
}

}  // namespace
