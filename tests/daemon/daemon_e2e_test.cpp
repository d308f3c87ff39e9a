// Runs the real daemon binary from a folder of its own, daemon.yaml beside it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Covers the daemon's life as seen from outside: flag parsing, config loading, first-run setup,
// start, registration, SFTP login and shutdown. Each test prepares a temporary folder, starts the
// binary there and judges it by exit status, the order of its output, the files it leaves and,
// where a fake dashboard runs, the frames and close code that arrive there. Tests that stop the
// daemon by signal first wait for its started line, so that they measure a shutdown and not an
// interrupted start. Exit status tells the outcomes apart: 0 for help or an orderly stop, 1 for a
// failed start, 2 for bad flags.
std::string config_yaml(const std::string& dir, const std::string& name = "e2e-daemon",
                        const std::string& url = "wss://127.0.0.1:9/ws",
                        const std::string& sftp = "sftp:\n  enabled: false\n") {
    std::string y;
    y += "daemon:\n";
    // An empty name drops the whole key instead of writing an empty value; the fatal-config test
    // relies on this.
    if (!name.empty()) y += "  name: " + name + "\n";
    y += "  daemon_id: 11111111-2222-3333-4444-555555555555\n";
    y += "  token: setup-token\n";
    y += "dashboard:\n  url: " + url + "\n";
    // The base folder is absolute while the log file below is relative, so the log's location
    // shows which folder the daemon resolves against.
    y += "filesystem:\n  base_directory: " + dir + "/volumes\n";
    y += "logging:\n  file: logs/daemon.log\n";
    // Appended as it stands, so a caller passes a complete top-level block with its own line
    // breaks.
    y += sftp;
    return y;
}

// Position of each text in order, or npos from the first one missing on.
bool in_order(const std::string& out, const std::vector<std::string>& texts) {
    // Search position, moved past each match: texts may not overlap, and a text listed twice must
    // occur twice. With output "abab", {"ab", "ab"} matches at 0 and 2, but {"ab", "ba"} fails,
    // because the search for "ba" starts at 2 and its only occurrence is at 1. An empty list gives
    // true.
    size_t at = 0;
    for (const auto& t : texts) {
        at = out.find(t, at);
        if (at == std::string::npos) return false;
        at += t.size();
    }
    return true;
}

class DaemonE2E : public ktest::DaemonTest<> {
protected:
    // New for every test, since gtest builds a fixture object per test. It outlives the
    // DaemonProcess and FakeDashboard locals of the test body, which are destroyed before the
    // fixture.
    ktest::TempDir dir;
};

TEST_F(DaemonE2E, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-h"}, 0, "Setup-Wizard erneut ausführen (überschreibt existierende Config)"},
        {{"--help"}, 0, "nur den Zugang zur eigenen Image-Registry einrichten"},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"--setup=maybe"}, 2, "invalid boolean value"},
    };
    // No daemon.yaml exists here, which would otherwise lead to the setup dialogue and status 1; 0
    // and 2 therefore show that the flags are settled first.
    for (const auto& c : cases) {
        ktest::DaemonProcess p(dir.path(), c.args);
        auto st = p.wait(30s);
        ASSERT_TRUE(st) << c.args[0];
        EXPECT_EQ(*st, c.status) << c.args[0];
        const auto out = p.output();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // Both flag names are expected in all cases, so rejected flags must print the usage too,
        // not just the error.
        EXPECT_NE(out.find("-registry"), std::string::npos) << out;
        EXPECT_NE(out.find("-setup"), std::string::npos) << out;
        EXPECT_EQ(out.find("Korvane Daemon v1.0.44"), std::string::npos) << "no banner before the flags are read";
    }
}

TEST_F(DaemonE2E, ConfigWithoutNameIsFatal) {
    dir.write("daemon.yaml", config_yaml(dir.path().string(), ""));
    ktest::DaemonProcess p(dir.path());
    auto st = p.wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    const auto out = p.output();
    EXPECT_TRUE(in_order(out, {"\n╔═══════════════════════════════════════╗\n║   Korvane Daemon v1.0.44              ║\n"
                               "║   WebSocket Daemon für Velmora       ║\n╚═══════════════════════════════════════╝\n\n",
                               "📁 Config-Pfad: " + (dir.path() / "daemon.yaml").string(),
                               "❌ Fehler beim Laden der Config: ", "ungültige Config: ",
                               "daemon.name ist erforderlich"}))
        << out;
    // A rejected config must end the start before the database is touched.
    EXPECT_EQ(out.find("💾 Initialisiere interne Datenbank"), std::string::npos) << out;
}

TEST_F(DaemonE2E, MissingConfigRunsTheSetupDialogue) {
    // Standard input is empty: the dialogue ends at its first question.
    ktest::DaemonProcess p(dir.path());
    auto st = p.wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    const auto out = p.output();
    EXPECT_TRUE(in_order(out, {"⚠️  Config-Datei nicht gefunden!", "❌ Setup-Wizard fehlgeschlagen: "})) << out;
    // A dialogue that fails leaves neither a config nor a database behind, so the next start finds
    // the folder as new.
    EXPECT_FALSE(fs::exists(dir.path() / "daemon.yaml"));
    EXPECT_FALSE(fs::exists(dir.path() / "korvane.db"));
}

TEST_F(DaemonE2E, SigtermShutsDownInOrder) {
    dir.write("daemon.yaml", config_yaml(dir.path().string()));
    ktest::DaemonProcess p(dir.path());
    // The default dashboard address is not served by this test, so reaching this line does not
    // depend on a connection.
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 0);
    const auto out = p.output();
    EXPECT_TRUE(in_order(out, {"✅ Config geladen: e2e-daemon", "💾 Initialisiere interne Datenbank...",
                               "✅ PortManager bereit", "📂 Erstelle Verzeichnis-Struktur...",
                               "🚀 Daemon gestartet!", "⏹️  Shutdown-Signal empfangen...", "🛑 Stoppe alle Gameserver...",
                               "👋 Daemon beendet."}))
        << out;
    // The shutdown line starts with a line break: its time stamp stands alone.
    EXPECT_NE(out.find(" \n⏹️  Shutdown-Signal empfangen..."), std::string::npos) << out;
    // Relative log file below the executable's folder, missing folders made.
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "daemon.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "korvane.db"));
    // The test wrote only daemon.yaml, so this folder is the daemon's own work.
    EXPECT_TRUE(fs::is_directory(dir.path() / "volumes"));
}

TEST_F(DaemonE2E, PlainWebSocketAddressIsRefused) {
    dir.write("daemon.yaml", config_yaml(dir.path().string(), "e2e-daemon", "ws://127.0.0.1:9/ws"));
    ktest::DaemonProcess p(dir.path());
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 1);
    const auto out = p.output();
    EXPECT_TRUE(in_order(out, {"🏥 Initialisiere Health Check Worker...",
                               "🔗 SendEvent-Callback mit ServerManager verbunden (PTY-Events aktiviert)",
                               "❌ Verbindung fehlgeschlagen: "}))
        << out;
    // The daemon must end by itself through the failed connection, not by way of the signal path.
    EXPECT_EQ(out.find("Shutdown-Signal empfangen"), std::string::npos) << out;
}

TEST_F(DaemonE2E, RegistersAndClosesWithDaemonShutdown) {
    // Comes before the config because its URL goes into it, and before the process so that the
    // daemon object is destroyed first.
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", config_yaml(dir.path().string(), "e2e-daemon", fake.url()));
    // SSL_CERT_FILE names the CA file OpenSSL loads by default; it lets the daemon accept the fake
    // dashboard's certificate.
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    auto reg = fake.wait_frame([](const nlohmann::json& f) { return f.value("type", "") == "register"; }, 60s);
    ASSERT_TRUE(reg) << p.output();
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 0) << p.output();
    const auto out = p.output();
    EXPECT_TRUE(in_order(out, {"⏹️  Shutdown-Signal empfangen...", "🛑 Stoppe alle Gameserver...",
                               "👋 Daemon beendet."}))
        << out;
    // The dashboard may record the close a little after the process has exited, hence the polling.
    // The assertion also guards back() below against an empty list.
    ASSERT_TRUE(ktest::eventually([&] { return !fake.closes().empty(); }, 10s));
    auto closes = fake.closes();
    // 1000 is WebSocket's normal closure; a connection merely dropped at exit would not carry this
    // code and reason.
    EXPECT_EQ(closes.back().code, 1000);
    EXPECT_EQ(closes.back().reason, "daemon shutdown");
}

TEST_F(DaemonE2E, SftpServiceRunsRegistersAndStops) {
    for (const char* p : {"/usr/bin/sftp", "/usr/bin/sshpass"})
        if (!fs::exists(p)) GTEST_SKIP() << "SKIPPED LOUDLY: " << p << " is missing (scripts/deps.sh installs it)";
    ktest::FakeDashboard fake;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    dir.write("daemon.yaml", config_yaml(dir.path().string(), "e2e-daemon", fake.url(),
                                         "sftp:\n  enabled: true\n  address: 127.0.0.1:0\n"));
    dir.write("volumes/srv1/serverfiles/hello.txt", "hello over sftp");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    auto reg = fake.wait_frame([](const nlohmann::json& f) { return f.value("type", "") == "register"; }, 60s);
    ASSERT_TRUE(reg) << p.output();
    // Accepts the fields nested under "payload" or at the top level of the frame.
    const nlohmann::json& rp = reg->contains("payload") ? (*reg)["payload"] : *reg;
    ASSERT_TRUE(rp.contains("sftp_port")) << reg->dump();
    // The real port is known only from the registration: the log line checked below shows the
    // configured port 0.
    const int port = rp["sftp_port"].get<int>();
    EXPECT_GT(port, 0);
    EXPECT_EQ(rp.value("sftp_fingerprint", "").rfind("SHA256:", 0), 0u) << reg->dump();
    EXPECT_TRUE(fs::exists(dir.path() / "ssh_host_ed25519_key"));
    ASSERT_TRUE(p.wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p.output();
    EXPECT_TRUE(in_order(p.output(), {"🏥 Initialisiere Health Check Worker...", "📁 [SFTP] Laeuft auf 127.0.0.1:0",
                                      "🔑 [SFTP] Fingerabdruck: SHA256:"}))
        << p.output();

    // The account arrives by command; its login reads the server's files.
    ASSERT_TRUE(fake.send_command("c1", "sftp.user.sync",
                                  {{"username", "bob"}, {"password", "pw-bob"}, {"server_id", "srv1"}}));
    auto r = fake.wait_response("c1", 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"]["success"], true) << r->dump();
    // The remote name is relative, so it resolves in the folder the login lands in; the local
    // target is absolute and lands in the test's folder.
    dir.write("batch.txt", "get hello.txt " + (dir.path() / "got.txt").string() + "\n");
    korvane::ProcessOptions po;
    // sshpass -e reads the password from this variable.
    po.env_extra = {"SSHPASS=pw-bob"};
    po.timeout = 60s;
    // sftp's -b turns on batch mode, which suppresses the password prompt sshpass answers.
    // BatchMode=no must stand before -b, because ssh keeps the first value given for an option.
    // With public keys off, only the synced password can open the session.
    auto sftp = korvane::run_process(korvane::Context::background(),
                                     {"sshpass", "-e", "sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no",
                                      "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no", "-P",
                                      std::to_string(port), "-b", (dir.path() / "batch.txt").string(), "bob@127.0.0.1"},
                                     po);
    ASSERT_TRUE(sftp);
    EXPECT_TRUE(sftp->success()) << sftp->output;
    std::ifstream got(dir.path() / "got.txt");
    // A missing download reads as an empty string and fails here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "hello over sftp");

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 0) << p.output();
    EXPECT_EQ(p.output().find("SFTP-Server nicht sauber gestoppt"), std::string::npos) << p.output();
}

}  // namespace
