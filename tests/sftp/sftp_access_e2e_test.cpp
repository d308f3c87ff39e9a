// Who may stay on the daemon's SFTP service, and how much one tenant holds,
// judged through the binary with real clients: sessions of paramiko and
// OpenSSH's sftp opened before the dashboard ends an account, accounts
// holding all they may under a low descriptor limit, and rclone's defaults.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "security/bcrypt.hpp"
#include "sftp/admission.hpp"
#include "support/fake_dashboard.hpp"
#include "support/sftp_probe.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string daemon_yaml(const fs::path& dir, const std::string& url) {
    return "daemon:\n  name: e2e-sftp-access\n  daemon_id: 11111111-2222-3333-4444-555555555556\n  token: setup-token\n"
           "dashboard:\n  url: " + url + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
           "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: true\n  address: 127.0.0.1:0\n";
}

bool have(const char* p) { return fs::exists(p); }

// The daemon binary against the fake dashboard, its SFTP port known.
struct Daemon {
    ktest::FakeDashboard fake;
    std::optional<ktest::DaemonProcess> p;
    int port = 0;
    int next = 0;

    // limit: the descriptor limit (soft and hard) the daemon starts with; 0 keeps this process's.
    bool start(ktest::TempDir& dir, rlim_t limit = 0) {
        dir.write("daemon.yaml", daemon_yaml(dir.path(), fake.url()));
        rlimit mine{};
        ::getrlimit(RLIMIT_NOFILE, &mine);
        if (limit) {
            rlimit low{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
        }
        p.emplace(dir.path(), std::vector<std::string>{},
                  std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        // Raising the hard limit back needs the rights the tests run with.
        if (limit && ::setrlimit(RLIMIT_NOFILE, &mine) != 0) return false;
        auto reg = fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s);
        if (!reg) return false;
        const json& rp = reg->contains("payload") ? (*reg)["payload"] : *reg;
        port = rp.value("sftp_port", 0);
        return port > 0 && p->wait_for_output("🚀 Daemon gestartet!", 60s);
    }
    // Sends a command and waits for its reply's payload.
    json call(const std::string& name, const json& payload) {
        const std::string id = "c" + std::to_string(++next);
        if (!fake.send_command(id, name, payload)) return json();
        auto r = fake.wait_response(id, 60s);
        return r ? (*r)["payload"] : json();
    }
    bool sync(const std::string& user, const std::string& hash, const std::string& server) {
        return call("sftp.user.sync", {{"username", user}, {"password_hash", hash}, {"server_id", server}})["success"] ==
               true;
    }
    bool stop() {
        p->signal(SIGTERM);
        auto st = p->wait(60s);
        return st && *st == 0;
    }
};

std::string hash_of(const std::string& pw) { return *korvane::security::BcryptHash(pw, 4); }

class SftpAccessE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ktest::ensure_korvane_user(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: system user korvane missing: " << why;
        for (const char* c : {"/usr/bin/sftp", "/usr/bin/sshpass", ktest::kPython})
            if (!have(c)) GTEST_SKIP() << "SKIPPED LOUDLY: " << c << " missing (scripts/deps.sh)";
        for (const char* srv : {"srv1", "srv2", "srv3", "srv9"})
            dir.write(std::string("volumes/") + srv + "/serverfiles/hello.txt", std::string("hello over sftp from ") + srv);
    }
    ktest::TempDir dir;
};

// Sessions of paramiko and of OpenSSH's sftp, open before the account ends:
// on their next request they get an error, and nothing more is listed or
// read; OpenSSH shows why.
TEST_F(SftpAccessE2E, OpenSessionsEndWhenAccessEnds) {
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    struct Case {
        std::string name, user;
        std::function<void()> change;
        std::string reason;  // what the client is told
    };
    const std::string h = hash_of("pw");
    std::vector<Case> cases = {
        {"removed by replace", "u0",
         [&] {
             json users = json::array();
             for (const char* u : {"u1", "u2", "u3", "u4"}) users.push_back({{"username", u}, {"password_hash", h}, {"server_id", u == std::string("u3") ? "srv3" : "srv1"}});
             EXPECT_EQ(d.call("sftp.users.replace", {{"users", users}})["success"], true);
         },
         "Zugang beendet: Konto entfernt"},
        {"moved to another server", "u1", [&] { EXPECT_TRUE(d.sync("u1", h, "srv2")); },
         "Zugang beendet: Konto einem anderen Server zugeordnet"},
        {"new password", "u2",
         [&] {
             EXPECT_EQ(d.call("sftp.user.sync", {{"username", "u2"}, {"password", "neu"}, {"server_id", "srv1"}})["success"],
                       true);
         },
         "Zugang beendet: Passwort geaendert"},
        {"server deleted", "u3",
         [&] {
             fs::remove_all(dir.path() / "volumes" / "srv3");
             EXPECT_TRUE(d.p->wait_for_output("🔒 [SFTP] Verbindung von 'u3' beendet", 60s));
         },
         "Zugang beendet: Server geloescht"},
        {"daemon shutdown", "u4", [&] { EXPECT_TRUE(d.stop()) << d.p->output(); }, "Dienst wird beendet"},
    };
    for (const auto& c : cases) ASSERT_TRUE(d.sync(c.user, h, c.user == "u3" ? "srv3" : "srv1")) << c.user;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::TempDir sig;
        auto probe = std::async(std::launch::async, [&] {
            return ktest::sftp_probe(d.port, c.user, "pw", "held:" + sig.path().string(), "", 300s);
        });
        ASSERT_TRUE(ktest::eventually([&] { return fs::exists(sig.path() / "ready"); }, 120s));
        c.change();
        sig.write("go", "");
        json r = probe.get();
        ASSERT_TRUE(r.is_object()) << r.dump();
        EXPECT_EQ(r["before"]["value"], json::array({"hello.txt"})) << r.dump();
        EXPECT_NE(r["openssh_before"].get<std::string>().find("hello.txt"), std::string::npos) << r.dump();
        EXPECT_FALSE(r["after_list"]["ok"].get<bool>()) << r.dump();
        EXPECT_FALSE(r["after_read"]["ok"].get<bool>()) << r.dump();
        const std::string after = r["openssh_after"].get<std::string>();
        EXPECT_NE(r["openssh_rc"].get<int>(), 0) << after;
        EXPECT_EQ(after.find("hello"), std::string::npos) << "listed or read after the change: " << after;
        EXPECT_NE(after.find(c.reason), std::string::npos) << after;
    }
}

// Under a low descriptor limit: rclone's defaults copy a few hundred files
// with no login refused; then accounts take every connection and every file
// they may, and still the dashboard lists files and one more account logs
// in, every refusal says why, and the daemon never runs out of descriptors.
TEST_F(SftpAccessE2E, AccountsHoldingAllTheyMayLeaveRoomForOthers) {
    const fs::path tree = dir.path() / "volumes" / "srv1" / "serverfiles" / "tree";
    for (int i = 0; i < 300; ++i)
        dir.write("volumes/srv1/serverfiles/tree/d" + std::to_string(i / 30) + "/f" + std::to_string(i) + ".txt",
                  std::string(100 + i * 7, static_cast<char>('a' + i % 26)));
    if (!ktest::can_raise_hard_limits()) GTEST_SKIP() << "SKIPPED LOUDLY: giving the daemon a lower descriptor limit needs CAP_SYS_RESOURCE";
    Daemon d;
    ASSERT_TRUE(d.start(dir, 1024)) << (d.p ? d.p->output() : "");
    const auto shares = korvane::sftp::DescriptorShares::ForLimit(1024);
    EXPECT_NE(d.p->output().find("📎 [SFTP] Deskriptoren: 768 von 1024"), std::string::npos) << d.p->output();
    const std::string h = hash_of("pw");

    // rclone with its defaults: 4 transfers, 8 checkers, up to 13 connections.
    if (have("/usr/bin/rclone")) {
        ASSERT_TRUE(d.sync("rc", h, "srv1"));
        auto obscured = korvane::run_process(korvane::Context::background(), {"rclone", "obscure", "pw"});
        ASSERT_TRUE(obscured && obscured->success());
        std::string pass = obscured->output;
        while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
        dir.write("rclone.conf", "[k]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(d.port) +
                                     "\nuser = rc\npass = " + pass + "\n");
        korvane::ProcessOptions po;
        po.timeout = 600s;
        po.env_extra = {"HOME=" + dir.path().string()};
        auto cp = korvane::run_process(korvane::Context::background(),
                                       {"rclone", "--config", (dir.path() / "rclone.conf").string(), "copy", "k:tree",
                                        (dir.path() / "copy").string()},
                                       po);
        ASSERT_TRUE(cp);
        EXPECT_TRUE(cp->success()) << cp->output;
        size_t files = 0;
        for (auto& e : fs::recursive_directory_iterator(dir.path() / "copy")) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 300u);
        EXPECT_EQ(cp->output.find("zu viele"), std::string::npos) << cp->output;
        SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READONLY);
        store.setBusyTimeout(5000);
        SQLite::Statement q(store, "SELECT count(*) FROM audit_log WHERE username = 'rc' AND result = 'failure'");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getInt(), 0) << "a login of rclone's was refused";
    } else {
        ADD_FAILURE() << "rclone missing (scripts/deps.sh installs it)";
    }

    // Four accounts each try for 16 connections and as many files as they
    // can: more than every session slot.
    const int accounts = 4;
    ASSERT_GT(accounts * shares.perAccountConnections, shares.sessionSlots);
    ktest::TempDir sig;
    std::vector<std::future<json>> hogs;
    for (int a = 0; a < accounts; ++a) {
        const std::string user = "hog" + std::to_string(a);
        ASSERT_TRUE(d.sync(user, h, "srv1"));
        hogs.push_back(std::async(std::launch::async, [&, user, a] {
            return ktest::sftp_probe(d.port, user, "pw", "hog:16," + sig.path().string(),
                                     "127.0.0." + std::to_string(40 + a), 600s);
        }));
    }
    for (int a = 0; a < accounts; ++a)
        ASSERT_TRUE(ktest::eventually([&] { return fs::exists(sig.path() / ("ready-hog" + std::to_string(a))); }, 300s))
            << a;

    // While they hold it all: the dashboard lists another server's files,
    // and one more account logs in and lists.
    json listed = d.call("gameserver.files.list", {{"server_id", "srv9"}});
    EXPECT_EQ(listed["success"], true) << listed.dump();
    EXPECT_NE(listed.dump().find("hello.txt"), std::string::npos) << listed.dump();
    ASSERT_TRUE(d.sync("late", h, "srv9"));
    json late = ktest::sftp_probe(d.port, "late", "pw", "hold:0", "127.0.0.50");
    ASSERT_TRUE(late.is_object()) << late.dump();
    EXPECT_EQ(late["listdir"]["value"], json::array({"hello.txt"})) << late.dump();

    sig.write("go", "");
    int logins = 0, alive = 0;
    bool told_files_full = false;
    for (auto& f : hogs) {
        json r = f.get();
        ASSERT_TRUE(r.is_object()) << r.dump();
        for (const auto& ok : r["logins"]) logins += ok.get<bool>() ? 1 : 0;
        alive += r["alive_after"].get<int>();
        // A file past the account's share is refused saying so, never with
        // the kernel's "Too many open files".
        for (const auto& why : r["refusals"]) {
            const std::string w = why.get<std::string>();
            EXPECT_EQ(w.find("Too many open files"), std::string::npos) << w;
            told_files_full = told_files_full || w.find(korvane::sftp::kAccountFilesFull) != std::string::npos;
        }
        EXPECT_GT(r["handles"].get<int>(), 0) << r.dump();
    }
    EXPECT_TRUE(told_files_full);
    EXPECT_GE(logins, shares.sessionSlots) << "the accounts took every slot";
    // The late login took a slot from an account holding more than its share.
    EXPECT_LT(alive, logins);
    EXPECT_EQ(d.p->output().find("Too many open files"), std::string::npos) << d.p->output();
    EXPECT_NE(d.p->output().find("beendet: " + std::string(korvane::sftp::kGaveWay)), std::string::npos);
    EXPECT_TRUE(d.stop()) << d.p->output();
}

}  // namespace
