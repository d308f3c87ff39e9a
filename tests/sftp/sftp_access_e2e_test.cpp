// Who may stay on the daemon's SFTP service, and how much one tenant holds,
// judged through the binary with real clients: sessions of paramiko and
// OpenSSH's sftp opened before the dashboard ends an account, accounts
// holding all they may under a low descriptor limit, and rclone's defaults;
// a flood of silent connections under a task limit, accounts at their share
// under a limit lowered while the daemon runs, and a stream during the
// uninstall of its server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "security/bcrypt.hpp"
#include "sftp/admission.hpp"
#include "sftp/auth.hpp"
#include "sftp/loopback.hpp"
#include "support/fake_dashboard.hpp"
#include "support/pids_cgroup.hpp"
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

// OpenSSH's sftp running a batch as user/password from 127.0.0.1; exit code
// and what it printed.
// OpenSSH's client options of these tests, the connection from `source`.
std::vector<std::string> ssh_options(const std::string& source) {
    std::vector<std::string> o{"-oBatchMode=no", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                               "-oPubkeyAuthentication=no", "-oNumberOfPasswordPrompts=1"};
    if (!source.empty()) o.push_back("-oBindAddress=" + source);
    return o;
}

// A command under sshpass with the password pw: exit code and what it printed.
std::pair<int, std::string> with_password(const std::string& pw, std::vector<std::string> argv) {
    korvane::ProcessOptions po;
    po.env_extra = {"SSHPASS=" + pw};
    po.timeout = 120s;
    argv.insert(argv.begin(), {"sshpass", "-e"});
    auto r = korvane::run_process(korvane::Context::background(), argv, po);
    if (!r) return {-1, r.error().text()};
    return {r->exit_code, r->output};
}

std::pair<int, std::string> openssh(const fs::path& dir, int port, const std::string& user, const std::string& pw,
                                    const std::string& batch, const std::string& source = "") {
    const fs::path bf = dir / "batch.txt";
    std::ofstream(bf) << batch;
    std::vector<std::string> argv{"sftp"};
    for (auto& o : ssh_options(source)) argv.push_back(o);
    for (const std::string& a : {std::string("-P"), std::to_string(port), std::string("-b"), bf.string(),
                                 user + "@127.0.0.1"})
        argv.push_back(a);
    return with_password(pw, argv);
}

// Account "hog<a>" of srv1 from its own source address, trying for 16
// connections and as many open files as it can get; it writes ready-hog<a>
// into sig's folder once it holds what it got.
bool startHog(Daemon& d, int a, const std::string& hash, ktest::TempDir& sig, std::vector<std::future<json>>& hogs) {
    const std::string user = "hog" + std::to_string(a);
    if (!d.sync(user, hash, "srv1")) return false;
    hogs.push_back(std::async(std::launch::async, [&d, &sig, user, a] {
        return ktest::sftp_probe(d.port, user, "pw", "hog:16," + sig.path().string(),
                                 "127.0.0." + std::to_string(40 + a), 600s);
    }));
    return true;
}

bool hogReady(ktest::TempDir& sig, int a) {
    return ktest::eventually([&] { return fs::exists(sig.path() / ("ready-hog" + std::to_string(a))); }, 300s);
}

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
    for (int a = 0; a < accounts; ++a) ASSERT_TRUE(startHog(d, a, h, sig, hogs)) << a;
    for (int a = 0; a < accounts; ++a) ASSERT_TRUE(hogReady(sig, a)) << a;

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


// The daemon under a task limit a few dozen above the threads it runs, and
// ten silent connections from each of forty sources: connections past what
// the limit leaves are refused saying why, the daemon lives, and a good
// login from another source and a dashboard command succeed while the
// flood holds.
TEST_F(SftpAccessE2E, AFloodUnderATaskLimitLeavesTheDaemonServing) {
    ktest::PidsCgroup cg{"ktest-sftp-"};
    if (!cg.ok()) GTEST_SKIP() << "SKIPPED LOUDLY: no task limit can be set here: " << cg.why();
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    ASSERT_TRUE(d.sync("bob", hash_of("pw-bob"), "srv1"));
    // One login first: the service's threads for password checks stand.
    json first = ktest::sftp_probe(d.port, "bob", "pw-bob", "hold:0", "127.0.0.2");
    ASSERT_TRUE(first.is_object()) << first.dump();
    const long threads = ktest::proc_status_kb(d.p->pid(), "Threads");
    ASSERT_GT(threads, 0);
    ASSERT_TRUE(cg.hold(d.p->pid(), threads + 40));

    std::vector<int> silent;
    for (int src = 1; src <= 40; ++src)
        for (int i = 0; i < 10; ++i) silent.push_back(ktest::dial_from(d.port, ("127.0.1." + std::to_string(src)).c_str()));
    int served = 0, told = 0, closed = 0;
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        auto b = ktest::first_bytes(fd, 30s);
        if (b && b->find(korvane::sftp::kHostTasksFull) != std::string::npos) ++told;
        else if (b && b->rfind("SSH-2.0-Korvane", 0) == 0) ++served;
        else if (b && b->empty()) ++closed;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(told, 100) << served << " served, " << closed << " closed without a word";
    EXPECT_EQ(served + told + closed, static_cast<int>(silent.size()));
    EXPECT_EQ(::kill(d.p->pid(), 0), 0) << d.p->output();
    EXPECT_NE(d.p->output().find("⚠️  [SFTP] Verbindung abgewiesen: " + std::string(korvane::sftp::kHostTasksFull)),
              std::string::npos)
        << d.p->output();

    // OpenSSH's client from a source of the flood: refused for want of a
    // thread while the flood holds them, and then it shows why (a thread
    // freed meanwhile serves it).
    auto [refused_rc, refused_said] = openssh(dir.path(), d.port, "bob", "pw-bob", "ls\n", "127.0.1.1");
    if (refused_rc != 0)
        EXPECT_NE(refused_said.find(korvane::sftp::kHostTasksFull), std::string::npos) << refused_said;
    else
        EXPECT_NE(refused_said.find("hello.txt"), std::string::npos) << refused_said;
    // While the silent ones still hold their slots.
    json late = ktest::sftp_probe(d.port, "bob", "pw-bob", "hold:0", "127.0.2.1");
    ASSERT_TRUE(late.is_object()) << late.dump();
    EXPECT_EQ(late["listdir"]["value"], json::array({"hello.txt"})) << late.dump();
    json listed = d.call("gameserver.files.list", {{"server_id", "srv1"}});
    EXPECT_EQ(listed["success"], true) << listed.dump();
    for (int fd : silent) ::close(fd);
    // And after it, with OpenSSH's client.
    auto [rc, said] = openssh(dir.path(), d.port, "bob", "pw-bob", "ls\n");
    EXPECT_EQ(rc, 0) << said;
    EXPECT_NE(said.find("hello.txt"), std::string::npos) << said;
    EXPECT_EQ(d.p->output().find("terminate called"), std::string::npos) << d.p->output();
    EXPECT_TRUE(d.stop()) << d.p->output();
}

// Three accounts at their session share under a task limit (a pids cgroup
// at the daemon's threads and 60): their sessions keep a quarter of the
// threads free for logins, and an account of another server logs in and
// lists its folder.
TEST_F(SftpAccessE2E, TenantsAtTheirShareOfTheThreadsLeaveALoginToAnother) {
    ktest::PidsCgroup cg{"ktest-sftp-"};
    if (!cg.ok()) GTEST_SKIP() << "SKIPPED LOUDLY: no task limit can be set here: " << cg.why();
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    const std::string h = hash_of("pw");
    ASSERT_TRUE(d.sync("late", h, "srv9"));
    json first = ktest::sftp_probe(d.port, "late", "pw", "hold:0", "127.0.0.2");
    ASSERT_TRUE(first.is_object()) << first.dump();
    const long threads = ktest::proc_status_kb(d.p->pid(), "Threads");
    ASSERT_GT(threads, 0);
    ASSERT_TRUE(cg.hold(d.p->pid(), threads + 60));
    ktest::TempDir sig;
    std::vector<std::future<json>> hogs;
    for (int a = 0; a < 3; ++a) ASSERT_TRUE(startHog(d, a, h, sig, hogs)) << a;
    for (int a = 0; a < 3; ++a) ASSERT_TRUE(hogReady(sig, a)) << a;

    json late = ktest::sftp_probe(d.port, "late", "pw", "hold:0", "127.0.0.50");
    ASSERT_TRUE(late.is_object()) << late.dump();
    EXPECT_EQ(late["listdir"]["value"], json::array({"hello.txt"})) << late.dump();
    auto [rc, said] = openssh(dir.path(), d.port, "late", "pw", "ls\n", "127.0.0.51");
    EXPECT_EQ(rc, 0) << said;
    EXPECT_NE(said.find("hello.txt"), std::string::npos) << said;
    sig.write("go", "");
    for (auto& f : hogs) EXPECT_TRUE(f.get().is_object());
    EXPECT_EQ(::kill(d.p->pid(), 0), 0) << d.p->output();
    EXPECT_TRUE(d.stop()) << d.p->output();
}

// OpenSSH's scp (over SFTP) ends 0 after a download, as against sshd: the
// service sends exit status 0 when the client ends the subsystem. An upload
// (password logins only read) ends with the refusal shown, not a bare 1.
TEST_F(SftpAccessE2E, ScpEndsWithExitStatusZero) {
    if (!have("/usr/bin/scp")) GTEST_SKIP() << "SKIPPED LOUDLY: /usr/bin/scp missing (scripts/deps.sh)";
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    ASSERT_TRUE(d.sync("bob", hash_of("pw-bob"), "srv1"));
    dir.write("up.txt", "uploaded by scp");
    const std::string remote = "bob@127.0.0.1:";
    struct Case {
        std::string from, to;
        bool ok;
        fs::path result;  // what the copy made, or must not have made
        std::string said;  // in scp's output when it fails
    } cases[] = {
        {remote + "hello.txt", (dir.path() / "down.txt").string(), true, dir.path() / "down.txt", ""},
        {remote + "hello.txt", (dir.path() / "again.txt").string(), true, dir.path() / "again.txt", ""},
        {(dir.path() / "up.txt").string(), remote + "up.txt", false, dir.path() / "volumes/srv1/serverfiles/up.txt",
         "ermission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        std::vector<std::string> argv{"scp"};
        for (auto& o : ssh_options("")) argv.push_back(o);
        for (const std::string& a : {std::string("-s"), std::string("-P"), std::to_string(d.port), c.from, c.to})
            argv.push_back(a);
        auto [rc, said] = with_password("pw-bob", argv);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << said;
            std::ifstream in(c.result);
            std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(got, "hello over sftp from srv1");
        } else {
            EXPECT_NE(rc, 0) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(c.result));
        }
    }
    EXPECT_TRUE(d.stop()) << d.p->output();
}

// Eight accounts take all they may of a descriptor limit lowered while the
// daemon runs: they hold about their shares of what the current limit
// leaves, never the kernel's last descriptors, and an account of another
// server still logs in — the account holding most gives way.
TEST_F(SftpAccessE2E, AccountsAtTheirShareOfALoweredLimitLeaveRoomForAnotherServer) {
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    rlimit now{};
    ASSERT_EQ(::prlimit(d.p->pid(), RLIMIT_NOFILE, nullptr, &now), 0);
    ASSERT_GT(now.rlim_max, 1024u);
    rlimit lowered{1024, now.rlim_max};
    ASSERT_EQ(::prlimit(d.p->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
    const std::string h = hash_of("pw");
    const int accounts = 8;
    ktest::TempDir sig;
    std::vector<std::future<json>> hogs;
    for (int a = 0; a < accounts; ++a) ASSERT_TRUE(startHog(d, a, h, sig, hogs)) << a;
    for (int a = 0; a < accounts; ++a) ASSERT_TRUE(hogReady(sig, a)) << a;

    json listed = d.call("gameserver.files.list", {{"server_id", "srv9"}});
    EXPECT_EQ(listed["success"], true) << listed.dump();
    ASSERT_TRUE(d.sync("late", h, "srv9"));
    json late = ktest::sftp_probe(d.port, "late", "pw", "hold:0", "127.0.0.50");
    ASSERT_TRUE(late.is_object()) << late.dump();
    EXPECT_EQ(late["listdir"]["value"], json::array({"hello.txt"})) << late.dump();

    sig.write("go", "");
    bool told_full = false;
    for (auto& f : hogs) {
        json r = f.get();
        ASSERT_TRUE(r.is_object()) << r.dump();
        for (const auto& why : r["refusals"]) {
            const std::string w = why.get<std::string>();
            EXPECT_EQ(w.find("Too many open files"), std::string::npos) << w;
            told_full = told_full || w.find("zu viele offene Dateien") != std::string::npos;
        }
    }
    EXPECT_TRUE(told_full) << "the accounts never reached the budget";
    EXPECT_EQ(d.p->output().find("Too many open files"), std::string::npos) << d.p->output();
    EXPECT_NE(d.p->output().find("beendet: " + std::string(korvane::sftp::kGaveWay)), std::string::npos)
        << d.p->output();
    EXPECT_TRUE(d.stop()) << d.p->output();
}

// A stream of a server's file while the dashboard uninstalls that server:
// the stream has ended when the reply goes out (what came after it is no
// more than was on its way), and a login to the account afterwards is
// refused saying why.
TEST_F(SftpAccessE2E, AStreamEndsBeforeTheUninstallOfItsServerAnswers) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
    {
        std::ofstream f(dir.path() / "volumes" / "srv1" / "serverfiles" / "big.bin", std::ios::binary);
        for (int i = 0; i < 64; ++i) f << big;
    }
    Daemon d;
    ASSERT_TRUE(d.start(dir)) << (d.p ? d.p->output() : "");
    ASSERT_TRUE(d.sync("streamer", hash_of("pw"), "srv1"));
    ktest::TempDir sig;
    auto stream = std::async(std::launch::async, [&] {
        return ktest::sftp_probe(d.port, "streamer", "pw", "stream:big.bin," + sig.path().string(), "", 300s);
    });
    ASSERT_TRUE(ktest::eventually([&] { return fs::exists(sig.path() / "ready"); }, 120s));
    json r = d.call("gameserver.uninstall", {{"server_id", "srv1"}, {"rootserver_id", 1}, {"addon_slug", "game"}});
    const double answered =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (r["success"] != true && r.value("error", "").find("container liste fehlgeschlagen") != std::string::npos)
        GTEST_SKIP() << "SKIPPED LOUDLY: the Docker engine does not answer: " << r.dump();
    ASSERT_EQ(r["success"], true) << r.dump() << "\n" << d.p->output();
    json s = stream.get();
    ASSERT_TRUE(s.is_object()) << s.dump();
    EXPECT_FALSE(s["error"].is_null()) << s.dump();
    // The bytes that came after the reply.
    long long before = 0;
    for (const auto& sample : s["samples"])
        if (sample[0].get<double>() <= answered) before = sample[1].get<long long>();
    const long long after = s["total"].get<long long>() - before;
    EXPECT_LE(after, 4LL << 20) << after << " bytes after the reply";
    const std::string out = d.p->output();
    const auto ended = out.find("🔒 [SFTP] Verbindung von 'streamer' beendet: " + std::string(korvane::sftp::kServerRemoved));
    const auto done = out.find("✅ Gameserver srv1 erfolgreich deinstalliert");
    ASSERT_NE(ended, std::string::npos) << out;
    EXPECT_LT(ended, done) << out;

    auto [rc, said] = openssh(dir.path(), d.port, "streamer", "pw", "ls\n");
    EXPECT_NE(rc, 0) << said;
    EXPECT_NE(said.find(korvane::sftp::kServerFolderGone), std::string::npos) << said;
    EXPECT_TRUE(d.stop()) << d.p->output();
}

}  // namespace
