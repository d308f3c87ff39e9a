// A game that stops reading its console, through the daemon binary: thousands
// of console lines sent to it back to back are each answered (taken or
// refused), and another server's console keeps working meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Echoes its console lines until "hold"; from then on it never reads again,
// with its console still open.
const char* kHoldingGame = R"SH(#!/bin/sh
echo "Server is Ready"
while read -r line; do
  echo "got $line"
  [ "$line" = hold ] && exec sleep 600
done
)SH";

const std::string kFull = "Console-Puffer voll (";
const std::string kStalled =
    "Console-Eingabe blockiert: der Server liest seine Console nicht (Zeile nicht binnen 10s geschrieben)";

using ConsoleStallE2E = ktest::DaemonTest<>;

TEST_F(ConsoleStallE2E, AGameThatStopsReadingHoldsUpNoCommand) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    const std::string image = removeImageAtEnd(ktest::pidName("korvane-test/kxhold:p"));
    ASSERT_TRUE(ktest::scriptImage(image, kHoldingGame, &why)) << why;
    const std::string held = ktest::pidName("83");
    const std::string other = ktest::pidName("84");
    for (const auto& sid : {held, other}) removeServerContainerAtEnd(sid);

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::mutex repliesMu;  // guards replies
    std::map<std::string, json> replies;
    fake.on_frame([&](const json& f, int) {
        if (f.value("type", "") != "command_response" || !f.contains("id")) return;
        std::lock_guard l(repliesMu);
        replies.emplace(f["id"].get<std::string>(), f.value("payload", json::object()));
    });
    auto reply = [&](const std::string& id) -> std::optional<json> {
        std::lock_guard l(repliesMu);
        auto it = replies.find(id);
        return it == replies.end() ? std::nullopt : std::optional<json>(it->second);
    };
    dir.write("daemon.yaml",
              ktest::daemonTestConfig("e2e-console", "11111111-2222-3333-4444-555555555557", fake.url(), dir.path()));
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon.output();

    auto outputOf = [&](const std::string& sid, const std::string& line, std::chrono::milliseconds wait) {
        return fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "console" &&
                       f.value("action", "") == "output" && f["payload"].value("server_id", "") == sid &&
                       f["payload"].value("line", "") == line;
            },
            wait);
    };
    for (const auto& sid : {held, other}) {
        auto started = ktest::startServer(fake, "start" + sid, ktest::testStartPayload(sid, image), 90s);
        ASSERT_TRUE(started) << daemon.output();
        ASSERT_EQ((*started)["payload"]["status"], "running") << *started;
        ASSERT_TRUE(fake.send_command("attach" + sid, "console:attach", {{"server_id", sid}, {"client_id", "c1"}}));
        ASSERT_TRUE(fake.wait_response("attach" + sid, 20s));
    }

    ASSERT_TRUE(fake.send_command("hold", "console:send", {{"server_id", held}, {"command", "hold"}}));
    ASSERT_TRUE(outputOf(held, "got hold", 20s)) << daemon.output();

    // Far more than the engine's buffers take, back to back.
    constexpr int kLines = 3000;
    const std::string line(1000, 'x');
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(fake.send_command("l" + std::to_string(i), "console:send", {{"server_id", held}, {"command", line}}));
    ASSERT_TRUE(fake.send_command("ping", "console:send", {{"server_id", other}, {"command", "ping"}}));

    // The other server's line is answered and reaches its game: a game that
    // stops reading holds up no other (the bounds only end a hang; a loaded
    // machine takes long for 3,000 commands).
    ASSERT_TRUE(ktest::eventually([&] { return reply("ping").has_value(); }, 120s)) << daemon.output();
    EXPECT_EQ((*reply("ping"))["success"], true) << *reply("ping");
    EXPECT_TRUE(outputOf(other, "got ping", 120s)) << daemon.output();

    // Every line to the held game is answered: taken, or refused at once.
    ASSERT_TRUE(ktest::eventually(
        [&] {
            for (int i = 0; i < kLines; ++i)
                if (!reply("l" + std::to_string(i))) return false;
            return true;
        },
        180s, 200ms))
        << daemon.output();
    int taken = 0, refused = 0;
    for (int i = 0; i < kLines; ++i) {
        auto r = reply("l" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        if ((*r)["success"] == true) {
            ++taken;
            continue;
        }
        ++refused;
        const std::string err = r->value("error", "");
        EXPECT_TRUE(err.starts_with(kFull) || err == kStalled) << i << ": " << err;
    }
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0) << "the engine took all " << kLines << " lines";

    // The line stuck in the engine misses its deadline: the console refuses
    // with that reason from then on.
    int probe = 0;
    EXPECT_TRUE(ktest::eventually(
        [&] {
            const std::string id = "probe" + std::to_string(++probe);
            if (!fake.send_command(id, "console:send", {{"server_id", held}, {"command", "x"}})) return false;
            auto r = fake.wait_response(id, 10s);
            return r && (*r)["payload"].value("error", "") == kStalled;
        },
        40s, 500ms))
        << daemon.output();
    EXPECT_NE(daemon.output().find("⚠️  [Docker/Console] " + kStalled), std::string::npos) << daemon.output();
}

}  // namespace
