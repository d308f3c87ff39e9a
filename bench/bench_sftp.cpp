// SFTP service figures.
//
// Download: one file (KORVANE_BENCH_SFTP_MB, default 1024 MB) fetched with
// OpenSSH's sftp client, once from the daemon's service (in this process) and
// once from OpenSSH's own sftp-server behind an sshd that this benchmark
// starts on a loopback port with its own host key and configuration. Same
// client, same file, same cipher, same run. Reported: throughput of each and
// their ratio (target >= 0.9), server CPU per MB of each and their ratio
// (target <= 1.2).
//
// Tree: a tree of many small files (KORVANE_BENCH_SFTP_FILES, default 3000,
// in nested folders, sizes from 100 bytes to 64 KiB, a share of them just
// past one 32 KiB read) fetched recursively from the daemon and from sshd's
// internal-sftp in one run:
// OpenSSH's "sftp get -r" (one request at a time per file) and lftp's
// "mirror" (requests pipelined), where lftp is installed, and rclone's
// "copy" with its default settings (4 transfers, 8 checkers: up to 13
// connections of one account), where rclone is installed; for rclone the
// sshd offers SFTP only (ForceCommand internal-sftp), as the daemon does.
// Reported: seconds and milliseconds per file of each, their ratios (target:
// the daemon's per file cost no higher than OpenSSH's), the logins the
// daemon refused during rclone's copy (target 0), and the host's load
// average.
//
// Failed logins: KORVANE_BENCH_SFTP_FAILS (default 10000) failed password
// attempts in a row, three per connection, through a libssh client (with the
// pacing of failures shortened to 1 ms, as the figure is memory); reported:
// resident memory growth of this process (target < 5 MB) and the time of a good
// login before and after (no slowdown).
//
// Before login: the time of a good login (cost-10 hash, from its own address)
// while 100 connections that send nothing are open (target < 2 s), once from
// one address and once spread over 10; the service's CPU while 24 client
// processes guess a password for 15 s (KORVANE_BENCH_SFTP_GUESS_S), from one
// address and from 24 (target < one core); and the time of one failed login
// for an existing and for an unknown name (the same, so time tells nothing),
// with the account's hash at the daemon's cost 10 and at cost 4.
//
// Flood: 300 connections that send nothing (10 from each of 30 addresses)
// and 30 client processes guessing unknown names (from 30 more addresses)
// for KORVANE_BENCH_SFTP_FLOOD_S seconds (default 30), while one account's
// hash of cost 14 makes every stranger's guess a cost-14 check; meanwhile a
// good login (cost 10) from a fresh address every second. Reported: the good
// logins' median and worst time and the share that got in (target: all, the
// median near a login without the flood, none past the 30 s login time),
// the service's CPU over the run (target: no more than its password-check
// threads, half the cores at most), the checks per second, and the threads
// the process held per connection being served (target: 1).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <libssh/libssh.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "sftp/accounts.hpp"
#include "sftp/server.hpp"

#include "openssh_server.hpp"
#include "sftp/loopback.hpp"
#include "support/support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using namespace korvane;

namespace {

using kbench::cpu_seconds;
using kbench::OpenSshd;

constexpr const char* kPassword = "bench-password";
constexpr const char* kCipher = "-oCiphers=aes128-gcm@openssh.com";

long env_long(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : def;
}

long rss_kb() { return ktest::proc_status_kb(0, "VmRSS"); }

struct Fixture {
    fs::path dir;
    std::unique_ptr<database::Database> db;
    std::unique_ptr<sftp::Server> srv;
    std::string root, file;
    size_t bytes = 0;

    Fixture(size_t mb, int hash_cost, const sftp::ServerConfig* overrides = nullptr) {
        char t[] = "/tmp/korvane-bench-sftp-XXXXXX";
        dir = ::mkdtemp(t);
        log::set_sinks({});
        db = std::move(*database::Database::New(dir / "korvane.db"));
        root = (dir / "base" / "srv1" / "serverfiles").string();
        fs::create_directories(root);
        file = root + "/big.bin";
        std::string block(1 << 20, '\0');
        std::mt19937 gen(7);
        for (auto& c : block) c = static_cast<char>(gen());
        std::ofstream o(file, std::ios::binary);
        for (size_t i = 0; i < mb; ++i) o.write(block.data(), static_cast<std::streamsize>(block.size()));
        bytes = mb << 20;
        auto h = security::BcryptHash(kPassword, hash_cost);
        (void)sftp::UpsertZugang(db->GetDB(), {"bench", *h, "g", "srv1"});
        config::Config cfg;
        cfg.SFTP.Enabled = true;
        cfg.SFTP.Address = "127.0.0.1:0";
        cfg.SFTP.HostKeyPath = (dir / "hostkey").string();
        std::string base = (dir / "base").string();
        auto s = sftp::StarteServer(cfg, &db->GetDB(), [base](const std::string& id) -> Result<std::string> {
            return base + "/" + id + "/serverfiles";
        }, overrides);
        srv = std::move(*s);
    }
    ~Fixture() {
        if (srv) (void)srv->Stop();
        srv.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<std::string> sftp_client_argv(int port, const fs::path& batch) {
    return {"sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", kCipher,
            "-P", std::to_string(port), "-b", batch.string()};
}

// Seconds of the download and the CPU the client used.
std::pair<double, double> download(std::vector<std::string> argv, const std::vector<std::string>& env) {
    ProcessOptions po;
    po.env_extra = env;
    po.timeout = 30min;
    double c0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = clk::now();
    auto r = run_process(Context::background(), argv, po);
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    if (!r || !r->success()) std::fprintf(stderr, "download failed: %s\n", r ? r->output.c_str() : r.error().what());
    return {secs, cpu_seconds(RUSAGE_CHILDREN) - c0};
}

// OpenSSH's sftp client logging in to sshd as root with its key.
std::vector<std::string> sftp_client(const OpenSshd& sshd, const fs::path& batch) {
    auto argv = sftp_client_argv(sshd.port, batch);
    argv.insert(argv.end() - 2, {"-i", sshd.client_key().string()});
    argv.push_back("root@127.0.0.1");
    return argv;
}

void BM_Download(benchmark::State& state) {
    const size_t mb = static_cast<size_t>(env_long("KORVANE_BENCH_SFTP_MB", 1024));
    Fixture fx(mb, 10);
    fs::path batch = fx.dir / "batch.txt", batch_openssh = fx.dir / "batch-openssh.txt";
    std::ofstream(batch) << "get big.bin /dev/null\n";
    std::ofstream(batch_openssh) << "get " << fx.file << " /dev/null\n";

    OpenSshd sshd(fx.dir);
    for (auto _ : state) {
        // The daemon's service, in this process.
        double self0 = cpu_seconds(RUSAGE_SELF);
        auto ours_argv = sftp_client_argv(fx.srv->Port(), batch);
        ours_argv.insert(ours_argv.begin(), {"sshpass", "-e"});
        ours_argv.insert(ours_argv.end() - 2, "-oPubkeyAuthentication=no");
        ours_argv.push_back("bench@127.0.0.1");
        auto [ours_s, ours_client_cpu] = download(ours_argv, {std::string("SSHPASS=") + kPassword});
        double ours_cpu = cpu_seconds(RUSAGE_SELF) - self0;

        // OpenSSH: its server's CPU arrives with the reaped sshd.
        sshd.start();
        auto [theirs_s, theirs_client_cpu] = download(sftp_client(sshd, batch_openssh), {});
        double theirs_cpu = sshd.stop();

        double mbs = static_cast<double>(fx.bytes) / (1 << 20);
        state.counters["ours_MBps"] = mbs / ours_s;
        state.counters["openssh_MBps"] = mbs / theirs_s;
        state.counters["throughput_ratio"] = theirs_s / ours_s;
        state.counters["ours_cpu_ms_per_MB"] = 1000 * ours_cpu / mbs;
        state.counters["openssh_cpu_ms_per_MB"] = 1000 * theirs_cpu / mbs;
        state.counters["cpu_ratio"] = ours_cpu / theirs_cpu;
        state.counters["client_cpu_ms_per_MB_ours"] = 1000 * ours_client_cpu / mbs;
        state.counters["client_cpu_ms_per_MB_openssh"] = 1000 * theirs_client_cpu / mbs;
    }
}
BENCHMARK(BM_Download)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Writes `files` files below dir/tree in folders of 40, three levels deep;
// sizes cycle from 100 bytes to 64 KiB, every fourth just past 32 KiB (one
// read of the client and a few bytes). Returns the bytes written.
size_t make_tree(const fs::path& dir, long files) {
    static const size_t sizes[] = {100, 1500, 4096, 32800, 9000, 20000, 700, 33000, 65536, 12000, 300, 40000};
    std::string block(65536, '\0');
    std::mt19937 gen(11);
    for (auto& c : block) c = static_cast<char>(gen());
    size_t bytes = 0;
    for (long i = 0; i < files; ++i) {
        fs::path folder = dir / "tree" / fmt::format("a{}", i / 1600) / fmt::format("b{}", i / 40 % 40);
        if (i % 40 == 0) fs::create_directories(folder);
        const size_t n = sizes[static_cast<size_t>(i) % std::size(sizes)];
        std::ofstream(folder / fmt::format("f{}.dat", i), std::ios::binary).write(block.data(), static_cast<std::streamsize>(n));
        bytes += n;
    }
    return bytes;
}

// Seconds of one client run; a failed run is reported and counts as 0.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ProcessOptions po;
    po.env_extra = env;
    po.timeout = 30min;
    auto t0 = clk::now();
    auto r = run_process(Context::background(), argv, po);
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    if (!r || !r->success()) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->output.c_str() : r.error().what());
        return 0;
    }
    return secs;
}

size_t count_files(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

// rclone's "copy" with its defaults, from the daemon and from an sshd that
// serves SFTP only, into a fresh folder each; the refused logins of the
// daemon's run are counted from its audit rows.
template <class Fresh, class Check>
void rclone_copy(benchmark::State& state, Fixture& fx, long files, const fs::path& out, Fresh fresh, Check check) {
    OpenSshd only(fx.dir, {.subsystem = "internal-sftp", .sftp_only = true, .name = "sshd-sftp-only"});
    auto obscured = run_process(Context::background(), {"rclone", "obscure", kPassword});
    std::string pass = obscured && obscured->success() ? obscured->output : "";
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    const fs::path conf = fx.dir / "rclone.conf";
    std::ofstream(conf) << "[ours]\ntype = sftp\nhost = 127.0.0.1\nport = " << fx.srv->Port()
                        << "\nuser = bench\npass = " << pass << "\n\n[openssh]\ntype = sftp\nhost = 127.0.0.1\nport = "
                        << only.port << "\nuser = root\nkey_file = " << only.client_key().string() << "\n";
    const std::vector<std::string> env = {"HOME=" + fx.dir.string()};
    auto refused = [&] {
        auto c = fx.db->GetDB().acquire();
        SQLite::Statement q(c->db(), "SELECT coalesce(sum(attempts), 0) FROM audit_log WHERE result = 'failure'");
        q.executeStep();
        return q.getColumn(0).getInt64();
    };
    fresh();
    const int64_t refused0 = refused();
    double ours = timed({"rclone", "--config", conf.string(), "copy", "ours:tree", (out / "tree").string()}, env);
    const int64_t refused_logins = refused() - refused0;
    check("rclone from the daemon");
    only.start();
    fresh();
    double theirs = timed(
        {"rclone", "--config", conf.string(), "copy", "openssh:" + fx.root + "/tree", (out / "tree").string()}, env);
    check("rclone from OpenSSH");
    only.stop();
    state.counters["rclone_ours_s"] = ours;
    state.counters["rclone_openssh_s"] = theirs;
    state.counters["rclone_time_ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["rclone_refused_logins"] = static_cast<double>(refused_logins);
    (void)files;
}

void BM_TreeFetch(benchmark::State& state) {
    const long files = env_long("KORVANE_BENCH_SFTP_FILES", 3000);
    Fixture fx(0, 10);
    make_tree(fx.root, files);
    OpenSshd sshd(fx.dir, {.subsystem = "internal-sftp"});
    const std::string pw_env = std::string("SSHPASS=") + kPassword;
    const bool lftp = find_executable("lftp").has_value();
    double load1 = 0;
    if (std::ifstream la("/proc/loadavg"); la) la >> load1;
    for (auto _ : state) {
        fs::path out = fx.dir / "out";
        auto fresh = [&] {
            fs::remove_all(out);
            fs::create_directories(out);
        };
        auto check = [&](const char* who) {
            size_t got = count_files(out);
            if (got != static_cast<size_t>(files)) std::fprintf(stderr, "%s: %zu of %ld files\n", who, got, files);
        };
        // OpenSSH's sftp client, one request at a time per file.
        fs::path batch = fx.dir / "tree-batch.txt", batch_openssh = fx.dir / "tree-batch-openssh.txt";
        std::ofstream(batch) << "get -r tree " << out.string() << "/\n";
        std::ofstream(batch_openssh) << "get -r " << fx.root << "/tree " << out.string() << "/\n";
        fresh();
        auto ours_argv = sftp_client_argv(fx.srv->Port(), batch);
        ours_argv.insert(ours_argv.begin(), {"sshpass", "-e"});
        ours_argv.insert(ours_argv.end() - 2, "-oPubkeyAuthentication=no");
        ours_argv.push_back("bench@127.0.0.1");
        double ours = timed(ours_argv, {pw_env});
        check("sftp from the daemon");
        sshd.start();
        fresh();
        double theirs = timed(sftp_client(sshd, batch_openssh), {});
        check("sftp from OpenSSH");
        state.counters["files"] = static_cast<double>(files);
        state.counters["sftp_ours_s"] = ours;
        state.counters["sftp_openssh_s"] = theirs;
        state.counters["sftp_ours_ms_per_file"] = 1000 * ours / static_cast<double>(files);
        state.counters["sftp_openssh_ms_per_file"] = 1000 * theirs / static_cast<double>(files);
        state.counters["sftp_time_ratio"] = theirs > 0 ? ours / theirs : 0;
        if (lftp) {
            // lftp's mirror keeps many requests in flight on one connection.
            auto mirror = [&](int port, const std::string& login, const std::string& ssh_opts, const std::string& from) {
                fresh();
                return timed({"lftp", "-c",
                              fmt::format("set sftp:connect-program \"ssh -a -x {}\"; set net:max-retries 1; "
                                          "open -u {} -p {} sftp://127.0.0.1; mirror {} {}/tree",
                                          ssh_opts, login, port, from, out.string())},
                             {});
            };
            double lo = mirror(fx.srv->Port(), std::string("bench,") + kPassword,
                               "-oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oPubkeyAuthentication=no",
                               "tree");
            check("lftp from the daemon");
            double lt = mirror(sshd.port, "root,unused", sshd.ssh_options(), fx.root + "/tree");
            check("lftp from OpenSSH");
            state.counters["lftp_ours_s"] = lo;
            state.counters["lftp_openssh_s"] = lt;
            state.counters["lftp_time_ratio"] = lt > 0 ? lo / lt : 0;
        }
        sshd.stop();
        if (find_executable("rclone")) rclone_copy(state, fx, files, out, fresh, check);
    }
    state.counters["load1_at_start"] = load1;
    if (std::ifstream la("/proc/loadavg"); la) la >> load1;
    state.counters["load1_at_end"] = load1;
}
BENCHMARK(BM_TreeFetch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Time of one password login, in seconds; ok tells whether it got in. From
// the loopback address `source`.
double login(int port, const std::string& user, const std::string& pw, int attempts, bool* ok,
             const char* source = "127.0.0.1") {
    auto t0 = clk::now();
    ssh_session s = ssh_new();
    int verbosity = SSH_LOG_NOLOG;
    long timeout = 10;
    unsigned int uport = static_cast<unsigned int>(port);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s, SSH_OPTIONS_BINDADDR, source);
    bool good = false;
    if (ssh_connect(s) == SSH_OK) {
        for (int i = 0; i < attempts && !good; ++i) good = ssh_userauth_password(s, nullptr, pw.c_str()) == SSH_AUTH_SUCCESS;
        ssh_disconnect(s);
    }
    ssh_free(s);
    if (ok) *ok = good;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

void BM_FailedLogins(benchmark::State& state) {
    const long fails = env_long("KORVANE_BENCH_SFTP_FAILS", 10000);
    sftp::ServerConfig quick;
    quick.FailedLoginDelay = quick.MaxFailedLoginDelay = 1ms;
    Fixture fx(1, 4, &quick);  // a cheap hash and no pacing: the figure is memory, not bcrypt
    const int port = fx.srv->Port();
    bool ok = false;
    for (int i = 0; i < 3; ++i) login(port, "bench", kPassword, 1, &ok);  // warm up
    double before = 0;
    for (int i = 0; i < 5; ++i) before += login(port, "bench", kPassword, 1, &ok) / 5;
    long rss0 = rss_kb();
    for (auto _ : state) {
        for (long n = 0; n < fails; n += 3) {
            // Alternate an unknown user and a wrong password of the real one.
            login(port, (n / 3) % 2 ? "nobody" : "bench", "wrong", 3, nullptr);
        }
    }
    long rss1 = rss_kb();
    double after = 0;
    for (int i = 0; i < 5; ++i) after += login(port, "bench", kPassword, 1, &ok) / 5;
    state.counters["rss_growth_MB"] = static_cast<double>(rss1 - rss0) / 1024;
    state.counters["good_login_before_ms"] = before * 1000;
    state.counters["good_login_after_ms"] = after * 1000;
    state.counters["good_login_ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_FailedLogins)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A good login (the daemon's cost 10) while 100 silent connections are open,
// from `addresses` addresses. Logins that are refused are retried until one
// gets in; the figure is the time until then.
void BM_LoginBesideSilentConnections(benchmark::State& state) {
    const int addresses = static_cast<int>(state.range(0));
    Fixture fx(1, 10);
    const int port = fx.srv->Port();
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(ktest::dial_from(port, ("127.0.1." + std::to_string(1 + i % addresses)).c_str()));
    std::this_thread::sleep_for(500ms);  // the service has taken them in (or closed them)
    double total = 0, worst = 0;
    int n = 0, tries = 0;
    bool ok = false;
    for (auto _ : state) {
        auto t0 = clk::now();
        do {
            login(port, "bench", kPassword, 1, &ok, "127.0.0.2");
            ++tries;
        } while (!ok && clk::now() - t0 < 120s);
        double secs = std::chrono::duration<double>(clk::now() - t0).count();
        total += secs;
        worst = std::max(worst, secs);
        ++n;
    }
    state.counters["login_s_mean"] = total / n;
    state.counters["login_s_worst"] = worst;
    state.counters["login_tries"] = static_cast<double>(tries) / n;
    state.counters["active_connections"] = fx.srv->ActiveConnections();
    for (int fd : silent) ::close(fd);
}
BENCHMARK(BM_LoginBesideSilentConnections)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The service's CPU while 24 processes guess the password of one account, as
// fast as the service lets them, from one address or from 24. The clients are
// forked before the service starts, so their CPU is their own.
void BM_GuessingClients(benchmark::State& state) {
    const int addresses = static_cast<int>(state.range(0));
    const auto seconds = std::chrono::seconds(env_long("KORVANE_BENCH_SFTP_GUESS_S", 15));
    for (auto _ : state) {
        int go[2];
        if (::pipe(go) != 0) return;
        std::vector<pid_t> kids;
        for (int i = 0; i < 24; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                int port = 0;
                if (::read(go[0], &port, sizeof port) != sizeof port) ::_exit(1);
                const std::string source = "127.0.2." + std::to_string(1 + i % addresses);
                const auto end = clk::now() + seconds;
                int n = 0;
                while (clk::now() < end) login(port, "bench", "guess-" + std::to_string(n++), 3, nullptr, source.c_str());
                ::_exit(0);
            }
            kids.push_back(pid);
        }
        ::close(go[0]);
        {
            Fixture fx(1, 10);
            int port = fx.srv->Port();
            double c0 = cpu_seconds(RUSAGE_SELF);
            auto t0 = clk::now();
            for (size_t i = 0; i < kids.size(); ++i) (void)!::write(go[1], &port, sizeof port);
            for (pid_t k : kids) ::waitpid(k, nullptr, 0);
            double wall = std::chrono::duration<double>(clk::now() - t0).count();
            double cpu = cpu_seconds(RUSAGE_SELF) - c0;
            auto c = fx.db->GetDB().acquire();
            SQLite::Statement q(c->db(), "SELECT coalesce(sum(attempts), 0) FROM audit_log");
            q.executeStep();
            state.counters["service_cores"] = cpu / wall;
            state.counters["checks_per_s"] = q.getColumn(0).getDouble() / wall;
        }
        ::close(go[1]);
    }
}
BENCHMARK(BM_GuessingClients)->Arg(1)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One failed login for a real account and for an unknown name, each from a
// fresh address so that no pacing applies: the same time.
void BM_FailedLoginTime(benchmark::State& state) {
    Fixture fx(1, static_cast<int>(state.range(0)));
    const int port = fx.srv->Port();
    int next = 1;
    double known = 0, unknown = 0;
    const int rounds = 10;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            std::string a = "127.0.3." + std::to_string(next++), b = "127.0.3." + std::to_string(next++);
            known += login(port, "bench", "wrong", 1, nullptr, a.c_str()) / rounds;
            unknown += login(port, "nobody", "wrong", 1, nullptr, b.c_str()) / rounds;
        }
    }
    state.counters["failed_existing_ms"] = known * 1000;
    state.counters["failed_unknown_ms"] = unknown * 1000;
}
BENCHMARK(BM_FailedLoginTime)->Arg(10)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloodBesideAGoodLogin(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(env_long("KORVANE_BENCH_SFTP_FLOOD_S", 30));
    // As the daemon does at its start: every silent connection gets a slot.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    for (auto _ : state) {
        int go[2];
        if (::pipe(go) != 0) return;
        // The guessers are forked before the service starts, so their CPU is their own.
        std::vector<pid_t> kids;
        for (int i = 0; i < 30; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                int port = 0;
                if (::read(go[0], &port, sizeof port) != sizeof port) ::_exit(1);
                const std::string source = "127.0.6." + std::to_string(1 + i);
                const auto end = clk::now() + seconds;
                int n = 0;
                while (clk::now() < end)
                    login(port, "stranger-" + std::to_string(n++), "guess", 3, nullptr, source.c_str());
                ::_exit(0);
            }
            kids.push_back(pid);
        }
        ::close(go[0]);
        {
            Fixture fx(1, 10);
            auto rich = security::BcryptHash("whatever", 14);
            (void)sftp::UpsertZugang(fx.db->GetDB(), {"rich", *rich, "g", "srv1"});
            const int port = fx.srv->Port();
            bool ok = false;
            login(port, "bench", kPassword, 1, &ok, "127.0.0.2");  // the check threads stand
            const long threads0 = ktest::proc_status_kb(0, "Threads");
            std::vector<int> silent;
            for (int i = 0; i < 300; ++i)
                silent.push_back(ktest::dial_from(port, ("127.0.4." + std::to_string(1 + i % 30)).c_str()));
            for (auto until = clk::now() + 30s; fx.srv->ActiveConnections() < 300 && clk::now() < until;)
                std::this_thread::sleep_for(20ms);
            const double per_conn = static_cast<double>(ktest::proc_status_kb(0, "Threads") - threads0) /
                                    std::max(1, fx.srv->ActiveConnections());
            const double c0 = cpu_seconds(RUSAGE_SELF);
            const auto t0 = clk::now();
            for (size_t i = 0; i < kids.size(); ++i) (void)!::write(go[1], &port, sizeof port);
            std::vector<double> good;
            int in = 0, next = 1;
            while (clk::now() - t0 < seconds) {
                const auto round = clk::now();
                const std::string source = "127.0.5." + std::to_string(next++);
                good.push_back(login(port, "bench", kPassword, 1, &ok, source.c_str()));
                in += ok ? 1 : 0;
                std::this_thread::sleep_until(round + 1s);
            }
            for (pid_t k : kids) ::waitpid(k, nullptr, 0);
            const double wall = std::chrono::duration<double>(clk::now() - t0).count();
            const double cpu = cpu_seconds(RUSAGE_SELF) - c0;
            for (int fd : silent) ::close(fd);
            auto c = fx.db->GetDB().acquire();
            SQLite::Statement q(c->db(), "SELECT coalesce(sum(attempts), 0) FROM audit_log WHERE result = 'failure'");
            q.executeStep();
            std::sort(good.begin(), good.end());
            state.counters["good_login_s_median"] = good.empty() ? 0 : good[good.size() / 2];
            state.counters["good_login_s_worst"] = good.empty() ? 0 : good.back();
            state.counters["good_logins_in"] = good.empty() ? 0 : static_cast<double>(in) / static_cast<double>(good.size());
            state.counters["service_cores"] = cpu / wall;
            state.counters["check_threads"] = sftp::CheckWorkers();
            state.counters["failed_checks_per_s"] = q.getColumn(0).getDouble() / wall;
            state.counters["threads_per_connection"] = per_conn;
        }
        ::close(go[1]);
    }
}
BENCHMARK(BM_FloodBesideAGoodLogin)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
