// A game that floods its watched console with 64 KiB lines of control bytes,
// through the daemon binary: the engine's log of the container and the
// daemon's memory stay bounded, another server's listing is answered
// meanwhile, and afterwards the logs and a fresh attach are answered on the
// same connection, each within one frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// On "flood" it prints 64 KiB lines for a few seconds, as fast as it can.
const char* kFloodingGame = R"SH(#!/bin/sh
echo "Server is Ready"
while read -r line; do
  if [ "$line" = flood ]; then
    L=$(head -c 65535 /dev/zero | tr '\0' '\1')
    yes "$L" &
    P=$!
    sleep 6
    kill $P
    wait $P
    echo "flood over"
  fi
done
)SH";

constexpr auto kFlood = 6s;

using ConsoleFloodE2E = ktest::DaemonTest<>;

TEST_F(ConsoleFloodE2E, AFloodOfLongLinesKeepsTheDaemonAndItsConnection) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    const std::string image = removeImageAtEnd(ktest::pidName("korvane-test/kxflood:p"));
    ASSERT_TRUE(ktest::scriptImage(image, kFloodingGame, &why)) << why;
    const std::string flooder = ktest::pidName("85");
    const std::string other = ktest::pidName("86");
    removeServerContainerAtEnd(flooder);

    ktest::TempDir dir;
    dir.write("volumes/" + other + "/serverfiles/server.properties", "motd=hi\n");
    ktest::FakeDashboard fake;
    // The dashboard knows both servers, so reconciliation keeps their folders.
    fake.on_register([&](const json&, int) {
        return std::optional<json>(json{{"type", "registered"},
                                        {"serverRegistry", json::array({json{{"server_id", std::stoll(flooder)}},
                                                                        json{{"server_id", std::stoll(other)}}})}});
    });
    dir.write("daemon.yaml",
              ktest::daemonTestConfig("e2e-flood", "11111111-2222-3333-4444-555555555558", fake.url(), dir.path()));
    // Under the address sanitizer freed blocks wait in a quarantine of 256 MiB,
    // which a flood fills whatever the daemon keeps: a small one measures what it keeps.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=8";
    ktest::DaemonProcess daemon(dir.path(), {},
                                {{"SSL_CERT_FILE", fake.ca_file().string()}, {"ASAN_OPTIONS", asan}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Server-Registry validiert: 2 autorisierte Server", 60s)) << daemon.output();

    auto started = ktest::startServer(fake, "start", ktest::testStartPayload(flooder, image), 90s);
    ASSERT_TRUE(started) << daemon.output();
    ASSERT_EQ((*started)["payload"]["status"], "running") << *started;
    ASSERT_TRUE(fake.send_command("attach1", "console:attach", {{"server_id", flooder}, {"client_id", "c1"}}));
    ASSERT_TRUE(fake.wait_response("attach1", 20s)) << daemon.output();

    const long idleKb = ktest::proc_status_kb(daemon.pid(), "VmRSS");
    ASSERT_GT(idleKb, 0);
    ASSERT_TRUE(fake.send_command("flood", "console:send", {{"server_id", flooder}, {"command", "flood"}}));

    // Another server's listing is answered amid the flood: some reply has the
    // flood's lines both before and after it on the connection, which a reply
    // queued behind the flood never has. Listings go on until one such reply
    // is seen, and at least for the flood's length.
    auto answeredAmidFlood = [&] {
        bool flooding = false, replied = false;
        for (const auto& f : fake.frames()) {
            if (!f.json.is_object()) continue;
            if (f.json.value("type", "") == "event" && f.json.value("action", "") == "output" &&
                f.json.contains("payload") && f.json["payload"].value("server_id", "") == flooder) {
                if (replied) return true;
                flooding = true;
            } else if (flooding && f.json.value("type", "") == "command_response" &&
                       f.json.value("id", "").starts_with("list")) {
                replied = true;
            }
        }
        return false;
    };
    int n = 0;
    const auto floodSent = std::chrono::steady_clock::now();
    for (bool amid = false; !amid || std::chrono::steady_clock::now() < floodSent + kFlood + 2s;) {
        ASSERT_LT(std::chrono::steady_clock::now() - floodSent, 180s) << "no listing was answered amid the flood";
        const std::string id = "list" + std::to_string(++n);
        ASSERT_TRUE(fake.send_command(id, "gameserver.files.list", {{"server_id", other}}));
        auto r = fake.wait_response(id, 60s);
        ASSERT_TRUE(r) << id << "\n" << daemon.output().substr(0, 20000);
        EXPECT_EQ((*r)["payload"]["success"], true) << *r;
        std::this_thread::sleep_for(300ms);
        amid = amid || answeredAmidFlood();
    }
    ASSERT_TRUE(daemon.wait_for_output("Console-Output gedrosselt (Byte-Limit überschritten)", 20s));

    // The engine kept a bounded log of the game container, outside the server's quota.
    auto logPath = ktest::dockerCli({"inspect", "-f", "{{.LogPath}}", "kx-" + flooder});
    ASSERT_TRUE(logPath && logPath->success()) << (logPath ? logPath->output : logPath.error().text());
    const std::filesystem::path engineFolder = std::filesystem::path(korvane::trim(logPath->output)).parent_path();
    std::error_code ec;
    if (std::filesystem::is_directory(engineFolder, ec)) {
        std::uintmax_t bytes = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(engineFolder, ec))
            if (e.is_regular_file(ec)) bytes += e.file_size(ec);
        EXPECT_LT(bytes, 100u << 20) << engineFolder;
    } else {
        ADD_FAILURE() << "the engine's folder " << engineFolder << " of the container is not readable here";
    }

    // Afterwards the history of 64 KiB lines comes back within one frame, the cut said.
    auto frameOf = [&](const std::string& id) -> std::optional<ktest::FakeDashboard::Frame> {
        for (auto& f : fake.frames())
            if (f.json.is_object() && f.json.value("type", "") == "command_response" && f.json.value("id", "") == id)
                return f;
        return std::nullopt;
    };
    ASSERT_TRUE(fake.send_command("logs", "gameserver.logs", {{"server_id", flooder}, {"lines", 5000}}));
    ASSERT_TRUE(fake.wait_response("logs", 30s)) << daemon.output().substr(0, 20000);
    auto logs = frameOf("logs");
    ASSERT_TRUE(logs);
    const json& lp = logs->json["payload"];
    EXPECT_EQ(lp["success"], true);
    EXPECT_LT(logs->raw.size(), 8u << 20);
    ASSERT_GT(lp["lines"].size(), 1u);
    EXPECT_EQ(lp["count"], lp["lines"].size());
    EXPECT_TRUE(lp["lines"][0].get<std::string>().starts_with("[KorvDaemon] ")) << lp["lines"][0];
    EXPECT_NE(lp["lines"][0].get<std::string>().find("ältere Console-Zeilen ausgelassen"), std::string::npos);

    ASSERT_TRUE(fake.send_command("attach2", "console:attach", {{"server_id", flooder}, {"client_id", "c2"}}));
    ASSERT_TRUE(fake.wait_response("attach2", 30s)) << daemon.output().substr(0, 20000);
    auto attach = frameOf("attach2");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->json["success"], true) << attach->raw.substr(0, 300);
    EXPECT_LT(attach->raw.size(), 8u << 20);
    const json& history = attach->json["data"]["history"];
    ASSERT_GT(history.size(), 1u);
    EXPECT_NE(history[0].get<std::string>().find("ältere Console-Zeilen ausgelassen"), std::string::npos);

    EXPECT_EQ(logs->conn, 1);
    EXPECT_EQ(attach->conn, 1);
    EXPECT_EQ(fake.connections(), 1) << "the connection dropped";

    const long peakKb = ktest::proc_status_kb(daemon.pid(), "VmHWM");
    EXPECT_LT(peakKb - idleKb, 300L * 1024) << "idle " << idleKb << " kB, peak " << peakKb << " kB";
}

}  // namespace
