// SFTP channels of one connection side by side.
//
// One SSH connection with two SFTP channels, driven by a libssh client in
// this process: channel A streams a large file (KORVANE_BENCH_SFTP_CH_MB,
// default 256 MB, read again from the start while the run lasts) with 64
// reads of 32 KiB in flight, as OpenSSH's sftp does; channel B sends one
// small STAT at a time and times its answer. Measured once with B alone and
// once beside A's stream, against the daemon's service (in this process) and
// against OpenSSH's internal-sftp behind an sshd started on a loopback port
// with its own host key and configuration, in the same run.
// Reported: B's median and 90th-percentile answer time in ms for each
// (target: beside the stream no slower than OpenSSH's), how much of A's
// stream arrived while B waited (the replies queued ahead of B's; the
// figure that the client's speed does not change), A's throughput, and the
// host's load average.
//
// The same once more with OpenSSH's own client (a control master holding the
// connection, a download on one channel and a batch of "ls -l" on another):
// per-command time of the batch alone and beside the download, ours against
// sshd's, and their ratio (target <= 1).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "sftp/accounts.hpp"
#include "sftp/server.hpp"

#include "openssh_server.hpp"
#include "sftp/sftp_wire.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using namespace korvane;

namespace {

constexpr const char* kPassword = "bench-channels";
constexpr int kSamples = 200;
constexpr int kInFlight = 64;
constexpr uint32_t kReadSize = 32 * 1024;

long env_long(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : def;
}

using namespace ktest::sftp_wire;

// One SFTP channel: requests out, whole reply packets in.
struct Chan {
    ssh_channel ch = nullptr;
    std::string in;
    bool send(uint8_t type, const std::string& body) {
        const std::string p = packet(type, body);
        return ssh_channel_write(ch, p.data(), static_cast<uint32_t>(p.size())) == static_cast<int>(p.size());
    }
    // Takes what has arrived; false when the channel ended.
    bool pull() {
        char buf[64 * 1024];
        for (;;) {
            int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
            if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(ch))) return false;
            if (n <= 0) return true;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // The next whole packet (type, body), if one is here.
    std::optional<std::pair<uint8_t, std::string>> next() {
        if (in.size() < 4 || in.size() - 4 < get32(in, 0)) return std::nullopt;
        const uint32_t n = get32(in, 0);
        std::pair<uint8_t, std::string> p{static_cast<uint8_t>(in[4]), in.substr(5, n - 1)};
        in.erase(0, 4 + n);
        return p;
    }
    // Waits (bounded) for the next packet.
    std::optional<std::pair<uint8_t, std::string>> wait(ssh_session s) {
        auto until = clk::now() + 30s;
        while (clk::now() < until) {
            if (auto p = next()) return p;
            if (!pull()) return std::nullopt;
            (void)ssh_channel_poll_timeout(ch, 10, 0);
            (void)s;
        }
        return std::nullopt;
    }
};

struct Client {
    ssh_session s = nullptr;
    ~Client() {
        if (s) {
            ssh_disconnect(s);
            ssh_free(s);
        }
    }
    bool connect(int port, const std::string& user, const std::string& password, const std::string& key_file) {
        s = ssh_new();
        unsigned int uport = static_cast<unsigned int>(port);
        int verbosity = SSH_LOG_NOLOG;
        long timeout = 30;
        int no = 0;
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
        ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
        ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, "aes128-gcm@openssh.com");
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, "aes128-gcm@openssh.com");
        if (ssh_connect(s) != SSH_OK) return false;
        if (!key_file.empty()) {
            ssh_key k = nullptr;
            if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) return false;
            int rc = ssh_userauth_publickey(s, nullptr, k);
            ssh_key_free(k);
            return rc == SSH_AUTH_SUCCESS;
        }
        return ssh_userauth_password(s, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
    }
    std::optional<Chan> sftp() {
        Chan c;
        c.ch = ssh_channel_new(s);
        if (!c.ch || ssh_channel_open_session(c.ch) != SSH_OK || ssh_channel_request_subsystem(c.ch, "sftp") != SSH_OK)
            return std::nullopt;
        std::string v;
        u32(v, 3);
        if (!c.send(1, v)) return std::nullopt;
        auto r = c.wait(s);
        if (!r || r->first != 2) return std::nullopt;
        return c;
    }
};

struct Figures {
    double median_ms = 0, p90_ms = 0, stream_mb_s = 0;
    double ahead_kb = 0;  // median of the stream's bytes that arrived while B waited
    bool ok = false;
};

// B's answer times, alone or beside A's stream of `file`.
Figures measure(int port, const std::string& user, const std::string& key, const std::string& file, uint64_t size,
                const std::string& small, bool stream) {
    Figures f;
    Client c;
    if (!c.connect(port, user, kPassword, key)) return f;
    auto a = c.sftp(), b = c.sftp();
    if (!a || !b) return f;
    std::string handle;
    if (stream) {
        std::string body;
        u32(body, 1);
        str(body, file);
        u32(body, 1);  // read
        u32(body, 0);
        a->send(3, body);
        auto h = a->wait(c.s);
        if (!h || h->first != 102) return f;
        handle = h->second.substr(8, get32(h->second, 4));
    }
    uint64_t offset = 0, received = 0;
    uint32_t next_id = 10;
    int in_flight = 0;
    auto read_more = [&] {
        while (stream && in_flight < kInFlight) {
            if (offset >= size) offset = 0;
            std::string body;
            u32(body, ++next_id);
            str(body, handle);
            u64(body, offset);
            u32(body, kReadSize);
            a->send(5, body);
            offset += kReadSize;
            ++in_flight;
        }
    };
    std::vector<double> times, ahead;
    uint64_t received_at_ask = 0;
    const auto started = clk::now();
    std::optional<clk::time_point> asked;
    uint32_t b_id = 0;
    auto next_ask = clk::now() + (stream ? 500ms : 0ms);  // the stream gets going first
    while (static_cast<int>(times.size()) < kSamples && clk::now() - started < 120s) {
        read_more();
        if (!asked && clk::now() >= next_ask) {
            std::string body;
            u32(body, b_id = 1000000 + static_cast<uint32_t>(times.size()));
            str(body, small);
            b->send(17, body);
            asked = clk::now();
            received_at_ask = received;
        }
        // Takes in whatever arrived for either channel (libssh reads the
        // connection for all of them), waiting a little when nothing did.
        if (a->in.size() < 4 && b->in.size() < 4 && ssh_channel_poll(b->ch, 0) <= 0)
            (void)ssh_channel_poll_timeout(a->ch, 1, 0);
        if (!a->pull() || !b->pull()) return f;
        while (auto p = a->next()) {
            if (p->first == 103) received += get32(p->second, 4);
            --in_flight;
        }
        while (auto p = b->next()) {
            if (asked && get32(p->second, 0) == b_id) {
                times.push_back(std::chrono::duration<double, std::milli>(clk::now() - *asked).count());
                ahead.push_back(static_cast<double>(received - received_at_ask) / 1024);
                asked.reset();
                next_ask = clk::now() + 5ms;
            }
        }
    }
    if (static_cast<int>(times.size()) < kSamples) return f;
    std::sort(times.begin(), times.end());
    f.median_ms = times[times.size() / 2];
    f.p90_ms = times[times.size() * 9 / 10];
    std::sort(ahead.begin(), ahead.end());
    f.ahead_kb = ahead[ahead.size() / 2];
    f.stream_mb_s = static_cast<double>(received) / 1e6 / std::chrono::duration<double>(clk::now() - started).count();
    f.ok = true;
    return f;
}


// What both benchmarks stand on: a folder of its own below /run (sshd's
// chroot must be owned by root and writable by no one else, all the way up)
// with a server folder holding the large file (KORVANE_BENCH_SFTP_CH_MB) and
// a small one, the daemon's service in this process with one account, and
// an sshd serving the same folder. ok() is false when the service did not start.
struct Setup {
    fs::path dir, root;
    uint64_t bytes = 0;
    std::unique_ptr<database::Database> db;
    std::unique_ptr<sftp::Server> srv;
    std::optional<kbench::OpenSshd> sshd;

    Setup() {
        const long mb = env_long("KORVANE_BENCH_SFTP_CH_MB", 256);
        bytes = static_cast<uint64_t>(mb) << 20;
        char t[] = "/run/korvane-bench-sftp-ch-XXXXXX";
        dir = ::mkdtemp(t);
        fs::permissions(dir, fs::perms(0755));
        log::set_sinks({});
        root = dir / "base" / "srv1" / "serverfiles";
        fs::create_directories(root);
        fs::permissions(dir / "base", fs::perms(0755));
        {
            std::string block(1 << 20, '\0');
            std::mt19937 gen(7);
            for (auto& c : block) c = static_cast<char>(gen());
            std::ofstream o(root / "big.bin", std::ios::binary);
            for (long i = 0; i < mb; ++i) o.write(block.data(), static_cast<std::streamsize>(block.size()));
            std::ofstream(root / "small.txt") << "small";
        }
        auto store = database::Database::New(dir / "korvane.db");
        if (!store) return;
        db = std::move(*store);
        auto h = security::BcryptHash(kPassword, 4);
        (void)sftp::UpsertZugang(db->GetDB(), {"bench", *h, "g", "srv1"});
        config::Config cfg;
        cfg.SFTP.Enabled = true;
        cfg.SFTP.Address = "127.0.0.1:0";
        cfg.SFTP.HostKeyPath = (dir / "hostkey").string();
        const std::string base = (dir / "base").string();
        auto started = sftp::StarteServer(cfg, &db->GetDB(), [base](const std::string& id) -> Result<std::string> {
            return base + "/" + id + "/serverfiles";
        });
        if (!started || !*started) return;
        srv = std::move(*started);
        sshd.emplace(dir, kbench::OpenSshd::Options{.subsystem = "internal-sftp", .sftp_only = true, .chroot = root});
        sshd->start();
    }
    ~Setup() {
        sshd.reset();
        if (srv) (void)srv->Stop();
        srv.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool ok() const { return srv != nullptr; }
    static void noteLoad(benchmark::State& state) {
        double load[1] = {0};
        if (::getloadavg(load, 1) == 1) state.counters["host_load_1min"] = load[0];
    }
};

void BM_ChannelsSideBySide(benchmark::State& state) {
    Setup b;
    if (!b.ok()) {
        state.SkipWithError("the daemon's SFTP service did not start");
        return;
    }
    const uint64_t bytes = b.bytes;
    const kbench::OpenSshd& sshd = *b.sshd;
    const int port = b.srv->Port();
    const std::string theirs_key = sshd.client_key().string();
    for (auto _ : state) {
        Figures ours_alone = measure(port, "bench", "", "/big.bin", bytes, "/small.txt", false);
        Figures ours = measure(port, "bench", "", "/big.bin", bytes, "/small.txt", true);
        Figures theirs_alone = measure(sshd.port, "root", theirs_key, "/big.bin", bytes, "/small.txt", false);
        Figures theirs = measure(sshd.port, "root", theirs_key, "/big.bin", bytes, "/small.txt", true);
        if (!ours_alone.ok || !ours.ok || !theirs_alone.ok || !theirs.ok) {
            state.SkipWithError("a measurement failed (login, channel or stream)");
            break;
        }
        state.counters["ours_alone_ms_p50"] = ours_alone.median_ms;
        state.counters["ours_beside_stream_ms_p50"] = ours.median_ms;
        state.counters["ours_beside_stream_ms_p90"] = ours.p90_ms;
        state.counters["ours_stream_MB_s"] = ours.stream_mb_s;
        state.counters["ours_stream_KiB_ahead_p50"] = ours.ahead_kb;
        state.counters["openssh_stream_KiB_ahead_p50"] = theirs.ahead_kb;
        state.counters["openssh_alone_ms_p50"] = theirs_alone.median_ms;
        state.counters["openssh_beside_stream_ms_p50"] = theirs.median_ms;
        state.counters["openssh_beside_stream_ms_p90"] = theirs.p90_ms;
        state.counters["openssh_stream_MB_s"] = theirs.stream_mb_s;
        state.counters["ratio_p50_ours_to_openssh"] = ours.median_ms / std::max(theirs.median_ms, 1e-3);
    }
    Setup::noteLoad(state);
}
BENCHMARK(BM_ChannelsSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same with OpenSSH's own client, whose reading keeps up with a fast
// server: one connection (a control master), a download on one channel and
// a batch of kProbes "ls -l" on another, each through the master. Per-command
// time of the batch alone and beside the download.
constexpr int kProbes = 100;

struct OpenSshClient {
    fs::path sock;
    std::vector<std::string> base;  // sftp/ssh options to reach the server
    std::vector<std::string> env;
    Context ctx = Context::background().with_cancel();
    std::vector<std::thread> running;
    ~OpenSshClient() {
        ctx.cancel();
        for (auto& t : running) t.join();
    }
    void background(std::vector<std::string> argv) {
        running.emplace_back([this, argv] {
            ProcessOptions po;
            po.env_extra = env;
            (void)run_process(ctx, argv, po);
        });
    }
    std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail) const {
        head.insert(head.end(), base.begin(), base.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    // Seconds of one sftp batch through the master; negative when it failed.
    double batch(const fs::path& file) const {
        ProcessOptions po;
        po.env_extra = env;
        po.timeout = 10min;
        auto t0 = clk::now();
        auto r = run_process(Context::background(), with({"sftp", "-oControlMaster=no", "-b", file.string()}, {"x@127.0.0.1"}), po);
        if (!r || !r->success()) return -1;
        return std::chrono::duration<double>(clk::now() - t0).count();
    }
};

void BM_ChannelsWithOpenSshClient(benchmark::State& state) {
    Setup b;
    if (!b.ok()) {
        state.SkipWithError("the daemon's SFTP service did not start");
        return;
    }
    const fs::path& dir = b.dir;
    const kbench::OpenSshd& sshd = *b.sshd;
    const int port = b.srv->Port();
    {
        std::ofstream probes(dir / "probes.txt"), stream(dir / "stream.txt");
        for (int i = 0; i < kProbes; ++i) probes << "ls -l /small.txt\n";
        for (int i = 0; i < 1000; ++i) stream << "get /big.bin /dev/null\n";
    }
    const std::vector<std::string> common = {"-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                                             "-oCiphers=aes128-gcm@openssh.com"};
    // Per-command ms of the probes alone and beside a download.
    auto run = [&](OpenSshClient& c, const std::vector<std::string>& master) -> std::pair<double, double> {
        c.background(master);
        for (int i = 0; i < 200 && !fs::exists(c.sock); ++i) std::this_thread::sleep_for(50ms);
        if (!fs::exists(c.sock)) return {-1, -1};
        const double alone = c.batch(dir / "probes.txt");
        c.background(c.with({"sftp", "-oControlMaster=no", "-b", (dir / "stream.txt").string()}, {"x@127.0.0.1"}));
        std::this_thread::sleep_for(1s);  // the download gets going
        const double beside = c.batch(dir / "probes.txt");
        return {alone * 1000 / kProbes, beside * 1000 / kProbes};
    };
    for (auto _ : state) {
        std::pair<double, double> ours, theirs;
        {
            OpenSshClient c;
            c.sock = dir / "ours.sock";
            c.env = {"SSHPASS=" + std::string(kPassword)};
            c.base = common;
            for (std::string o : std::vector<std::string>{"-oControlPath=" + c.sock.string(), "-oPort=" + std::to_string(port),
                                  "-oUser=bench", "-oBatchMode=no", "-oPubkeyAuthentication=no"})
                c.base.push_back(o);
            ours = run(c, c.with({"sshpass", "-e", "ssh", "-M", "-N"}, {"x@127.0.0.1"}));
        }
        {
            OpenSshClient c;
            c.sock = dir / "theirs.sock";
            c.base = common;
            for (std::string o : std::vector<std::string>{"-oControlPath=" + c.sock.string(), "-oPort=" + std::to_string(sshd.port),
                                  "-oUser=root", "-oBatchMode=yes", "-oIdentityFile=" + sshd.client_key().string()})
                c.base.push_back(o);
            // sshd forces internal-sftp on every channel: the master asks for it too.
            theirs = run(c, c.with({"ssh", "-M", "-N"}, {"x@127.0.0.1"}));
        }
        if (ours.first < 0 || ours.second < 0 || theirs.first < 0 || theirs.second < 0) {
            state.SkipWithError("a client run failed (master, batch or download)");
            break;
        }
        state.counters["ours_alone_ms_per_cmd"] = ours.first;
        state.counters["ours_beside_download_ms_per_cmd"] = ours.second;
        state.counters["openssh_alone_ms_per_cmd"] = theirs.first;
        state.counters["openssh_beside_download_ms_per_cmd"] = theirs.second;
        state.counters["ratio_beside_ours_to_openssh"] = ours.second / std::max(theirs.second, 1e-3);
    }
    Setup::noteLoad(state);
}
BENCHMARK(BM_ChannelsWithOpenSshClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
