// A game floods its attached console, through the daemon binary: the
// dashboard gets the lines, while the daemon's log gets no line per console
// line and one throttle line per interval, with the number held.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>

#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// On "flood" it prints short lines for twelve seconds, as fast as it can.
const char* kFloodingGame = R"SH(#!/bin/sh
echo "Server is Ready"
while read -r line; do
  if [ "$line" = flood ]; then
    yes "a line of the flood" &
    P=$!
    sleep 12
    kill $P
    wait $P
  fi
done
)SH";

std::size_t count(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

std::size_t linesOf(const std::string& out) {
    std::size_t n = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

using ConsoleLogE2E = ktest::DaemonTest<>;

TEST_F(ConsoleLogE2E, AFloodingAttachedConsoleWritesAHandfulOfLogLines) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    const std::string image = removeImageAtEnd(ktest::pidName("korvane-test/kxloud:p"));
    ASSERT_TRUE(ktest::scriptImage(image, kFloodingGame, &why)) << why;
    const std::string sid = ktest::pidName("87");
    removeServerContainerAtEnd(sid);

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    fake.on_register([&](const json&, int) {
        return std::optional<json>(json{{"type", "registered"},
                                        {"serverRegistry", json::array({json{{"server_id", std::stoll(sid)}}})}});
    });
    // The operator's level: info.
    dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-loud", "11111111-2222-3333-4444-555555555562", fake.url(),
                                                     dir.path(), "info"));
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon.output();

    auto started = ktest::startServer(fake, "start", ktest::testStartPayload(sid, image), 90s);
    ASSERT_TRUE(started) << daemon.output();
    ASSERT_EQ((*started)["payload"]["status"], "running") << *started;
    ASSERT_TRUE(fake.send_command("attach", "console:attach", {{"server_id", sid}, {"client_id", "c1"}}));
    ASSERT_TRUE(fake.wait_response("attach", 20s)) << daemon.output();

    const std::size_t from = daemon.output().size();
    ASSERT_TRUE(fake.send_command("flood", "console:send", {{"server_id", sid}, {"command", "flood"}}));
    // The first count comes once the interval of ten seconds is over.
    const std::string counted = " Zeilen gedrosselt in ";
    ASSERT_TRUE(ktest::eventually([&] { return daemon.output().find(counted, from) != std::string::npos; }, 180s))
        << daemon.output().substr(from, 20000);
    std::string log = daemon.output().substr(from);
    log = log.substr(0, log.find('\n', log.find(counted)) + 1);

    std::size_t received = 0;
    for (const auto& f : fake.frames_of_type("event"))
        if (f.value("action", "") == "output" && f.contains("payload") && f["payload"].value("server_id", "") == sid)
            ++received;
    EXPECT_GT(received, 200u) << "the flood did not reach the dashboard";
    EXPECT_EQ(count(log, "Gesendet: console.output"), 0u) << log.substr(0, 20000);
    EXPECT_EQ(count(log, "Console-Output gedrosselt (Limit überschritten)"), 1u) << log.substr(0, 20000);
    EXPECT_EQ(count(log, counted), 1u);
    const std::string lead = "⚠️  [Server " + sid + "] Console-Output: ";
    const auto at = log.find(lead);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(std::stoull(log.substr(at + lead.size())), 1000u) << log;
    // Everything the daemon logged meanwhile: a handful of lines, not one per console line.
    EXPECT_LT(linesOf(log), 20u) << log.substr(0, 20000);

    daemon.signal(SIGTERM);
    auto status = daemon.wait(120s);
    ASSERT_TRUE(status) << daemon.output();
    EXPECT_EQ(*status, 0);
}

}  // namespace
