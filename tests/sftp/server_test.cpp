// The SFTP service against real clients: OpenSSH's sftp (through sshpass)
// and paramiko, on a loopback port.
#include "sftp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "sftp/accounts.hpp"
#include "sftp/hostkey.hpp"
#include "sftp/pacing.hpp"
#include "sftp/loopback.hpp"
#include "support/log_capture.hpp"
#include "support/sftp_probe.hpp"
#include "support/support.hpp"

namespace korvane::sftp {
namespace {

namespace fs = std::filesystem;
using ktest::first_bytes;
int dial(int port, const char* source = "127.0.0.1") { return ktest::dial_from(port, source); }
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "correct horse battery";
using ktest::kPython;

bool have(const char* program) { return find_executable(program).has_value() || fs::exists(program); }

std::string random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The daemon's resolver: a plain server id gives <base>/<id>/serverfiles.
PathResolver resolver_for(const std::string& base) {
    return [base](const std::string& id) -> Result<std::string> {
        if (!is_plain_name(id)) return fail("ungültige Server-ID");
        return base + "/" + id + "/serverfiles";
    };
}

class SftpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"sftp", "sshpass", kPython, "ssh-keygen"})
            if (!have(p)) GTEST_SKIP() << "SKIPPED LOUDLY: " << p << " is missing (scripts/deps.sh installs it)";
        auto d = database::Database::New(tmp / "korvane.db");
        ASSERT_TRUE(d) << d.error().text();
        db = std::move(*d);
        base = (tmp / "base").string();
        root = base + "/srv1/serverfiles";
        fs::create_directories(root + "/sub");
        fs::create_directories(tmp / "outside");
        data = random_bytes(300 * 1024 + 17);
        std::ofstream(root + "/data.bin", std::ios::binary) << data;
        std::ofstream(root + "/sub/inner.txt") << "inner";
        std::ofstream(base + "/srv1/outside.txt") << "server folder, not its files";
        std::ofstream(tmp / "outside" / "outside.txt") << "outside";
        fs::create_symlink(tmp / "outside", root + "/link_out");
        fs::create_symlink("/etc/passwd", root + "/link_file");
        fs::create_symlink("data.bin", root + "/link_in");
        add_account("alice", kPassword, "g1", "srv1");
    }
    void TearDown() override {
        if (srv) (void)srv->Stop();
    }

    void add_account(const std::string& user, const std::string& pw, const std::string& guild,
                     const std::string& server) {
        auto h = security::BcryptHash(pw, 4);
        ASSERT_TRUE(h);
        ASSERT_TRUE(UpsertZugang(db->GetDB(), {user, *h, guild, server}));
    }

    void start(ServerConfig overrides = {}) {
        config::Config cfg;
        cfg.SFTP.Enabled = true;
        cfg.SFTP.Address = "127.0.0.1:0";
        cfg.SFTP.HostKeyPath = (tmp / "keys" / "ssh_host_ed25519_key").string();
        if (overrides.Timeout == 0ms) overrides.Timeout = 30s;
        if (overrides.MaxConnections == 0) overrides.MaxConnections = 100;
        // Failed logins in a row would otherwise wait seconds each.
        if (overrides.FailedLoginDelay == 0ms) overrides.FailedLoginDelay = 5ms;
        if (overrides.MaxFailedLoginDelay == 0ms) overrides.MaxFailedLoginDelay = 20ms;
        auto s = StarteServer(cfg, &db->GetDB(), resolver_for(base), &overrides);
        ASSERT_TRUE(s) << s.error().text();
        ASSERT_TRUE(*s);
        srv = std::move(*s);
        port = srv->Port();
        ASSERT_GT(port, 0);
    }

    // Runs OpenSSH's sftp with a password; returns exit code and output.
    std::pair<int, std::string> openssh(const std::string& user, const std::string& pw, const std::string& batch,
                                        std::vector<std::string> extra = {}) {
        auto bf = tmp / "batch.txt";
        std::ofstream(bf) << batch;
        std::vector<std::string> argv = {"sshpass", "-e", "sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no",
                                         "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no",
                                         "-oPreferredAuthentications=password", "-oNumberOfPasswordPrompts=1",
                                         "-oConnectTimeout=10"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (std::string a : std::vector<std::string>{"-P", std::to_string(port), "-b", bf.string(), user + "@127.0.0.1"})
            argv.push_back(a);
        ProcessOptions po;
        po.env_extra = {"SSHPASS=" + pw};
        po.timeout = 60s;
        auto r = run_process(Context::background(), argv, po);
        if (!r) return {-1, r.error().text()};
        return {r->exit_code, r->output};
    }

    json probe(const std::string& user, const std::string& pw, const std::string& mode, const std::string& source = "") {
        return ktest::sftp_probe(port, user, pw, mode, source);
    }

    std::vector<std::string> audit_messages(const std::string& user) {
        std::vector<std::string> out;
        auto c = db->GetDB().acquire();
        SQLite::Statement q(c->db(),
                            "SELECT event_type, action, result, message, guild_id, remote_addr FROM audit_log "
                            "WHERE username = ? ORDER BY id");
        q.bind(1, user);
        while (q.executeStep()) {
            EXPECT_EQ(q.getColumn(0).getString(), "auth");
            EXPECT_EQ(q.getColumn(1).getString(), "auth_password");
            EXPECT_EQ(q.getColumn(5).getString().rfind("127.0.0.1:", 0), 0u);
            out.push_back(q.getColumn(2).getString() + "|" + q.getColumn(3).getString() + "|" +
                          q.getColumn(4).getString());
        }
        return out;
    }

    // The attempts the failure rows of a name count.
    int attempts(const std::string& user) {
        auto c = db->GetDB().acquire();
        SQLite::Statement q(c->db(), "SELECT coalesce(sum(attempts), 0) FROM audit_log WHERE username = ?");
        q.bind(1, user);
        q.executeStep();
        return q.getColumn(0).getInt();
    }

    ktest::TempDir tmp;
    ktest::LogCapture logs;
    std::unique_ptr<database::Database> db;
    std::string base, root, data;
    std::unique_ptr<Server> srv;
    int port = 0;
};

TEST_F(SftpServerTest, OpenSshDownloadsByteForByteAndEveryWriteIsRefused) {
    start();
    fs::path up = tmp / "upload.txt";
    std::ofstream(up) << "upload";
    auto [rc, out] = openssh("alice", kPassword,
                             "ls -1\n"
                             "get data.bin " + (tmp / "dl.bin").string() + "\n"
                             "get /../../sub/inner.txt " + (tmp / "inner.txt").string() + "\n"
                             "-put " + up.string() + " up.txt\n"
                             "-put " + up.string() + " data.bin\n"
                             "-mkdir nd\n"
                             "-rm data.bin\n"
                             "-rmdir sub\n"
                             "-rename data.bin moved.bin\n"
                             "-chmod 777 data.bin\n"
                             "-ln -s /etc evil\n");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("data.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("sub"), std::string::npos) << out;
    auto got = read_file(tmp / "dl.bin");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data) << "download differs: " << got->size() << " of " << data.size() << " bytes";
    EXPECT_EQ(read_file(tmp / "inner.txt").value_or(""), "inner");
    size_t denied = 0;
    for (size_t p = out.find("Permission denied"); p != std::string::npos; p = out.find("Permission denied", p + 1))
        ++denied;
    EXPECT_GE(denied, 8u) << "every change, a rename too, is denied: " << out;
    // Nothing changed below the root.
    EXPECT_FALSE(fs::exists(root + "/up.txt"));
    EXPECT_FALSE(fs::exists(root + "/nd"));
    EXPECT_FALSE(fs::exists(root + "/moved.bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/evil")));
    EXPECT_TRUE(fs::is_directory(root + "/sub"));
    EXPECT_EQ(read_file(root + "/data.bin").value_or(""), data);
    struct stat st{};
    ASSERT_EQ(::stat((root + "/data.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0777u);
    EXPECT_EQ(audit_messages("alice"), std::vector<std::string>{"success|authenticated|g1"});
}

TEST_F(SftpServerTest, PathsNeverLeadOutsideTheRoot) {
    start();
    json r = probe("alice", kPassword, "files");
    ASSERT_TRUE(r.is_object());
    auto ok_value = [&](const char* k) {
        EXPECT_TRUE(r[k]["ok"].get<bool>()) << k << ": " << r[k].dump();
        return r[k]["value"];
    };
    auto refused = [&](const char* k, std::initializer_list<int> errnos) {
        ASSERT_FALSE(r[k]["ok"].get<bool>()) << k << " was served: " << r[k].dump();
        bool match = false;
        for (int e : errnos) match = match || (r[k]["errno"].is_number() && r[k]["errno"].get<int>() == e);
        EXPECT_TRUE(match) << k << ": " << r[k].dump();
    };
    json names = json::array({"data.bin", "link_file", "link_in", "link_out", "sub"});
    EXPECT_EQ(ok_value("listdir"), names);
    EXPECT_EQ(ok_value("listdir_root_dotdot"), names);
    EXPECT_EQ(ok_value("stat_size").get<size_t>(), data.size());
    std::string hex;
    for (unsigned char c : data) hex += fmt::format("{:02x}", c);
    EXPECT_TRUE(ok_value("read").get<std::string>() == hex);
    EXPECT_TRUE(ok_value("read_dotdot").get<std::string>() == hex);
    EXPECT_TRUE(ok_value("link_in_read").get<std::string>() == hex);  // a link inside the root is fine
    EXPECT_EQ(ok_value("normalize"), "/");
    EXPECT_EQ(ok_value("lstat_link").get<int>() & S_IFMT, S_IFLNK);
    // Absolute paths and ".." stay below the root; links that lead out are refused.
    refused("abs_etc_passwd", {ENOENT});
    refused("dotdot_escape", {ENOENT});
    refused("link_out_read", {EACCES});
    refused("link_out_list", {EACCES});
    refused("link_file_read", {EACCES});
    for (const char* w : {"w_put", "w_overwrite", "w_append", "w_mkdir", "w_rmdir", "w_remove", "w_rename", "w_chmod",
                          "w_utime", "w_symlink"})
        refused(w, {EACCES});
    EXPECT_EQ(read_file(root + "/data.bin").value_or(""), data);
    EXPECT_FALSE(fs::exists(root + "/new.txt"));
    EXPECT_FALSE(fs::exists(root + "/newdir"));
    EXPECT_TRUE(fs::exists(root + "/sub/inner.txt"));
}

// Every failure leaves its reason in audit_log: one row per source, minute,
// name and reason, counting the attempts; past ten such rows of a source in
// a minute the rest count in one row.
TEST_F(SftpServerTest, LoginFailuresAreCountedPerSourceAndMinute) {
    start();
    add_account("nohash", kPassword, "g2", "srv1");
    {
        auto c = db->GetDB().acquire();
        c->db().exec("UPDATE sftp_users SET password_hash = '' WHERE username = 'nohash'");
    }
    add_account("off", kPassword, "g3", "srv1");
    {
        auto c = db->GetDB().acquire();
        c->db().exec("UPDATE sftp_users SET enabled = 0 WHERE username = 'off'");
    }
    add_account("dotdot", kPassword, "g4", "..");
    add_account("slash", kPassword, "g5", "a/b");
    add_account("empty", kPassword, "g6", "");

    struct Case {
        std::string user, want;
    } cases[] = {
        {"ghost", "failure|user not found|"},
        {"off", "failure|user not found|"},
        {"nohash", "failure|kein Passwort gesetzt|g2"},
        {"dotdot", "failure|Verzeichnis nicht aufloesbar|g4"},
        {"slash", "failure|Verzeichnis nicht aufloesbar|g5"},
        {"empty", "failure|Verzeichnis nicht aufloesbar|g6"},
    };
    for (const auto& c : cases) {
        auto [rc, out] = openssh(c.user, kPassword, "ls\n");
        EXPECT_NE(rc, 0) << c.user << ": " << out;
        EXPECT_EQ(audit_messages(c.user), std::vector<std::string>{c.want}) << c.user;
    }

    // Three wrong passwords on one connection: one row counting three (two
    // rows if a minute turns between them), then the connection ends.
    json r = probe("alice", kPassword, "bad_passwords");
    ASSERT_TRUE(r.is_array());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(r[i]["ok"].get<bool>()) << r.dump();
    auto rows = audit_messages("alice");
    ASSERT_GE(rows.size(), 1u);
    ASSERT_LE(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row, "failure|invalid password|g1");
    EXPECT_EQ(attempts("alice"), 3);
    EXPECT_TRUE(ktest::eventually([&] { return srv->ActiveConnections() == 0; }, 10s));

    // A flood of names from one source: ten rows, and the rest counted in one.
    AuthHandler auth(&db->GetDB(), resolver_for(base));
    const int names = kAuditRowsPerSourceMinute + 5;
    for (int i = 0; i < names; ++i) EXPECT_FALSE(auth.AuthenticatePassword("flood" + std::to_string(i), "x", "10.9.9.9:1"));
    auto c = db->GetDB().acquire();
    SQLite::Statement q(c->db(), "SELECT count(*), sum(attempts), sum(message = ?) FROM audit_log WHERE remote_addr "
                                 "LIKE '10.9.9.9:%'");
    q.bind(1, kAuditOverflowMessage);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(1).getInt(), names);
    // A minute that turns during the flood starts the count again.
    EXPECT_GE(q.getColumn(0).getInt(), kAuditRowsPerSourceMinute + 1);
    EXPECT_LE(q.getColumn(0).getInt(), 2 * (kAuditRowsPerSourceMinute + 1));
    EXPECT_GE(q.getColumn(2).getInt(), 1);
}

TEST_F(SftpServerTest, OnlySessionChannelsAndTheSftpSubsystem) {
    start();
    json r = probe("alice", kPassword, "channels");
    ASSERT_TRUE(r.is_object());
    for (const char* k : {"direct_tcpip", "exec", "pty", "other_subsystem"})
        EXPECT_FALSE(r[k]["ok"].get<bool>()) << k << ": " << r[k].dump();
    EXPECT_NE(r["other_subsystem"].value("text", "").find("nur das Subsystem sftp wird angeboten"), std::string::npos)
        << r["other_subsystem"].dump();
    EXPECT_TRUE(r["listdir_after"]["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(srv->Sessions().Size(), 0u);
}

TEST_F(SftpServerTest, AlgorithmsOutsideTheListsFailTheHandshake) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> opts;
    } cases[] = {
        {"kex", {"-oKexAlgorithms=diffie-hellman-group1-sha1,diffie-hellman-group14-sha1"}},
        {"cipher", {"-oCiphers=aes128-cbc,aes256-cbc"}},
        {"mac", {"-oCiphers=aes128-ctr", "-oMACs=hmac-sha1,hmac-sha2-512"}},
    };
    for (const auto& c : cases) {
        auto [rc, out] = openssh("alice", kPassword, "ls\n", c.opts);
        EXPECT_NE(rc, 0) << c.name << ": " << out;
        EXPECT_NE(out.find("no matching"), std::string::npos) << c.name << ": " << out;
    }
    auto [rc, out] = openssh("alice", kPassword, "ls\n", {"-oCiphers=aes256-ctr", "-oMACs=hmac-sha2-256"});
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(SftpServerTest, ConnectionLimitDeadlineAndStop) {
    ServerConfig o;
    o.MaxConnections = 2;
    o.Timeout = 1500ms;
    start(o);
    int a = dial(port), b = dial(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto banner = first_bytes(a, 5s);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->rfind("SSH-2.0-Korvane", 0), 0u) << *banner;
    ASSERT_TRUE(first_bytes(b, 5s));
    ASSERT_TRUE(ktest::eventually([&] { return srv->ActiveConnections() == 2; }, 5s));
    // The third is closed at once, without a word.
    int c = dial(port);
    EXPECT_EQ(first_bytes(c, 5s), std::optional<std::string>(""));
    ::close(c);
    // The deadline cuts silent connections; then new ones are served again.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(first_bytes(a, 120s), std::optional<std::string>(""));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    ::close(a);
    ::close(b);
    ASSERT_TRUE(ktest::eventually([&] { return srv->ActiveConnections() == 0; }, 5s));
    int d = dial(port);
    auto again = first_bytes(d, 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rfind("SSH-2.0-", 0), 0u);

    // Stop tells the open connection why it ends, before its key exchange,
    // and returns long before its wait runs out.
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(srv->ActiveConnections(), 0);
    auto told = first_bytes(d, 2s);
    ASSERT_TRUE(told);
    EXPECT_NE(told->find("Dienst wird beendet"), std::string::npos) << *told;
    ::close(d);
    auto again_stop = srv->Stop();
    ASSERT_FALSE(again_stop);
    EXPECT_EQ(again_stop.error().text(), "sftp server not started");
    EXPECT_EQ(srv->Port(), 0);
    srv.reset();
}

// Connections that never log in are cut after the login grace time, and one
// source address holds only so many of them; a logged-in session outlives
// the grace time.
TEST_F(SftpServerTest, LoginGraceTimeAndUnauthenticatedConnectionsPerSource) {
    ServerConfig o;
    o.LoginGraceTime = 1500ms;
    o.MaxUnauthenticatedPerSource = 3;
    start(o);
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(dial(port));
    for (int fd : silent) ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        auto b = first_bytes(silent[i], 5s);
        ASSERT_TRUE(b) << i;
        EXPECT_EQ(b->rfind("SSH-2.0-Korvane", 0), 0u) << i;
    }
    // Over the source's limit: closed at once, without a word.
    for (int i = 3; i < 5; ++i) EXPECT_EQ(first_bytes(silent[i], 5s), std::optional<std::string>("")) << i;
    // Another source is served meanwhile, and logs in.
    int other = dial(port, "127.0.0.2");
    auto b = first_bytes(other, 5s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rfind("SSH-2.0-", 0), 0u);
    ::close(other);
    json held = probe("alice", kPassword, "hold:3", "127.0.0.3");
    ASSERT_TRUE(held.is_object());
    EXPECT_TRUE(held["listdir"]["ok"].get<bool>()) << held.dump();
    // By now the grace time has cut the silent ones, well before the deadline.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first_bytes(silent[i], 10s), std::optional<std::string>("")) << i;
    for (int fd : silent) ::close(fd);
    ASSERT_TRUE(ktest::eventually([&] { return srv->ActiveConnections() == 0; }, 5s));
    // The slots came back: the source is served again.
    int again = dial(port);
    auto a = first_bytes(again, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rfind("SSH-2.0-", 0), 0u);
    ::close(again);
}

// Silent connections of a few sources hold every slot: a new source still
// gets in, and logs in, each time in place of the oldest connection of the
// source holding most, while a source at its share is refused.
TEST_F(SftpServerTest, ANewSourceGetsInWhenSilentSourcesHoldEverySlot) {
    ServerConfig o;
    o.MaxConnections = 4;
    o.MaxUnauthenticatedPerSource = 3;
    start(o);
    auto banner = [](int fd) {
        auto b = first_bytes(fd, 5s);
        return b && b->rfind("SSH-2.0-Korvane", 0) == 0;
    };
    const std::optional<std::string> closed("");
    std::vector<int> a;
    for (int i = 0; i < 3; ++i) a.push_back(dial(port, "127.0.0.11"));
    int b = dial(port, "127.0.0.12");
    for (int fd : a) ASSERT_TRUE(banner(fd));
    ASSERT_TRUE(banner(b));
    int c = dial(port, "127.0.0.13");
    EXPECT_TRUE(banner(c));
    auto gave_way = [](int fd) {
        auto b = first_bytes(fd, 5s);
        return b && b->find(kGaveWayLogin) != std::string::npos;
    };
    EXPECT_TRUE(gave_way(a[0])) << "the oldest of the source holding most gives way, told why";
    // Two of four slots among three sources is above its share.
    int again = dial(port, "127.0.0.11");
    EXPECT_EQ(first_bytes(again, 5s), closed);
    ::close(again);
    json r = probe("alice", kPassword, "hold:0", "127.0.0.14");
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_TRUE(r["listdir"]["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(gave_way(a[1]));
    EXPECT_EQ(first_bytes(b, 1s), std::nullopt) << "a source below its share keeps its connection";
    for (int fd : a) ::close(fd);
    ::close(b);
    ::close(c);
}

// Session channels per connection are capped; a closed one makes room.
TEST_F(SftpServerTest, ChannelsPerConnection) {
    ServerConfig o;
    o.MaxChannelsPerConnection = 3;
    start(o);
    json r = probe("alice", kPassword, "channel_cap:4");
    ASSERT_TRUE(r.is_array()) << r.dump();
    ASSERT_EQ(r.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r[i]["ok"].get<bool>()) << i << r.dump();
    EXPECT_FALSE(r[3]["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r[4]["ok"].get<bool>()) << "a closed channel makes room: " << r.dump();
}

// Handles per session and logged-in connections per account are capped; a
// closed one makes room again. The refused login leaves its own audit row.
TEST_F(SftpServerTest, HandlesPerSessionAndConnectionsPerAccount) {
    ServerConfig o;
    o.MaxHandlesPerSession = 4;
    o.MaxConnectionsPerAccount = 2;
    start(o);
    json h = probe("alice", kPassword, "handles:5");
    ASSERT_TRUE(h.is_array()) << h.dump();
    ASSERT_EQ(h.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(h[i]["ok"].get<bool>()) << i << h.dump();
    EXPECT_FALSE(h[4]["ok"].get<bool>()) << h.dump();
    EXPECT_NE(h[4]["text"].get<std::string>().find("too many open handles"), std::string::npos) << h.dump();
    EXPECT_TRUE(h[5]["ok"].get<bool>()) << "a closed handle makes room: " << h.dump();

    json a = probe("alice", kPassword, "accounts:3");
    ASSERT_TRUE(a.is_array()) << a.dump();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_TRUE(a[0]["ok"].get<bool>()) << a.dump();
    EXPECT_TRUE(a[1]["ok"].get<bool>()) << a.dump();
    EXPECT_FALSE(a[2]["ok"].get<bool>()) << a.dump();
    EXPECT_TRUE(a[3]["ok"].get<bool>()) << "after one closed: " << a.dump();
    auto rows = audit_messages("alice");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3], "failure|zu viele Verbindungen fuer dieses Konto|g1");
    EXPECT_EQ(rows[4], "success|authenticated|g1");
}

// A failed source waits for its turn, and longer with each failure; another
// source logs in meanwhile without waiting.
TEST_F(SftpServerTest, FailedLoginsArePacedPerSource) {
    ServerConfig o;
    o.FailedLoginDelay = 600ms;
    o.MaxFailedLoginDelay = 10s;
    start(o);
    auto t0 = std::chrono::steady_clock::now();
    json bad = probe("alice", kPassword, "bad_passwords", "127.0.0.4");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(bad.is_array());
    // The second attempt waited 600 ms, the third 1200 ms after its failure.
    EXPECT_GE(took, 1800ms);
    // The fourth failure would wait 2.4 s: meanwhile another source is served.
    std::atomic<bool> fourth_done{false};
    std::thread paced([&] {
        (void)openssh("alice", "wrong", "ls\n", {"-oBindAddress=127.0.0.4"});
        fourth_done = true;
    });
    std::this_thread::sleep_for(300ms);  // the paced attempt is waiting for its turn
    auto [rc, out] = openssh("alice", kPassword, "ls\n", {"-oBindAddress=127.0.0.5"});
    EXPECT_EQ(rc, 0) << out;
    bool overtaken = !fourth_done.load();
    paced.join();
    EXPECT_TRUE(overtaken) << "the other source waited for the paced one";
}

// Refusals of known names, with a cheap or a costly hash, and of unknown
// ones take alike, idle and while the test keeps every core busy: each waits
// for what a check of the costliest account takes now (a moving measure),
// while an unknown name costs only a check at the cost most accounts have.
// And the name an audit row keeps is capped.
TEST_F(SftpServerTest, KnownAndUnknownNamesAreRefusedAlikeAtAnyLoadAndLongNamesAreCut) {
    for (const auto& [user, cost] : {std::pair{"carol", 10}, {"erin", 10}, {"dave", 11}}) {
        auto h = security::BcryptHash(kPassword, cost);
        ASSERT_TRUE(h);
        ASSERT_TRUE(UpsertZugang(db->GetDB(), {user, *h, "g7", "srv1"}));
    }
    AuthHandler auth(&db->GetDB(), resolver_for(base));
    EXPECT_FALSE(auth.AuthenticatePassword("nobody", "wrong", "127.0.0.1:1"));
    EXPECT_EQ(auth.DummyCost(), 10) << "the cost most accounts have, not the highest";
    // Medians of refusals taken in turns, so that each name sees the same
    // swings of the host.
    auto medians = [&](const std::vector<std::string>& users) {
        std::map<std::string, std::vector<double>> t;
        for (int i = 0; i < 5; ++i)
            for (const auto& user : users) {
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_FALSE(auth.AuthenticatePassword(user, "wrong", "127.0.0.1:1"));
                t[user].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        std::map<std::string, double> ms;
        for (auto& [user, v] : t) {
            std::sort(v.begin(), v.end());
            ms[user] = v[2];
        }
        return ms;
    };
    std::atomic<bool> busy{false};
    std::vector<std::thread> load;
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "every core busy" : "idle");
        if (loaded) {
            busy = true;
            for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
                load.emplace_back([&] {
                    volatile unsigned long x = 0;
                    while (busy.load(std::memory_order_relaxed)) x = x + 1;
                });
        }
        (void)medians({"dave"});  // the measure follows the load
        auto ms = medians({"alice", "carol", "nobody"});
        const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end(),
                                                  [](const auto& x, const auto& y) { return x.second < y.second; });
        EXPECT_LT(hi->second, lo->second * 1.5) << "alice (cost 4) " << ms["alice"] << " ms, carol (10) "
                                                << ms["carol"] << " ms, unknown " << ms["nobody"] << " ms";
    }
    busy = false;
    for (auto& t : load) t.join();

    const std::string huge(100 * 1024, 'x');
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "é";
    EXPECT_FALSE(auth.AuthenticatePassword(huge, "pw", "127.0.0.1:1"));
    EXPECT_FALSE(auth.AuthenticatePassword(accents, "pw", "127.0.0.1:1"));
    auto c = db->GetDB().acquire();
    SQLite::Statement q(c->db(), "SELECT username FROM audit_log WHERE message = 'user not found' ORDER BY id DESC LIMIT 2");
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], accents.substr(0, 128) + "…");  // 64 whole characters
    EXPECT_EQ(names[1], std::string(kMaxAuditUserName, 'x') + "…");
}

// No password opens an account when it is empty, also where the stored
// hash is bcrypt of the empty text; every refusal takes at least what a
// check against the dummy takes (however cheap the stored hash); and the
// checks run a few at once: those that get no turn before their login's
// time-out are refused saying so, never run late.
TEST_F(SftpServerTest, PasswordChecksWaitTheirTurnAndAnEmptyPasswordNeverOpens) {
    auto empty = security::BcryptHash("", 4);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(UpsertZugang(db->GetDB(), {"blank", *empty, "g2", "srv1"}));
    ASSERT_TRUE(security::BcryptVerify(*empty, ""));
    AuthHandler auth(&db->GetDB(), resolver_for(base));
    struct Case {
        std::string user, password;
        bool opens;
        std::string audit;  // the message of the user's last audit row
    } cases[] = {
        {"blank", "", false, "leeres Passwort"},
        {"alice", "", false, "leeres Passwort"},
        {"nobody", "", false, "user not found"},
        {"blank", "x", false, "invalid password"},
        {"alice", kPassword, true, "authenticated"},
    };
    auto last_audit = [&](const std::string& user) {
        auto c = db->GetDB().acquire();
        SQLite::Statement q(c->db(), "SELECT message FROM audit_log WHERE username = ? ORDER BY id DESC LIMIT 1");
        q.bind(1, user);
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / '" + c.password + "'");
        auto r = auth.AuthenticatePassword(c.user, c.password, "127.0.0.1:1");
        EXPECT_EQ(r.has_value(), c.opens) << (r ? "" : r.error().text());
        EXPECT_EQ(last_audit(c.user), c.audit);
    }

    // alice's hash has cost 4, the dummy the daemon's 10: her refusal still
    // takes about the dummy's check beyond what her good login takes (a
    // lower bound, with room for a busy host's swings).
    auto dummy = security::BcryptHash("whatever", 10);
    ASSERT_TRUE(dummy);
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)security::BcryptVerify(*dummy, "wrong");
        fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    }
    auto timed = [&](const char* password) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            (void)auth.AuthenticatePassword("alice", password, "127.0.0.1:1");
            best = std::min(best, std::chrono::steady_clock::now() - t0);
        }
        return best;
    };
    const auto good = timed(kPassword), refused = timed("wrong");
    EXPECT_GE(refused - good, fastest / 4) << "refused " << refused.count() << " ns, good " << good.count()
                                           << " ns, a cost-10 check " << fastest.count() << " ns";

    // A cost-13 account makes every check long. Many at once with a short
    // time-out: no more than the pool's threads begin before it passes
    // (twice that, should some end in time), the rest are refused unrun.
    auto slow = security::BcryptHash(kPassword, 13);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(UpsertZugang(db->GetDB(), {"slow", *slow, "g3", "srv1"}));
    const int workers = static_cast<int>(CheckWorkers()), n = 4 * workers + 4;
    std::vector<std::future<Result<Permissions>>> checks;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    for (int i = 0; i < n; ++i)
        checks.push_back(std::async(std::launch::async, [&] {
            CheckTurn turn;
            turn.until = until;
            return auth.AuthenticatePassword("slow", "wrong", "127.0.0.1:2", {}, turn);
        }));
    int not_in_time = 0;
    for (auto& f : checks) {
        auto r = f.get();
        ASSERT_FALSE(r);
        if (r.error().is(Errc::timeout)) {
            ++not_in_time;
            EXPECT_NE(r.error().text().find(kNotCheckedInTime), std::string::npos) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), "invalid username or password");
        }
    }
    EXPECT_GE(not_in_time, n - 2 * workers);
    const auto rows = audit_messages("slow");
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::string("failure|") + kNotCheckedInTime + "|g3"), rows.end());
}

// Checks are shared by source. One source's eight guesses on a costly
// account hold one check thread, and good logins from other sources go
// before its second guess; a crowd of first guesses larger than the pool
// can check before the login time-out is refused at once, saying so, never
// at the time-out.
TEST_F(SftpServerTest, PasswordChecksAreSharedBySource) {
    auto costly = security::BcryptHash(kPassword, 12);
    ASSERT_TRUE(costly);
    ASSERT_TRUE(UpsertZugang(db->GetDB(), {"costly", *costly, "g3", "srv1"}));
    AuthHandler auth(&db->GetDB(), resolver_for(base));
    auto check = [&](const std::string& user, const std::string& pw, const std::string& source,
                     std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
        CheckTurn turn;
        turn.until = until;
        turn.source = source;
        return auth.AuthenticatePassword(user, pw, source + ":1", {}, turn);
    };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(check("costly", "wrong", "10.0.0.1"));
    const auto one = std::chrono::steady_clock::now() - t0;  // a cost-12 check and its padding

    std::vector<std::future<Result<Permissions>>> guesses;
    for (int i = 0; i < 8; ++i)
        guesses.push_back(std::async(std::launch::async, [&] { return check("costly", "wrong", "10.0.0.1"); }));
    std::this_thread::sleep_for(one / 4);
    std::vector<std::future<std::chrono::steady_clock::duration>> good;
    for (int i = 0; i < 6; ++i)
        good.push_back(std::async(std::launch::async, [&, i] {
            const auto s0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(check("alice", kPassword, "10.0.1." + std::to_string(i)));
            return std::chrono::steady_clock::now() - s0;
        }));
    for (auto& g : good) EXPECT_LT(g.get(), one / 2) << "a cost-12 check with its padding takes " << one.count() << " ns";
    for (auto& g : guesses) EXPECT_FALSE(g.get());

    // 60 fresh sources, each one guess on the costly account, with a login
    // time-out of four checks' length: what the pool cannot begin in time is
    // refused at once.
    const auto until = std::chrono::steady_clock::now() + 4 * one;
    std::vector<std::future<std::pair<Result<Permissions>, std::chrono::steady_clock::time_point>>> crowd;
    for (int i = 0; i < 60; ++i)
        crowd.push_back(std::async(std::launch::async, [&, i] {
            auto r = check("costly", "wrong", "10.0.2." + std::to_string(i), until);
            return std::pair(std::move(r), std::chrono::steady_clock::now());
        }));
    int checked = 0, at_once = 0;
    for (auto& f : crowd) {
        auto [r, at] = f.get();
        ASSERT_FALSE(r);
        if (!r.error().is(Errc::timeout)) {
            ++checked;
            continue;
        }
        EXPECT_NE(r.error().text().find(kNotCheckedInTime), std::string::npos) << r.error().text();
        if (at < until - one) ++at_once;
    }
    EXPECT_GT(checked, 0);
    // Checks that run side by side on a busy host take longer than the
    // measure said before they ended: most, not all, of the rest are told
    // at once.
    EXPECT_GE(2 * at_once, 60 - checked) << checked << " checked";
}

// Refusals after the password say why: a server whose folder is gone, a
// subsystem other than sftp; and OpenSSH's client sending an empty password
// for an account whose hash is bcrypt of the empty text gets no further.
TEST_F(SftpServerTest, RefusalsAfterThePasswordSayWhy) {
    add_account("gone", kPassword, "g4", "srv5");
    add_account("blank", "", "g5", "srv1");
    start();
    struct Case {
        std::string user, password;
        std::vector<std::string> extra;
        std::string told;
    } cases[] = {
        {"gone", kPassword, {}, kServerFolderGone},
        {"alice", kPassword, {"-s", "scp"}, "nur das Subsystem sftp wird angeboten"},
        {"blank", "", {}, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto [rc, out] = openssh(c.user, c.password, "ls\n", c.extra);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(out.find(c.told), std::string::npos) << out;
    }
    EXPECT_EQ(audit_messages("gone").back(), std::string("failure|") + kServerFolderGone + "|g4");
    EXPECT_EQ(audit_messages("blank").back(), "failure|leeres Passwort|g5");
}

// Up to ten SFTP channels of one connection are served at once, each opened
// while the others are open (a client opens a second one to probe, another
// to copy); an eleventh is refused with a channel-open failure, and a command
// on a channel is refused at once. Reads on all of them interleave.
TEST_F(SftpServerTest, ChannelsAreServedSideBySide) {
    start();
    ::setenv("SFTP_PROBE_EXPECT", (root + "/data.bin").c_str(), 1);
    json r = probe("alice", kPassword, "side_by_side:10");
    ASSERT_TRUE(r.is_object()) << r.dump();
    ASSERT_EQ(r["opened"].size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(r["opened"][i]["ok"].get<bool>()) << i << ": " << r.dump();
    EXPECT_FALSE(r["exec"]["ok"].get<bool>()) << r.dump();
    ASSERT_FALSE(r["past_limit"]["ok"].get<bool>()) << r.dump();
    EXPECT_NE(r["past_limit"]["text"].get<std::string>().find("ChannelException"), std::string::npos)
        << "refused, not left unanswered: " << r.dump();
    ASSERT_EQ(r["same"].size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(r["same"][i].get<bool>()) << "channel " << i << " read other bytes";
        EXPECT_EQ(r["listdir_each"][i]["value"], json::array({"inner.txt"})) << r["listdir_each"][i].dump();
    }
    EXPECT_TRUE(ktest::eventually([&] { return srv->Sessions().Size() == 0; }, 10s));
}

// A channel whose client asks for much and reads nothing holds up no other
// channel of its connection: what the service holds for it stays bounded
// and the other channel is served meanwhile.
TEST_F(SftpServerTest, AChannelThatDoesNotReadHoldsUpNoOther) {
    start();
    json r = probe("alice", kPassword, "stalled_reader:400");
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["listdir"]["value"], json::array({"inner.txt"})) << r.dump();
    EXPECT_EQ(r["read"]["value"], data.size()) << r.dump();
    EXPECT_TRUE(r["stalled_open"].get<bool>());
}

// The connection's one deadline also cuts a logged-in session with its
// channels open.
TEST_F(SftpServerTest, ALoggedInConnectionEndsAtItsDeadline) {
    ServerConfig o;
    o.Timeout = 8s;  // far above a busy host's login time
    start(o);
    json r = probe("alice", kPassword, "hold:20");
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_FALSE(r["listdir"]["ok"].get<bool>()) << "still served past the deadline: " << r.dump();
    EXPECT_TRUE(ktest::eventually([&] { return srv->ActiveConnections() == 0 && srv->Sessions().Size() == 0; }, 30s));
}

// rclone with its default settings: it opens a channel for a command probe
// beside its SFTP channel, and lists, copies and makes a folder (refused).
TEST_F(SftpServerTest, RcloneWithDefaultSettings) {
    if (!have("rclone")) GTEST_SKIP() << "SKIPPED LOUDLY: rclone is missing (scripts/deps.sh installs it)";
    fs::create_symlink("../data.bin", root + "/sub/link_up_in");
    start();
    auto obscured = run_process(Context::background(), {"rclone", "obscure", kPassword});
    ASSERT_TRUE(obscured && obscured->success());
    std::string pass = obscured->output;
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    const fs::path conf = tmp / "rclone.conf";
    std::ofstream(conf) << "[k]\ntype = sftp\nhost = 127.0.0.1\nport = " << port << "\nuser = alice\npass = " << pass
                        << "\n";
    auto rclone = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"rclone", "--config", conf.string(), "--contimeout", "20s", "--timeout", "60s",
                                         "--retries", "1", "--low-level-retries", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions po;
        po.timeout = 180s;  // far above a busy host's time; a hang is the fault
        po.env_extra = {"HOME=" + tmp.path().string()};
        auto res = run_process(Context::background(), argv, po);
        return res ? std::pair(res->exit_code, res->output) : std::pair(-1, res.error().text());
    };
    auto [lsd_rc, lsd] = rclone({"lsd", "k:"});
    EXPECT_EQ(lsd_rc, 0) << lsd;
    EXPECT_NE(lsd.find(" sub"), std::string::npos) << lsd;
    auto [ls_rc, ls] = rclone({"ls", "k:sub"});
    EXPECT_EQ(ls_rc, 0) << ls;
    EXPECT_NE(ls.find("inner.txt"), std::string::npos) << ls;
    auto [cp_rc, cp] = rclone({"copy", "k:", (tmp / "copy").string(), "--exclude", "link_*"});
    EXPECT_EQ(cp_rc, 0) << cp;
    EXPECT_TRUE(read_file(tmp / "copy" / "data.bin").value_or("") == data);
    EXPECT_EQ(read_file(tmp / "copy" / "sub" / "inner.txt").value_or(""), "inner");
    // With --links: a link that stays inside is copied (rclone's SFTP side
    // follows it), not refused.
    auto [links_rc, links] = rclone({"copy", "--links", "k:sub", (tmp / "links").string()});
    EXPECT_EQ(links_rc, 0) << links;
    EXPECT_TRUE(read_file(tmp / "links" / "link_up_in").value_or("") == data) << links;
    auto [mk_rc, mk] = rclone({"mkdir", "k:newdir"});
    EXPECT_NE(mk_rc, 0) << mk;
    EXPECT_NE(mk.find("permission denied"), std::string::npos) << mk;
    EXPECT_FALSE(fs::exists(root + "/newdir"));
}

// READLINK gives the text of every link, whatever way it is written and
// wherever it leads: the text lies in the tenant's own folder. OpenSSH's
// listing shows the links for what they are.
TEST_F(SftpServerTest, ReadlinkAnswersEveryLink) {
    fs::create_symlink("../data.bin", root + "/sub/up");
    fs::create_symlink("link_in", root + "/chain_in");
    fs::create_symlink("missing.txt", root + "/dangling");
    fs::create_symlink("../outside.txt", root + "/escape");
    fs::create_symlink("../../../nothing", root + "/sub/dangling_escape");
    fs::create_symlink("link_out", root + "/chain_out");
    start();
    json r = probe("alice", kPassword,
                   "readlinks:link_in,sub/up,chain_in,dangling,/../link_in,link_out,link_file,escape,"
                   "sub/dangling_escape,chain_out,data.bin,nothing_here");
    ASSERT_TRUE(r.is_object()) << r.dump();
    const std::string outside = (tmp / "outside").string();
    struct Case {
        const char* name;
        const char* text;  // nullptr: refused
        int err;
    } cases[] = {
        {"link_in", "data.bin", 0},         {"sub/up", "../data.bin", 0},
        {"chain_in", "link_in", 0},         {"dangling", "missing.txt", 0},
        {"/../link_in", "data.bin", 0},     {"link_out", outside.c_str(), 0},
        {"link_file", "/etc/passwd", 0},    {"escape", "../outside.txt", 0},
        {"sub/dangling_escape", "../../../nothing", 0}, {"chain_out", "link_out", 0},
        {"data.bin", nullptr, 0},           {"nothing_here", nullptr, ENOENT},
    };
    for (const auto& c : cases) {
        const json& got = r[c.name];
        if (c.text) {
            EXPECT_TRUE(got["ok"].get<bool>()) << c.name << ": " << got.dump();
            EXPECT_EQ(got["value"], c.text) << c.name;
        } else {
            EXPECT_FALSE(got["ok"].get<bool>()) << c.name << ": " << got.dump();
            if (c.err) {
                EXPECT_EQ(got["errno"], c.err) << c.name << ": " << got.dump();
            }
        }
    }
    auto [rc, out] = openssh("alice", kPassword, "ls -l\nget link_in " + (tmp / "via_link").string() + "\n");
    ASSERT_EQ(rc, 0) << out;
    bool link_line = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        link_line = link_line || (line.rfind("lrwxrwxrwx", 0) == 0 && line.find("chain_in") != std::string::npos);
    EXPECT_TRUE(link_line) << out;
    EXPECT_TRUE(read_file(tmp / "via_link").value_or("") == data);
}

// sshfs shows links as links, with their text, where FUSE is at hand. (sshfs
// itself refuses a link text with ".." in it, whatever the server says, so
// the links here do without.)
TEST_F(SftpServerTest, SshfsShowsLinks) {
    if (!have("sshfs")) GTEST_SKIP() << "SKIPPED LOUDLY: sshfs is missing (scripts/deps.sh installs it)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: /dev/fuse is not usable here, sshfs cannot mount";
    fs::create_symlink("inner.txt", root + "/sub/beside");
    start();
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    // In the foreground, so that sshpass and the ssh below it stay; the
    // unmount ends it.
    auto sshfs = std::async(std::launch::async, [&] {
        ProcessOptions po;
        po.timeout = 300s;
        po.env_extra = {"SSHPASS=" + std::string(kPassword)};
        return run_process(Context::background(),
                           {"sshpass", "-e", "sshfs", "-f", "-p", std::to_string(port), "-o",
                            "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,PubkeyAuthentication=no,"
                            "PreferredAuthentications=password",
                            "alice@127.0.0.1:/", mnt.string()},
                           po);
    });
    auto mounted = [&] { return ktest::is_mounted(mnt); };
    if (!ktest::eventually(mounted, 60s)) {
        auto r = sshfs.get();
        GTEST_SKIP() << "SKIPPED LOUDLY: sshfs could not mount here: " << (r ? r->output : r.error().text());
    }
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(mnt / "link_in", ec).string(), "data.bin") << ec.message();
    EXPECT_EQ(fs::read_symlink(mnt / "sub" / "beside", ec).string(), "inner.txt") << ec.message();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mnt / "link_out")));
    EXPECT_TRUE(fs::read_symlink(mnt / "link_out", ec).empty()) << "sshfs hides an absolute link's text (from OpenSSH too)";
    EXPECT_TRUE(read_file(mnt / "link_in").value_or("") == data);
    EXPECT_EQ(read_file(mnt / "sub" / "beside").value_or(""), "inner");
    (void)run_process(Context::background(), {"fusermount3", "-u", mnt.string()});
    auto ended = sshfs.get();
    EXPECT_TRUE(ended) << ended.error().text();
}

// The service's side of ending access, without the dashboard: after the
// store changes and AccountsChanged (or the periodic check, for a deleted
// folder), sessions of paramiko and OpenSSH's sftp opened before get an
// error on their next request, see nothing more, and OpenSSH shows why.
TEST_F(SftpServerTest, OpenSessionsEndWhenTheirAccountChanges) {
    std::ofstream(root + "/hello.txt") << "hello";
    fs::create_directories(base + "/srv2/serverfiles");
    ServerConfig o;
    o.RecheckInterval = 500ms;
    start(o);
    auto h = security::BcryptHash(kPassword, 4);
    ASSERT_TRUE(h);
    struct Case {
        std::string user;
        std::function<void()> change;
        std::string reason;
    } cases[] = {
        {"alice",
         [&] {
             ASSERT_TRUE(ErsetzeSftpBestand(db->GetDB(), {{"bob", *h, "g", "srv1"}, {"carol", *h, "g", "srv1"},
                                                           {"dave", *h, "g", "srv2"}}));
             srv->AccountsChanged();
         },
         "Zugang beendet: Konto entfernt"},
        {"bob",
         [&] {
             ASSERT_TRUE(UpsertZugang(db->GetDB(), {"bob", *h, "g", "srv2"}));
             srv->AccountsChanged();
         },
         "Zugang beendet: Konto einem anderen Server zugeordnet"},
        {"carol",
         [&] {
             ASSERT_TRUE(UpsertZugang(db->GetDB(), {"carol", *security::BcryptHash("neu", 4), "g", "srv1"}));
             srv->AccountsChanged();
         },
         "Zugang beendet: Passwort geaendert"},
        {"dave",
         [&] {
             fs::remove_all(base + "/srv2");
             ASSERT_TRUE(ktest::eventually([&] { return logs.text().find("'dave' beendet") != std::string::npos; }, 30s));
         },
         "Zugang beendet: Server geloescht"},
    };
    for (const char* u : {"bob", "carol"}) add_account(u, kPassword, "g", "srv1");
    add_account("dave", kPassword, "g", "srv2");
    std::ofstream(base + "/srv2/serverfiles/hello.txt") << "hello";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ktest::TempDir sig;
        auto held = std::async(std::launch::async, [&] { return probe(c.user, kPassword, "held:" + sig.path().string()); });
        ASSERT_TRUE(ktest::eventually([&] { return fs::exists(sig.path() / "ready"); }, 60s));
        c.change();
        std::ofstream(sig.path() / "go");
        json r = held.get();
        ASSERT_TRUE(r.is_object()) << r.dump();
        EXPECT_TRUE(r["before"]["ok"].get<bool>()) << r.dump();
        EXPECT_NE(r["openssh_before"].get<std::string>().find("hello.txt"), std::string::npos) << r.dump();
        EXPECT_FALSE(r["after_list"]["ok"].get<bool>()) << r.dump();
        EXPECT_FALSE(r["after_read"]["ok"].get<bool>()) << r.dump();
        const std::string after = r["openssh_after"].get<std::string>();
        EXPECT_NE(r["openssh_rc"].get<int>(), 0) << after;
        EXPECT_EQ(after.find("hello"), std::string::npos) << after;
        EXPECT_NE(after.find(c.reason), std::string::npos) << after;
    }
}

// Under the budget of a 1,024-descriptor limit, accounts holding all they
// may (every session slot between them, every file their share allows)
// still leave room: one more account logs in, in place of a session of an
// account holding more than its share, and every file past a share is
// refused saying so.
TEST_F(SftpServerTest, AccountsHoldingAllTheyMayLeaveRoomForOneMore) {
    std::ofstream(root + "/hello.txt") << "hello";
    ServerConfig o;
    o.DescriptorLimit = 1024;
    o.MaxConnections = -1;  // sized from the budget
    start(o);
    const auto shares = srv->Shares();
    ASSERT_EQ(shares.sessionSlots, 48);
    ktest::TempDir sig;
    std::vector<std::future<json>> hogs;
    for (int a = 0; a < 4; ++a) {
        const std::string user = "hog" + std::to_string(a);
        add_account(user, kPassword, "g", "srv1");
        hogs.push_back(std::async(std::launch::async, [&, user, a] {
            return ktest::sftp_probe(port, user, kPassword, "hog:16," + sig.path().string(),
                                     "127.0.0." + std::to_string(40 + a), std::chrono::seconds(600));
        }));
    }
    for (int a = 0; a < 4; ++a)
        ASSERT_TRUE(ktest::eventually([&] { return fs::exists(sig.path() / ("ready-hog" + std::to_string(a))); }, 300s));
    add_account("late", kPassword, "g", "srv1");
    json late = probe("late", kPassword, "hold:0", "127.0.0.50");
    ASSERT_TRUE(late.is_object()) << late.dump();
    EXPECT_TRUE(late["listdir"]["ok"].get<bool>()) << late.dump();
    std::ofstream(sig.path() / "go");
    int logins = 0, alive = 0;
    bool told = false;
    for (auto& f : hogs) {
        json r = f.get();
        ASSERT_TRUE(r.is_object()) << r.dump();
        for (const auto& ok : r["logins"]) logins += ok.get<bool>() ? 1 : 0;
        alive += r["alive_after"].get<int>();
        for (const auto& why : r["refusals"]) {
            EXPECT_EQ(why.get<std::string>().find("Too many open files"), std::string::npos) << why;
            told = told || why.get<std::string>().find(kAccountFilesFull) != std::string::npos;
        }
    }
    EXPECT_TRUE(told);
    EXPECT_GE(logins, shares.sessionSlots);
    EXPECT_LT(alive, logins) << "the late login took a slot";
    EXPECT_NE(logs.text().find(kGaveWay), std::string::npos);
}

// A login past the account's connections is told why, by the disconnect
// message, rather than shown a refused password.
TEST_F(SftpServerTest, ALoginPastTheAccountsConnectionsIsToldWhy) {
    ServerConfig o;
    o.MaxConnectionsPerAccount = 2;
    start(o);
    auto a = std::async(std::launch::async, [&] { return probe("alice", kPassword, "hold:20"); });
    auto b = std::async(std::launch::async, [&] { return probe("alice", kPassword, "hold:20"); });
    ASSERT_TRUE(ktest::eventually([&] { return srv->Sessions().Size() == 2; }, 60s));
    auto [rc, out] = openssh("alice", kPassword, "ls\n");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("zu viele Verbindungen fuer dieses Konto: hoechstens 2 gleichzeitig"), std::string::npos) << out;
    EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_TRUE(a.get()["listdir"]["ok"].get<bool>());
    EXPECT_TRUE(b.get()["listdir"]["ok"].get<bool>());
}

TEST(SftpPacing, DelaysGrowAreBoundedAndStayWithTheirSource) {
    LoginPacer defaults;
    std::vector<long> got;
    for (int i = 0; i < 7; ++i) {
        got.push_back(static_cast<long>(defaults.delay_of("a").count()));
        defaults.failed("a");
    }
    EXPECT_EQ(got, (std::vector<long>{0, 500, 1000, 2000, 4000, 8000, 10000}));
    EXPECT_EQ(defaults.delay_of("b").count(), 0);

    // A waiter of this pacer would wait far beyond the test's life: a wait
    // that ends at all did not wait for it.
    LoginPacer held(1h, 1h);
    held.failed("a");
    auto waitOf = [](LoginPacer& p, std::string source, std::stop_token stop) {
        return std::async(std::launch::async, [&p, source, stop] { return p.wait_turn(source, stop); });
    };
    {
        std::stop_source release;
        auto b = waitOf(held, "b", release.get_token());
        EXPECT_EQ(b.wait_for(60s), std::future_status::ready) << "another source is held";
        release.request_stop();
        EXPECT_TRUE(b.get());
    }
    // A stop ends the wait at once.
    {
        std::stop_source stop;
        auto a = waitOf(held, "a", stop.get_token());
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
        EXPECT_EQ(a.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
        EXPECT_FALSE(a.get());
    }

    std::stop_source never;
    auto t0 = std::chrono::steady_clock::now();
    LoginPacer p(200ms, 400ms);
    p.failed("a");
    EXPECT_TRUE(p.wait_turn("a", never.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    // Ten checks of one source at once go one after another, yet none waits
    // longer than the bound: all are through in far less than the 30 s they
    // would take queued alone.
    auto t2 = std::chrono::steady_clock::now();
    LoginPacer q(3s, 3s);
    q.failed("a");
    std::vector<std::thread> waiters;
    for (int i = 0; i < 10; ++i) waiters.emplace_back([&] { EXPECT_TRUE(q.wait_turn("a", never.get_token())); });
    for (auto& w : waiters) w.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t2, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - t2, 20s);

    struct Case {
        const char* addr;
        const char* want;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) {
        sockaddr_storage ss{};
        if (std::strchr(c.addr, ':')) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
            a6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.addr, &a6->sin6_addr), 1) << c.addr;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
            a4->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.addr, &a4->sin_addr), 1) << c.addr;
        }
        EXPECT_EQ(source_of(ss), c.want) << c.addr;
    }
}

TEST_F(SftpServerTest, HostKeyIsMadeOnceAndKept) {
    start();
    const std::string key = (tmp / "keys" / "ssh_host_ed25519_key").string();
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tmp / "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(key).value_or("").rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
    const std::string fp = srv->HostKeyFingerabdruck();
    auto kg = run_process(Context::background(), {"ssh-keygen", "-l", "-E", "sha256", "-f", key});
    ASSERT_TRUE(kg && kg->success());
    EXPECT_NE(kg->output.find(fp), std::string::npos) << kg->output << " vs " << fp;
    EXPECT_NE(kg->output.find("ED25519"), std::string::npos);
    ASSERT_TRUE(srv->Stop());
    srv.reset();
    start();
    EXPECT_EQ(srv->HostKeyFingerabdruck(), fp);
    auto twice = srv->Start();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "sftp server already running");
}

TEST(SftpHostKey, ModesAndIdentification) {
    ktest::TempDir tmp;
    const std::string key = (tmp / "k").string();
    ASSERT_TRUE(erzeugeHostKey(key));
    EXPECT_FALSE(erzeugeHostKey(key));  // never over an existing file
    ::chmod(key.c_str(), 0640);
    auto r = LadeOderErzeugeHostKey(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "host-key " + key + " ist fuer andere lesbar (0640) — bitte auf 0600 setzen");
    ::chmod(key.c_str(), 0400);
    EXPECT_TRUE(LadeOderErzeugeHostKey(key));
    EXPECT_EQ(LadeOderErzeugeHostKey("").error().text(), "kein Pfad fuer den Host-Key angegeben");
    tmp.write("junk", "not a key");
    ::chmod((tmp / "junk").c_str(), 0600);
    EXPECT_EQ(LadeOderErzeugeHostKey((tmp / "junk").string()).error().text().rfind("invalid host key", 0), 0u);

    struct Case {
        const char *in, *want;
    } cases[] = {
        {"SSH-2.0-Korvane", "SSH-2.0-Korvane"}, {"SSH-2.0-", "SSH-2.0-"},       {"SSH-2.0-a b", "SSH-2.0-Korvane"},
        {"SSH-2.0-a\tb", "SSH-2.0-Korvane"},    {"SSH-1.99-x", "SSH-2.0-Korvane"}, {"", "SSH-2.0-Korvane"},
        {"SSH-2.0-Other_1.0", "SSH-2.0-Other_1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sshKennung(c.in), c.want) << c.in;
}

TEST(SftpStart, DisabledAndBadSettings) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    config::Config cfg;
    cfg.SFTP.Enabled = false;
    cfg.SFTP.HostKeyPath = (tmp / "key").string();
    auto off = StarteServer(cfg, nullptr, nullptr);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(tmp / "key"));
    EXPECT_NE(logs.text().find("ℹ️  [SFTP] Abgeschaltet (sftp.enabled = false)"), std::string::npos);

    EXPECT_EQ(NewSFTPServer(nullptr, AuthHandler(nullptr, nullptr), {}, {}).error().text(),
              "invalid server configuration");
    ServerConfig sc;
    EXPECT_EQ(NewSFTPServer(&sc, AuthHandler(nullptr, nullptr), {}, {}).error().text(),
              "invalid server configuration: host key path is required");

    cfg.SFTP.Enabled = true;
    cfg.SFTP.Address = "127.0.0.1:notaport";
    auto bad = StarteServer(cfg, nullptr, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("SFTP-Server nicht startbar: failed to start sftp server: listen tcp", 0), 0u)
        << bad.error().text();
}

TEST(SftpSessions, PathsBelowTheRootAndRights) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"", "."},       {".", "."},          {"/", "."},          {"/..", "."},         {"../../etc", "etc"},
        {"/a/b/../c", "a/c"}, {"a//b/./", "a/b"}, {"/etc/passwd", "etc/passwd"}, {"a/../../b", "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(below_root(c.in), c.want) << c.in;

    PermissionHandler ph;
    struct Role {
        const char* role;
        bool r, w, d, x;
    } roles[] = {{"owner", 1, 1, 1, 1}, {"admin", 1, 1, 1, 0}, {"guest", 1, 0, 0, 0}, {"gameserver", 1, 0, 0, 0}, {"", 1, 0, 0, 0}};
    for (const auto& c : roles) {
        auto s = createSessionInfo({{"role", c.role}, {"user_id", "srv"}, {"root_path", "/x"}}, ph, nullptr);
        EXPECT_EQ(std::tuple(s.CanRead, s.CanWrite, s.CanDelete, s.CanExecute), std::tuple(c.r, c.w, c.d, c.x))
            << c.role;
        EXPECT_EQ(s.ServerID, "srv");
        EXPECT_EQ(s.SessionID.rfind("sess_", 0), 0u);
    }
}

}  // namespace
}  // namespace korvane::sftp
