// The SFTP service of the real daemon binary under pressure from outside:
// silent connections, guessing, long names, quick connect-and-close clients,
// the descriptor limit, and a host without IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "sftp/auth.hpp"
#include "sftp/server.hpp"
#include "sftp/loopback.hpp"
#include "support/fake_dashboard.hpp"
#include "support/sftp_probe.hpp"
#include "support/support.hpp"

// Starts the built daemon as a child process and checks it through its log text, its /proc
// entries, its audit database and real client connections. Two tests pair it with a fake
// dashboard: they wait for the register frame to learn the port, create a user by command, and
// only then apply load, telling clients apart by distinct 127.0.0.x source addresses. The third
// test forks the daemon itself, since it must change the namespace and system call filter before
// exec. Limits are lowered in the test process just around the start, because a child inherits
// them.
extern char** environ;

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using ktest::kPython;
using ktest::first_bytes;
int dial(int port, const char* source) { return ktest::dial_from(port, source); }

// The sftp text is appended as a top-level YAML block, so it must carry its own indentation and
// final newline. Leaving out its address line makes the daemon use its default address.
std::string daemon_yaml(const fs::path& dir, const std::string& url, const std::string& sftp) {
    return "daemon:\n  name: e2e-sftp\n  daemon_id: 11111111-2222-3333-4444-555555555555\n  token: setup-token\n"
           "dashboard:\n  url: " + url + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
           "\nlogging:\n  file: logs/daemon.log\n" + sftp;
}

// Returns an empty string when the process or the line is not there. After the label, the line
// holds the soft limit, the hard limit and the unit, separated by runs of blanks.
std::string proc_limits_line(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Max open files", 0) == 0) return line;
    return "";
}

bool have_clients() {
    for (const char* p : {"/usr/bin/sftp", "/usr/bin/sshpass", kPython})
        if (!fs::exists(p)) return false;
    return true;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory. A skip
// in SetUp also keeps the test body from running.
class SftpE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ktest::ensure_korvane_user(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: system user korvane missing: " << why;
        if (!have_clients()) GTEST_SKIP() << "SKIPPED LOUDLY: sftp, sshpass or python3 missing (scripts/deps.sh)";
    }
    ktest::TempDir dir;
};

TEST_F(SftpE2E, PressureFromOutsideBeforeLogin) {
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", daemon_yaml(dir.path(), fake.url(), "sftp:\n  enabled: true\n  address: 127.0.0.1:0\n"));
    dir.write("volumes/srv1/serverfiles/hello.txt", "hello over sftp");

    // Started the way a default service starts: a soft limit far below the hard one.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    // With a hard limit of 512 or less, the soft limit set below could not be lower than the hard
    // one, and the raise checked later would prove nothing.
    ASSERT_GT(mine.rlim_max, 512u) << "the hard limit leaves nothing to raise";
    // Only the soft value changes. A process may raise its soft limit up to the hard one without
    // privileges, so the daemon can do so and this process can restore its own after the start.
    rlimit low{512, mine.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<ktest::DaemonProcess> p;
    // SSL_CERT_FILE is the variable OpenSSL reads for its trusted CA file; here it names the fake
    // dashboard's own CA.
    p.emplace(dir.path(), std::vector<std::string>{}, std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

    auto reg = fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s);
    ASSERT_TRUE(reg) << p->output();
    const json& rp = reg->contains("payload") ? (*reg)["payload"] : *reg;
    // The configured port 0 lets the kernel pick a free one, so the register frame is the source
    // of the real number. A missing field becomes 0 and fails the next check.
    const int port = rp.value("sftp_port", 0);
    ASSERT_GT(port, 0) << reg->dump();
    ASSERT_TRUE(p->wait_for_output("🚀 Daemon gestartet!", 60s)) << p->output();

    const std::string hard = std::to_string(mine.rlim_max);
    EXPECT_NE(p->output().find("📎 Dateideskriptoren: weiche Grenze 512 → " + hard + ", harte Grenze " + hard),
              std::string::npos)
        << p->output();
    // The label itself contains blanks, so it is cut off first; the next two words are then the
    // soft and the hard limit.
    std::istringstream limits(proc_limits_line(p->pid()).substr(std::string("Max open files").size()));
    std::string soft_now, hard_now;
    limits >> soft_now >> hard_now;
    EXPECT_EQ(soft_now, hard);
    EXPECT_EQ(hard_now, hard);

    ASSERT_TRUE(fake.send_command("c1", "sftp.user.sync",
                                  {{"username", "bob"}, {"password", "pw-bob"}, {"server_id", "srv1"}}));
    auto r = fake.wait_response("c1", 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["payload"]["success"], true) << r->dump();

    // 100 silent connections from one address: that address keeps its share,
    // the rest is closed at once, and everybody else is still served.
    std::vector<int> silent;
    // All 100 are opened before any is read, so they compete for the share at the same time.
    for (int i = 0; i < 100; ++i) silent.push_back(dial(port, "127.0.0.1"));
    int banners = 0, closed = 0;
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        // An SSH server sends its version line without waiting for the client, so a silent client
        // can still tell the outcomes apart: a banner means accepted, an empty string means closed
        // without data. A timeout counts as neither, and then the exact counts below don't add up
        // to 100.
        auto b = first_bytes(fd, 10s);
        if (b && b->rfind("SSH-2.0-Korvane", 0) == 0) ++banners;
        else if (b && b->empty()) ++closed;
    }
    EXPECT_EQ(banners, korvane::sftp::kMaxUnauthenticatedPerSource);
    EXPECT_EQ(closed, 100 - korvane::sftp::kMaxUnauthenticatedPerSource);
    dir.write("batch.txt", "get hello.txt " + (dir.path() / "got.txt").string() + "\n");
    korvane::ProcessOptions po;
    po.env_extra = {"SSHPASS=pw-bob"};
    po.timeout = 60s;
    auto sftp = korvane::run_process(korvane::Context::background(),
                                     {"sshpass", "-e", "sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no",
                                      "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no",
                                      "-oBindAddress=127.0.0.2", "-P", std::to_string(port), "-b",
                                      (dir.path() / "batch.txt").string(), "bob@127.0.0.1"},
                                     po);
    ASSERT_TRUE(sftp);
    EXPECT_TRUE(sftp->success()) << sftp->output;
    std::ifstream got(dir.path() / "got.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "hello over sftp");

    // 60 logins one after another, while another client connects and closes
    // as fast as it can: every login gets its banner and its files.
    std::atomic<bool> stop{false};
    // Counts every attempt, including a dial that failed.
    std::atomic<int> quick{0};
    std::thread closer([&] {
        while (!stop) {
            int fd = dial(port, "127.0.0.3");
            if (fd >= 0) ::close(fd);
            ++quick;
            std::this_thread::sleep_for(2ms);
        }
    });
    // Blocks until all 60 logins are done, while the closer thread keeps running beside it.
    json logins = ktest::sftp_probe(port, "bob", "pw-bob", "logins:60", "127.0.0.4", 300s);
    // Must come before the join: the thread's loop ends only on this flag.
    stop = true;
    closer.join();
    ASSERT_TRUE(logins.is_array());
    ASSERT_EQ(logins.size(), 60u);
    for (size_t i = 0; i < logins.size(); ++i) EXPECT_TRUE(logins[i]["ok"].get<bool>()) << i << ": " << logins[i].dump();
    // Shows that the pressure was real: on average more than one quick attempt for each login.
    EXPECT_GT(quick.load(), 60);

    // Three guesses with a 100 kB name: paced (0.5 s, then 1 s), and the
    // audit rows keep a capped name, one row a minute counting the attempts.
    auto t0 = std::chrono::steady_clock::now();
    json guesses = ktest::sftp_probe(port, "bob", "pw-bob", "long_name:102400", "127.0.0.5", 300s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(guesses.is_array());
    // The two pauses add up to 1.5 s; the bound leaves 100 ms of tolerance.
    EXPECT_GE(took, 1400ms);
    {
        // Opened read-only while the daemon is still running and may be writing, hence the busy
        // timeout. The enclosing block closes the database again before the daemon is stopped.
        SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READONLY);
        store.setBusyTimeout(5000);
        // The cast to BLOB makes length() count bytes instead of characters. The pattern ends in a
        // wildcard because the stored address includes the client's port.
        SQLite::Statement q(store, "SELECT length(CAST(username AS BLOB)), message, attempts FROM audit_log WHERE "
                                   "remote_addr LIKE '127.0.0.5:%' ORDER BY id");
        int rows = 0, attempts = 0;
        while (q.executeStep()) {
            ++rows;
            EXPECT_EQ(q.getColumn(0).getInt(), static_cast<int>(korvane::sftp::kMaxAuditUserName + 3));
            EXPECT_EQ(q.getColumn(1).getString(), "user not found");
            attempts += q.getColumn(2).getInt();
        }
        EXPECT_GE(rows, 1);
        // Guesses that straddle a minute boundary may be split, for example into 2 and 1, so two
        // rows are allowed while the sum must still be 3.
        EXPECT_LE(rows, 2) << "one row a minute";
        EXPECT_EQ(attempts, 3);
    }
    // Held open until now, so the first source's sockets were still there during the logins and
    // the guesses.
    for (int fd : silent) ::close(fd);

    p->signal(SIGTERM);
    auto st = p->wait(60s);
    ASSERT_TRUE(st) << p->output();
    EXPECT_EQ(*st, 0) << p->output();
}

// Ten sources hold all of the daemon's 100 connection slots with silent
// connections, ten each, as ten /64s of one /56 could: a client from another
// address still logs in, in place of the oldest silent connection. The
// daemon runs with the descriptor limit that gives 100 slots.
TEST_F(SftpE2E, ANewSourceLogsInWhileSilentSourcesHoldEverySlot) {
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", daemon_yaml(dir.path(), fake.url(), "sftp:\n  enabled: true\n  address: 127.0.0.1:0\n"));
    dir.write("volumes/srv1/serverfiles/hello.txt", "hello over sftp");
    if (!ktest::can_raise_hard_limits()) GTEST_SKIP() << "SKIPPED LOUDLY: giving the daemon a lower descriptor limit needs CAP_SYS_RESOURCE";
    constexpr rlim_t kLimit = 2134;
    // Ties the chosen limit to the server's own formula: if the division of descriptors changes,
    // the test stops here and not at a confusing count further down.
    ASSERT_EQ(korvane::sftp::DescriptorShares::ForLimit(kLimit).loginSlots, 100);
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    // Here the hard limit is lowered as well, so the daemon cannot raise its soft limit past 2134
    // and gain more slots. Lowering is open to anyone; raising the hard limit again afterwards is
    // what needs the privilege.
    rlimit low{kLimit, kLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0) << "raising the hard limit again needs root";
    auto reg = fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s);
    ASSERT_TRUE(reg) << p.output();
    const json& rp = reg->contains("payload") ? (*reg)["payload"] : *reg;
    const int port = rp.value("sftp_port", 0);
    ASSERT_GT(port, 0) << reg->dump();
    ASSERT_TRUE(fake.send_command("c1", "sftp.user.sync",
                                  {{"username", "bob"}, {"password", "pw-bob"}, {"server_id", "srv1"}}));
    auto r = fake.wait_response("c1", 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["payload"]["success"], true) << r->dump();

    std::vector<int> silent;
    for (int src = 0; src < 10; ++src) {
        const std::string from = "127.0.0." + std::to_string(20 + src);
        for (int i = 0; i < korvane::sftp::kMaxUnauthenticatedPerSource; ++i) silent.push_back(dial(port, from.c_str()));
    }
    // Reading starts only after the last dial, so a banner on each connection shows that the slots
    // are all held together.
    for (size_t i = 0; i < silent.size(); ++i) {
        ASSERT_GE(silent[i], 0) << i;
        auto b = first_bytes(silent[i], 10s);
        ASSERT_TRUE(b && b->rfind("SSH-2.0-Korvane", 0) == 0) << "connection " << i << " got no banner";
    }
    // Every slot is taken: one more from a full source is closed at once.
    int full = dial(port, "127.0.0.20");
    // The empty string means closed by the daemon; an optional without a value would mean that no
    // answer came in time.
    EXPECT_EQ(first_bytes(full, 10s), std::optional<std::string>(""));
    ::close(full);

    json got = ktest::sftp_probe(port, "bob", "pw-bob", "hold:0", "127.0.0.30");
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_EQ(got["listdir"]["value"], json::array({"hello.txt"})) << got.dump();
    // Its banner was consumed in the loop above, so an empty read now means the daemon has closed
    // it since. It was the first one dialled.
    EXPECT_EQ(first_bytes(silent[0], 10s), std::optional<std::string>("")) << "the oldest silent one gave way";
    for (int fd : silent) ::close(fd);

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 0) << p.output();
}

// Whether a TCP socket of the process's network namespace listens on the port
// (/proc/<pid>/net/tcp or tcp6).
bool listens(int pid, const char* table, int port) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);  // header
    // The table writes ports as four upper-case hex digits after the address: 2022 is 07E6, so the
    // text sought is ":07E6". Comparing only the tail works for the short IPv4 and the long IPv6
    // addresses alike.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state;
        in >> sl >> local >> remote >> state;
        // State 0A is LISTEN; without this check, an established connection on the same local port
        // would match too.
        if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "0A") return true;
    }
    return false;
}

// The default ":2022" on a host that cannot make an IPv6 socket: the daemon
// listens on IPv4. Each daemon runs in a network namespace of its own, so the
// fixed port is its own; a seccomp filter plays the host without IPv6.
TEST_F(SftpE2E, DefaultAddressFallsBackToIPv4WithoutIPv6) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "SKIPPED LOUDLY: the seccomp filter of this test is written for x86_64";
#else
    // An IPv6 listener is listed in tcp6 even if it also takes IPv4 clients, so the table tells
    // which kind of socket the daemon made.
    struct Case {
        bool no_ipv6;
        const char* table;
    } cases[] = {{false, "tcp6"}, {true, "tcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_ipv6 ? "without IPv6" : "with IPv6");
        ktest::TempDir d;
        // No dashboard runs here: a new network namespace starts with its loopback down, so the
        // URL only has to be well formed. The address line is left out to get the default.
        d.write("daemon.yaml", daemon_yaml(d.path(), "wss://127.0.0.1:9/ws", "sftp:\n  enabled: true\n"));
        const fs::path exe = d.path() / "korvane-daemon";
        // The child gets neither a config path nor a change of directory, so the binary is copied
        // next to this case's daemon.yaml.
        fs::copy_file(ktest::build_dir() / "src/daemon/korvane-daemon", exe);
        const std::string out = (d.path() / "daemon.out").string();
        // Jump operands count the instructions to skip. A foreign architecture or any call but
        // socket falls onto an ALLOW. For socket, the first argument is loaded: AF_INET6 goes on
        // to the EAFNOSUPPORT return, while AF_INET skips one instruction and reaches the last
        // ALLOW. The filter is built in both cases but installed only in the one without IPv6.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        // Prepared before the fork so that the child needs no allocation; execve wants a writable,
        // null-terminated array.
        std::string exe_s = exe.string();
        char* argv[] = {exe_s.data(), nullptr};
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only system calls between fork and exec.
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(97);
            // The kernel accepts a filter from an unprivileged process only once no_new_privs is
            // set, so the order matters. The filter survives execve and thus applies to the
            // daemon.
            if (c.no_ipv6 && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                              ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0))
                ::_exit(98);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = ::open("/dev/null", O_RDONLY);
            // Each setup step has its own exit code, so the parent can tell a refused namespace,
            // 97, from the other failures.
            if (fd < 0 || null < 0) ::_exit(99);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], argv, environ);
            ::_exit(100);
        }
        auto output = [&] {
            std::ifstream f(out);
            return std::string(std::istreambuf_iterator<char>(f), {});
        };
        int status = 0;
        bool reaped = false;
        bool started = ktest::eventually(
            [&] {
                // Once the child is reaped, another waitpid would fail, so the flag short-circuits
                // and the status stays valid.
                reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid;
                auto o = output();
                // Either log line ends the wait: the fingerprint marks a start, the other a
                // refusal, which would otherwise cost the full 90 s. The checks below tell the two
                // apart.
                return reaped || o.find("🔑 [SFTP] Fingerabdruck:") != std::string::npos ||
                       o.find("SFTP-Server nicht gestartet") != std::string::npos;
            },
            90s);
        const std::string o = output();
        if (reaped && WIFEXITED(status) && WEXITSTATUS(status) == 97)
            GTEST_SKIP() << "SKIPPED LOUDLY: no network namespace (unshare needs root and CAP_SYS_ADMIN)";
        if (reaped) {
            ADD_FAILURE() << "the daemon ended early: " << o;
            // A reaped pid may already belong to another process, so it must not be looked up or
            // signalled below.
            continue;
        }
        EXPECT_TRUE(started) << o;
        EXPECT_NE(o.find("📁 [SFTP] Laeuft auf :2022"), std::string::npos) << o;
        EXPECT_EQ(o.find("SFTP-Server nicht gestartet"), std::string::npos) << o;
        // Reading through the child's pid shows the sockets of its namespace, not those of the
        // test process.
        EXPECT_TRUE(listens(pid, c.table, 2022)) << c.table;
        ::kill(pid, SIGTERM);
        bool ended = ktest::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        // A daemon that ignores SIGTERM is killed and reaped here, so no process outlives its
        // case; the check below still reports it.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << output();
    }
#endif
}

}  // namespace
