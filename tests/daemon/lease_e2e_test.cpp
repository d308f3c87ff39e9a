// Files of a server that its game holds with a write lease (SIGIO ignored, so
// every blocking open by someone else waits out the lease-break time): the
// daemon's read, write, config patch, SFTP read and backup refuse them at
// once as in use, change nothing, and the message loop answers another
// server's listing meanwhile. Each command meets a fresh lease.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/lease_holder.hpp"
#include "support/sftp_probe.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string inUse(const std::string& shown) {
    return shown + ": Datei wird gerade vom Spiel benutzt (Lease) — später erneut versuchen";
}

std::string contentOf(const fs::path& p) { return korvane::read_file(p).value_or("<missing>"); }

// A blocking open of a leased file waits out the host's lease-break time; an
// answer within two thirds of it did not wait for the lease.
std::chrono::seconds atOnce() {
    long s = 45;
    if (auto t = korvane::read_file("/proc/sys/fs/lease-break-time"); t && std::atol(t->c_str()) > 0)
        s = std::atol(t->c_str());
    return std::chrono::seconds(s * 2 / 3);
}

class LeaseE2E : public ktest::DaemonTest<> {
protected:
    void SetUp() override {
        ktest::DaemonTest<>::SetUp();
        if (IsSkipped()) return;
        // Leases need a file system that grants them; the test folder's is asked once.
        ktest::TempDir probe;
        probe.write("f", "x");
        ktest::LeaseHolder h(probe / "f");
        if (!h.held()) GTEST_SKIP() << "SKIPPED LOUDLY: no lease on this file system: " << h.why();
    }
};

TEST_F(LeaseE2E, CommandsOnALeasedFileAnswerAtOnceChangeNothingAndHoldNoOneElse) {
    ktest::FilesDaemon d("61");
    const fs::path& root = d.root;
    ASSERT_TRUE(d.start()) << d.daemon->output();
    // Another server, laid out after the reconciliation (which keeps only registered ones).
    const std::string other = ktest::pidName("62");
    d.dir.write("volumes/" + other + "/serverfiles/server.cfg", "x");

    struct Case {
        const char* command;
        json payload;  // server_id is added
        bool success;
        std::string error;   // of the reply
        std::string logged;  // a line of the daemon's output; empty: none
    } cases[] = {
        {"gameserver.files.read", {{"path", "game.cfg"}}, false,
         "datei lesen fehlgeschlagen: " + inUse((root / "game.cfg").string()), ""},
        {"gameserver.files.write", {{"path", "game.cfg"}, {"content", "bmV3"}}, false,
         "datei schreiben fehlgeschlagen: " + inUse((root / "game.cfg").string()), ""},
        // A file the patcher cannot open is reported like its other failures: named as not patched.
        {"gameserver.apply_config",
         {{"config_files", {{"game.cfg", {{"parser", "properties"}, {"find", {{"a", "9"}}}}}}}}, false,
         "Config-Patch Fehler: nicht gepatcht: \"game.cfg\" — \"game.cfg\": datei lesen fehlgeschlagen: " + inUse("game.cfg"),
         "Fehler bei game.cfg: datei lesen fehlgeschlagen: " + inUse("game.cfg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        d.dir.write("volumes/" + d.sid + "/serverfiles/game.cfg", "a=1\n");
        d.dir.write("volumes/" + d.sid + "/serverfiles/game.cfg.bak", "a=0\n");
        ktest::LeaseHolder holder(root / "game.cfg");
        ASSERT_TRUE(holder.held()) << holder.why();

        json payload = c.payload;
        payload["server_id"] = d.sid;
        const auto sent = Clock::now();
        const std::string cmd = d.send(c.command, payload);
        std::this_thread::sleep_for(200ms);
        const std::string cheap = d.send("gameserver.files.list", {{"server_id", other}});
        auto listed = d.wait(cheap, atOnce());
        EXPECT_EQ(listed["success"], true) << listed;

        auto r = d.wait(cmd, atOnce());
        EXPECT_LT(Clock::now() - sent, atOnce());
        EXPECT_EQ(r["success"], c.success) << r;
        EXPECT_EQ(r.value("error", ""), c.error) << r;
        if (!c.logged.empty()) {
            EXPECT_TRUE(ktest::eventually(
                [&] { return d.daemon->output().find(c.logged) != std::string::npos; }, 5s))
                << d.daemon->output();
        }
        // Refused: the file and its copy are as they were (looked at once
        // the holder is gone: this test's own reads would wait for it).
        holder.release();
        EXPECT_EQ(contentOf(root / "game.cfg"), "a=1\n");
        EXPECT_EQ(contentOf(root / "game.cfg.bak"), "a=0\n");
    }

    // Once the game has let go, the same file reads and writes as ever.
    auto read = d.call("gameserver.files.read", {{"server_id", d.sid}, {"path", "game.cfg"}});
    EXPECT_EQ(read["success"], true) << read;
    auto wrote = d.call("gameserver.files.write", {{"server_id", d.sid}, {"path", "game.cfg"}, {"content", "bmV3"}});
    EXPECT_EQ(wrote["success"], true) << wrote;
    EXPECT_EQ(contentOf(root / "game.cfg"), "new");
    EXPECT_EQ(contentOf(root / "game.cfg.bak"), "a=1\n");
}

TEST_F(LeaseE2E, ABackupOfAFolderWithALeasedFileFailsAtOnceNamingIt) {
    ktest::FilesDaemon d("63");
    d.dir.write("volumes/" + d.sid + "/serverfiles/world/region.dat", "r");
    d.dir.write("volumes/" + d.sid + "/serverfiles/world/level.dat", "l");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    ktest::LeaseHolder holder(d.root / "world/level.dat");
    ASSERT_TRUE(holder.held()) << holder.why();

    const auto sent = Clock::now();
    auto r = d.call("gameserver.backup", {{"server_id", d.sid}, {"backup_name", "daily"}}, atOnce());
    EXPECT_LT(Clock::now() - sent, atOnce());
    EXPECT_EQ(r["success"], false) << r;
    EXPECT_EQ(r["error"], "tar fehlgeschlagen: " + inUse("./world/level.dat")) << r;
    // Nothing half-made is left in the backup folder.
    const fs::path backups = d.dir.path() / "volumes" / "backups" / d.sid;
    EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
}

TEST_F(LeaseE2E, AnSftpReadOfALeasedFileIsAnsweredAtOnce) {
    if (!fs::exists(ktest::kPython)) GTEST_SKIP() << "SKIPPED LOUDLY: python3 missing (scripts/deps.sh)";
    ktest::FilesDaemon d("64");
    d.dir.write("volumes/" + d.sid + "/serverfiles/hello.txt", "hello");
    d.dir.write("volumes/" + d.sid + "/serverfiles/leased.txt", "held");
    ASSERT_TRUE(d.start("sftp:\n  enabled: true\n  address: 127.0.0.1:0\n")) << d.daemon->output();
    const int port = d.sftpPort();
    ASSERT_GT(port, 0) << d.daemon->output();
    auto sync = d.call("sftp.user.sync", {{"server_id", d.sid}, {"username", "bob"}, {"password", "pw-bob"}});
    ASSERT_EQ(sync["success"], true) << sync;

    // The same session without the lease first: what login and start cost here.
    auto t0 = Clock::now();
    json plain = ktest::sftp_probe(port, "bob", "pw-bob", "reads:hello.txt");
    const auto ordinary = Clock::now() - t0;
    EXPECT_EQ(plain["hello.txt"]["value"], "hello") << plain;

    ktest::LeaseHolder holder(d.root / "leased.txt");
    ASSERT_TRUE(holder.held()) << holder.why();
    t0 = Clock::now();
    json reads = ktest::sftp_probe(port, "bob", "pw-bob", "reads:leased.txt,hello.txt");
    EXPECT_LT(Clock::now() - t0, ordinary + atOnce());
    ASSERT_TRUE(reads.is_object()) << d.daemon->output();
    EXPECT_EQ(reads["leased.txt"]["ok"], false) << reads;
    EXPECT_NE(reads["leased.txt"].value("text", "").find(inUse("leased.txt")), std::string::npos) << reads;
    EXPECT_EQ(reads["hello.txt"]["value"], "hello") << reads;
}

}  // namespace
