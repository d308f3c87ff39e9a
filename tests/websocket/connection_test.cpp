// The connection against the fake dashboard: address check, TLS trust,
// registration, session token, heartbeat, watchdog, reconnect and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "websocket/connection.hpp"

namespace {

using namespace wstest;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Connection, InsecureAddressIsRefusedWithoutDialling) {
    for (std::string url : {"ws://127.0.0.1:1/ws", "WSS://127.0.0.1:1/ws", "https://dash.example/ws", ""}) {
        Harness h;
        h.cfg.Dashboard.URL = url;
        auto st = h.make().Connect(h.ctx);
        ASSERT_FALSE(st) << url;
        EXPECT_EQ(st.error().text(),
                  "❌ SICHERHEITSFEHLER: Nur sichere WebSocket-Verbindungen erlaubt (wss://). Aktuelle URL: " + url);
        EXPECT_EQ(h.fake.connections(), 0);
    }
}

TEST(Connection, RegistersWithSetupTokenThenWithTheSavedSessionToken) {
    Harness h;
    h.fake.on_register([](const json&, int conn) -> std::optional<json> {
        json a{{"type", "registered"}};
        if (conn == 1) a["sessionToken"] = "jwt-1";
        return a;
    });
    h.start();
    ASSERT_TRUE(h.wait_connected(1));

    auto regs = h.fake.frames_of_type("register");
    ASSERT_EQ(regs.size(), 1u);
    const json& p = regs[0]["payload"];
    EXPECT_EQ(p["token"], "setup-token");
    EXPECT_EQ(p["daemon_id"], "daemon-1");
    EXPECT_EQ(p["version"], "1.0.44");
    EXPECT_EQ(p["hardware"]["disk"]["mount_point"], h.cfg.Filesystem.BaseDirectory);
    EXPECT_EQ(p["maschine"]["virtualisierung"], "none");
    EXPECT_EQ(p["maschine"]["webserver"]["gefunden"], nullptr);
    EXPECT_FALSE(p.contains("sftp_fingerprint"));
    EXPECT_FALSE(p.contains("sftp_port"));
    // Plain frames go out with sorted keys and a line feed.
    auto raw = h.fake.frames()[0].raw;
    EXPECT_TRUE(raw.starts_with("{\"payload\":{\"daemon_id\":")) << raw.substr(0, 40);
    EXPECT_EQ(raw.back(), '\n');

    // The token is in daemon.yaml, which only its owner may read.
    auto yaml = h.tmp / "daemon.yaml";
    ASSERT_TRUE(ktest::eventually([&] { return std::filesystem::exists(yaml); }, kWait));
    EXPECT_NE(read_file(yaml).find("jwt-1"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(yaml.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(h.cfg.Daemon.SessionToken, "jwt-1");

    // A dropped connection is dialled again, now with the session token.
    h.fake.drop();
    ASSERT_TRUE(h.wait_connected(2));
    regs = h.fake.frames_of_type("register");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[1]["payload"]["token"], "jwt-1");
    EXPECT_NE(h.logs->text().find("❌ Verbindung unterbrochen (Versuch 1)"), std::string::npos);
}

TEST(Connection, RefusedOrUnansweredRegistrationIsClosedAndRetried) {
    struct Case {
        const char* name;
        std::function<std::optional<json>(ktest::FakeDashboard&)> first;  // answer on the first connection
        std::string error;                                                 // logged session error
    };
    std::vector<Case> cases{
        {"refused", [](auto&) { return json{{"type", "error"}, {"error", "token ungültig"}}; },
         "authentifizierung fehlgeschlagen: registrierung fehlgeschlagen: token ungültig"},
        {"refused without reason", [](auto&) { return json{{"type", "error"}}; },
         "registrierung fehlgeschlagen: unbekannter Fehler"},
        {"command first",
         [](auto&) { return json{{"type", "command"}, {"id", "c1"}, {"command", "task:list"}, {"payload", json::object()}}; },
         "unerwartete register-response: command"},
        {"no answer", [](auto&) { return std::nullopt; }, "register response lesen fehlgeschlagen: zeitüberschreitung"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Long enough for a loaded machine to answer the second registration.
        h.opts.register_timeout = 3s;
        h.fake.on_register([&](const json&, int conn) -> std::optional<json> {
            if (conn == 1) return c.first(h.fake);
            return json{{"type", "registered"}};
        });
        h.start();
        ASSERT_TRUE(h.wait_connected(2));
        ASSERT_TRUE(ktest::eventually([&] { return !h.fake.closes().empty(); }, kWait));
        auto cl = h.fake.closes()[0];
        EXPECT_EQ(cl.conn, 1);
        EXPECT_EQ(cl.code, 1000);
        EXPECT_EQ(cl.reason, "auth failed");
        EXPECT_NE(h.logs->text().find(c.error), std::string::npos) << h.logs->text();
    }
}

TEST(Connection, HeartbeatCarriesServersSummaryAndFigures) {
    Harness h;
    std::atomic<bool> figures{true};
    h.opts.hardware = [&](const std::string&) -> korvane::Result<json> {
        if (!figures) return korvane::fail("RAM-Stats: kaputt");
        return json{{"cpu", {{"cores", 4}}}};
    };
    (void)h.manager.Add(korvane::gameserver::Server::NewServer("s1", "Alpha", "minecraft"));
    h.start();
    ASSERT_TRUE(h.wait_connected());
    auto hb = h.fake.wait_frame([](const json& j) { return j.value("type", "") == "heartbeat"; }, kWait);
    ASSERT_TRUE(hb);
    const json& p = (*hb)["payload"];
    EXPECT_EQ(p["daemon_id"], "daemon-1");
    EXPECT_TRUE(p["timestamp"].is_number_integer());
    EXPECT_NEAR(p["timestamp"].get<double>(), static_cast<double>(korvane::unix_seconds()), 5);
    EXPECT_EQ(p["hardware"]["cpu"]["cores"], 4);
    ASSERT_EQ(p["servers"].size(), 1u);
    EXPECT_EQ(p["servers"][0],
              (json{{"players", nullptr}, {"server_id", "s1"}, {"name", "Alpha"}, {"status", "offline"},
                    {"type", "minecraft"}, {"cpu_percent", 0.0}, {"ram_used_mb", 0}, {"ram_total_mb", 0}}));
    EXPECT_EQ(p["summary"], (json{{"installing", 0}, {"offline", 1}, {"other", 0}, {"running", 0}, {"total", 1}}));

    // Without figures the heartbeat goes out without "hardware".
    figures = false;
    auto n = h.fake.frames().size();
    auto without = h.fake.wait_frame(
        [](const json& j) { return j.value("type", "") == "heartbeat" && !j["payload"].contains("hardware"); }, kWait, n);
    ASSERT_TRUE(without);
    EXPECT_NE(h.logs->text().find("⚠️  Hardware-Stats nicht verfügbar: RAM-Stats: kaputt"), std::string::npos);
}

TEST(Connection, WatchdogClosesWith1001WhenAcknowledgementsStopAndReconnects) {
    Harness h;
    h.opts.ack_timeout = 2s;
    h.start();
    ASSERT_TRUE(h.wait_connected(1));
    // Acknowledged heartbeats keep the session well past the deadline: as
    // many as go out in twice its time.
    const auto beats = static_cast<std::size_t>(2 * h.opts.ack_timeout / h.opts.heartbeat_interval);
    ASSERT_TRUE(h.fake.wait_for(
        [&](const auto& fs) {
            return static_cast<std::size_t>(std::count_if(fs.begin(), fs.end(), [](const auto& f) {
                       return f.json.value("type", "") == "heartbeat";
                   })) > beats;
        },
        3 * kWait));
    EXPECT_EQ(h.fake.connections(), 1);
    EXPECT_TRUE(h.fake.closes().empty());

    h.fake.set_auto_ack(false);
    ASSERT_TRUE(ktest::eventually([&] { return !h.fake.closes().empty(); }, kWait));
    auto cl = h.fake.closes()[0];
    EXPECT_EQ(cl.code, 1001);
    EXPECT_EQ(cl.reason, "keine heartbeat-bestaetigung");
    h.fake.set_auto_ack(true);
    ASSERT_TRUE(h.wait_connected(2));
    EXPECT_NE(h.logs->text().find("keine Heartbeat-Bestaetigung — Verbindung gilt als tot, baue neu auf"),
              std::string::npos);
}

TEST(Connection, DisconnectClosesWith1000AndCancelEndsConnect) {
    Harness h;
    h.make().Disconnect();  // before any connection: nothing happens
    h.start();
    ASSERT_TRUE(h.wait_connected());
    h.ctx.cancel();
    h.runner.join();
    ASSERT_TRUE(h.result.has_value());
    ASSERT_FALSE(*h.result);
    EXPECT_TRUE(h.result->error().is(korvane::Errc::cancelled));
    EXPECT_FALSE(h.client->Connected());
    h.client->Disconnect();
    ASSERT_TRUE(ktest::eventually([&] { return !h.fake.closes().empty(); }, kWait));
    EXPECT_EQ(h.fake.closes()[0].code, 1000);
    EXPECT_EQ(h.fake.closes()[0].reason, "daemon shutdown");
    EXPECT_NE(h.logs->text().find("🛑 Shutdown erkannt, beende Reconnect-Loop"), std::string::npos);
}

TEST(Connection, CancelDuringBackoffEndsConnectAtOnce) {
    Harness h;
    h.opts.backoff_step = 1h;
    h.opts.max_reconnect_delay = 1h;
    h.cfg.Dashboard.URL = "wss://127.0.0.1:1/ws";  // nothing listens there
    h.start();
    ASSERT_TRUE(ktest::eventually([&] { return h.logs->text().find("⏳ Erneuter Verbindungsversuch in 1h0m0s...") !=
                                               std::string::npos; },
                                  kWait));
    auto t0 = std::chrono::steady_clock::now();
    h.ctx.cancel();
    h.runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the backoff is an hour
    ASSERT_TRUE(h.result.has_value());
    EXPECT_TRUE(h.result->error().is(korvane::Errc::cancelled));
}

TEST(Connection, AWriterWaitingForRoomInTheSendQueueStopsWhenItsContextEnds) {
    ktest::FakeDashboard fake;
    ws::DialOptions o;
    o.caFile = fake.ca_file().string();
    o.sendQueueBytes = 1u << 20;
    // Far beyond anything the test waits for: a writer that outlives its
    // context would sit here (and no write deadline breaks the link meanwhile).
    o.writeTimeout = 5min;
    auto c = ws::Connection::Dial(korvane::Context::background(), fake.url(), o);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(fake.wait_connections(1, kWait));

    // The peer stops reading after one more message; then one frame far
    // larger than the bound and the socket buffers together fills the queue
    // until the peer reads again.
    fake.set_reading(false);
    (*c)->Send("park", nullptr);
    ASSERT_TRUE(fake.wait_for([](const auto& fs) { return fs.size() == 1; }, kWait));
    std::atomic<bool> bigDone{false}, bigWritten{false};
    (*c)->Send(std::string(64u << 20, 'x'), [&](const korvane::Status& st) {
        bigWritten = static_cast<bool>(st);
        bigDone = true;
    });

    const struct {
        const char* what;
        korvane::Errc kind;
    } cases[] = {{"deadline", korvane::Errc::timeout}, {"cancel", korvane::Errc::cancelled}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        korvane::Context ctx = k.kind == korvane::Errc::timeout
                                   ? korvane::Context::background().with_timeout(300ms)
                                   : korvane::Context::background().with_cancel();
        std::jthread canceller;
        if (k.kind == korvane::Errc::cancelled)
            canceller = std::jthread([ctx] {
                (void)korvane::Context::background().sleep_for(300ms);
                ctx.cancel();
            });
        const auto t0 = std::chrono::steady_clock::now();
        korvane::Status st = (*c)->Write(ctx, std::string("unsent-") + k.what);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(k.kind)) << st.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2min) << "waited on past its context";
    }
    // The queue was full all along: its one frame had not gone out.
    ASSERT_FALSE(bigDone.load()) << "the socket buffers took the whole frame; the test needs a larger one";

    // Once the peer reads again, the large frame goes out; the writers'
    // frames never do, since they were not handed over.
    fake.set_reading(true);
    EXPECT_TRUE(ktest::eventually([&] { return bigDone.load(); }, 12 * kWait));
    EXPECT_TRUE(bigWritten.load());
    // A frame written now comes after anything handed over before it.
    ASSERT_TRUE((*c)->Write(korvane::Context::background(), "last"));
    ASSERT_TRUE(fake.wait_for([](const auto& fs) { return !fs.empty() && fs.back().raw == "last"; }, kWait));
    const auto frames = fake.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].raw, "park");
    EXPECT_EQ(frames[1].raw.size(), 64u << 20);
}

TEST(Connection, PeerIsVerifiedAgainstTheTrustStore) {
    // Without the fake's CA the certificate is refused: no session starts.
    {
        Harness h;
        h.opts.ca_file.clear();
        ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
        h.start();
        ASSERT_TRUE(ktest::eventually([&] { return h.logs->text().find("certificate verify failed") != std::string::npos; },
                                      kWait))
            << h.logs->text();
        EXPECT_EQ(h.fake.connections(), 0);
        h.stop();
        ::unsetenv("SSL_CERT_FILE");
    }
    // The system trust store honours SSL_CERT_FILE.
    {
        Harness h;
        h.opts.ca_file.clear();
        ::setenv("SSL_CERT_FILE", h.fake.ca_file().c_str(), 1);
        h.start();
        EXPECT_TRUE(h.wait_connected());
        h.stop();
        ::unsetenv("SSL_CERT_FILE");
    }
    // A certificate for another name is refused although its CA is trusted.
    {
        ktest::FakeDashboard other(0, "127.0.0.2");
        Harness h;
        h.opts.ca_file = other.ca_file().string();
        h.cfg.Dashboard.URL = other.url();
        h.start();
        ASSERT_TRUE(ktest::eventually([&] { return h.logs->text().find("certificate verify failed") != std::string::npos; },
                                      kWait))
            << h.logs->text();
        EXPECT_EQ(other.connections(), 0);
    }
    // A host name in the address is checked against the name in the certificate.
    {
        Harness h;
        h.cfg.Dashboard.URL = "wss://localhost:" + std::to_string(h.fake.port()) + "/ws";
        h.start();
        EXPECT_TRUE(h.wait_connected());
    }
}

}  // namespace
