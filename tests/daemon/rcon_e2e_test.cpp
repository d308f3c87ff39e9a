// RCON commands through the real daemon binary: a console peer that keeps
// sending packets of another id holds only its own command, which ends at
// the command's deadline, while other commands are answered meanwhile.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_dashboard.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_rcon.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

using RconE2E = ktest::DaemonTest<>;

TEST_F(RconE2E, AStalledConsoleHoldsNeitherTheLoopNorItsCommandBeyondTheDeadline) {
    // Accepts the password, then answers the command only with packets of
    // another id, one every 3 seconds, for a minute.
    std::atomic<bool> commandSeen{false}, stop{false};
    ktest::FakeSourceServer peer([&](ktest::RconConn& c) {
        auto auth = c.read();
        if (!auth) return;
        c.write(auth->id, 2, "");
        auto cmd = c.read();
        if (!cmd) return;
        commandSeen = true;
        for (int i = 0; i < 20 && !stop; ++i) {
            (void)c.read(3s);
            c.write(cmd->id + 1000, 0, "noise");
        }
    });

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-rcon\n  daemon_id: 11111111-2222-3333-4444-555555555557\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s));

    ASSERT_TRUE(ktest::eventually(
        [&] {
            return fake.send_command("r1", "gameserver.rcon",
                                     {{"guild_id", "g1"}, {"server_id", "e2e-rcon-5"}, {"rcon_password", "geheim"},
                                      {"rcon_host", "127.0.0.1"}, {"rcon_port", peer.port()},
                                      {"rcon_command", "status"}});
        },
        10s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(ktest::eventually([&] { return commandSeen.load(); }, 10s)) << p.output();

    // The loop is free: another command and another console command are answered at once.
    ASSERT_TRUE(fake.send_command("t1", "task:list", {{"server_id", "e2e-rcon-5"}}));
    auto other = fake.wait_response("t1", 10s);
    ASSERT_TRUE(other) << p.output();
    ASSERT_TRUE(fake.send_command("r2", "gameserver.rcon", {{"server_id", "e2e-rcon-5"}}));
    auto refused = fake.wait_response("r2", 10s);
    ASSERT_TRUE(refused) << p.output();
    EXPECT_EQ((*refused)["payload"]["error"], "rcon_command darf nicht leer sein");
    EXPECT_FALSE(fake.wait_response("r1", 0ms)) << "answered before its deadline";

    auto reply = fake.wait_response("r1", 50s);
    const auto took = std::chrono::steady_clock::now() - sent;
    stop = true;
    ASSERT_TRUE(reply) << p.output();
    const json& pl = (*reply)["payload"];
    EXPECT_EQ(pl["action"], "gameserver.rcon");
    EXPECT_EQ(pl["server_id"], "e2e-rcon-5");
    EXPECT_EQ(pl["success"], false);
    EXPECT_EQ(pl["error"], "Empfangen fehlgeschlagen: Zeitlimit des RCON-Befehls überschritten") << pl.dump();
    EXPECT_GE(took, 25s) << "ended before the deadline";

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.output();
}

}  // namespace
