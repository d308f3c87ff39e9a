// Links, paths and file-system figures of the SFTP service as real clients
// see them: asyncssh's recursive get, paramiko, OpenSSH's sftp, rclone and
// sshfs, on a loopback port.
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "sftp/accounts.hpp"
#include "sftp/server.hpp"
#include "support/sftp_probe.hpp"
#include "support/support.hpp"

namespace korvane::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "links and paths";

bool have(const char* program) { return find_executable(program).has_value() || fs::exists(program); }

class SftpLinksClients : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"sftp", "sshpass", ktest::kPython})
            if (!have(p)) GTEST_SKIP() << "SKIPPED LOUDLY: " << p << " is missing (scripts/deps.sh installs it)";
        auto d = database::Database::New(tmp / "korvane.db");
        ASSERT_TRUE(d) << d.error().text();
        db = std::move(*d);
        const std::string base = (tmp / "base").string();
        root = base + "/srv1/serverfiles";
        fs::create_directories(root + "/plugins");
        fs::create_directories(root + "/world/region");
        fs::create_directories(tmp / "outside");
        std::ofstream(tmp / "outside" / "secret.txt") << "outside";
        std::ofstream(root + "/server.jar") << "jar";
        for (int i = 0; i < 50; ++i) std::ofstream(root + "/world/region/r" + std::to_string(i) + ".mca") << "r" << i;
        std::ofstream(root + "/plugins/a.jar") << "a";
        // What a game writes inside its container: an absolute link that
        // makes sense there, and one with ".." in it.
        fs::create_symlink("/home/container/server.jar", root + "/plugins/current.jar");
        fs::create_symlink("world/region", root + "/regions");
        fs::create_symlink(tmp / "outside", root + "/out");
        auto h = security::BcryptHash(kPassword, 4);
        ASSERT_TRUE(h);
        ASSERT_TRUE(UpsertZugang(db->GetDB(), {"alice", *h, "g1", "srv1"}));

        config::Config cfg;
        cfg.SFTP.Enabled = true;
        cfg.SFTP.Address = "127.0.0.1:0";
        cfg.SFTP.HostKeyPath = (tmp / "keys" / "ssh_host_ed25519_key").string();
        ServerConfig o;
        o.Timeout = 120s;
        o.MaxConnections = 100;
        auto s = StarteServer(
            cfg, &db->GetDB(),
            [base](const std::string& id) -> Result<std::string> { return base + "/" + id + "/serverfiles"; }, &o);
        ASSERT_TRUE(s && *s) << (s ? "off" : s.error().text());
        srv = std::move(*s);
        port = srv->Port();
    }
    void TearDown() override {
        if (srv) (void)srv->Stop();
    }

    std::pair<int, std::string> run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        ProcessOptions po;
        po.timeout = 120s;  // far above a busy host's time; a hang is the fault
        po.env_extra = std::move(env);
        auto r = run_process(Context::background(), argv, po);
        return r ? std::pair(r->exit_code, r->output) : std::pair(-1, r.error().text());
    }
    std::pair<int, std::string> openssh(const std::string& batch) {
        std::ofstream(tmp / "batch.txt") << batch;
        return run({"sshpass", "-e", "sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                    "-oPubkeyAuthentication=no", "-oPreferredAuthentications=password", "-P", std::to_string(port),
                    "-b", (tmp / "batch.txt").string(), "alice@127.0.0.1"},
                   {"SSHPASS=" + std::string(kPassword)});
    }
    // The size of the server folder's file system in bytes.
    uint64_t total_bytes() {
        struct statvfs v{};
        EXPECT_EQ(::statvfs(root.c_str(), &v), 0);
        return static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    }

    ktest::TempDir tmp;
    std::unique_ptr<database::Database> db;
    std::string root;
    std::unique_ptr<Server> srv;
    int port = 0;
};

// asyncssh copies links as links: every file arrives, and each link is made
// again with its own text, the absolute one too. Following the link that
// leads outside stays refused.
TEST_F(SftpLinksClients, ARecursiveGetCopiesEveryFileAndEveryLink) {
    if (::system("/usr/bin/python3 -c 'import asyncssh' 2>/dev/null") != 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: python3-asyncssh is missing (scripts/deps.sh installs it)";
    fs::remove(root + "/out");  // asyncssh would copy it as a link too; judged with paramiko below
    const fs::path got = tmp / "got";
    auto [rc, out] = run({ktest::kPython, (fs::path(__FILE__).parent_path() / "asyncssh_get.py").string(), "127.0.0.1",
                          std::to_string(port), "alice", kPassword, "/", got.string()});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
    size_t files = 0, links = 0;
    for (auto& e : fs::recursive_directory_iterator(got)) {
        files += e.is_regular_file() && !e.is_symlink();
        links += e.is_symlink();
    }
    EXPECT_EQ(files, 52u);
    EXPECT_EQ(links, 2u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(got / "plugins" / "current.jar", ec).string(), "/home/container/server.jar");
    EXPECT_EQ(fs::read_symlink(got / "regions", ec).string(), "world/region");
    EXPECT_EQ(read_file(got / "world" / "region" / "r7.mca").value_or(""), "r7");

    json r = ktest::sftp_probe(port, "alice", kPassword, "readlinks:plugins/current.jar,regions");
    EXPECT_EQ(r["plugins/current.jar"]["value"], "/home/container/server.jar") << r.dump();
    EXPECT_EQ(r["regions"]["value"], "world/region") << r.dump();
}

// Paths as paramiko sends them, walked as the kernel walks them: one row per
// path, judged by what the client reads or the error it is given.
TEST_F(SftpLinksClients, PathsAreWalkedLikeTheKernel) {
    fs::create_directories(root + "/world/region/deep");
    fs::create_symlink("world/region/deep", root + "/d");
    std::ofstream(root + "/world/region/level.dat") << "level";
    struct Case {
        const char* path;
        const char* read;  // the content, or nullptr: refused
        int err;
        const char* text;  // part of the error the client shows
    } cases[] = {
        {"d/../level.dat", "level", 0, nullptr},  // ".." from where the link leads
        {"level.dat", nullptr, ENOENT, "no such file"},
        {"server.jar/", nullptr, ENOENT, "not a directory"},
        {"server.jar", "jar", 0, nullptr},
        {"/../../server.jar", "jar", 0, nullptr},
        {"out/secret.txt", nullptr, EACCES, "link leads outside the server folder"},
        {"plugins/current.jar", nullptr, EACCES, "link leads outside the server folder"},
    };
    std::string names;
    for (const auto& c : cases) names += (names.empty() ? "" : ",") + std::string(c.path);
    json r = ktest::sftp_probe(port, "alice", kPassword, "reads:" + names);
    ASSERT_TRUE(r.is_object()) << r.dump();
    for (const auto& c : cases) {
        const json& got = r[c.path];
        if (c.read) {
            EXPECT_EQ(got["value"], c.read) << c.path << ": " << got.dump();
            continue;
        }
        ASSERT_FALSE(got["ok"].get<bool>()) << c.path << ": " << got.dump();
        EXPECT_EQ(got["errno"], c.err) << c.path << ": " << got.dump();
        EXPECT_NE(got["text"].get<std::string>().find(c.text), std::string::npos) << c.path << ": " << got.dump();
    }
    // OpenSSH's sftp: "cd" through a link and up again lands where the link leads.
    auto [rc, out] = openssh("cd d/..\npwd\nget level.dat " + (tmp / "level.dat").string() + "\n");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Remote working directory: /world/region"), std::string::npos) << out;
    EXPECT_EQ(read_file(tmp / "level.dat").value_or(""), "level");
}

// "df" in OpenSSH's sftp, rclone's "about" and sshfs show the size of the
// server folder's file system, not a made-up one.
TEST_F(SftpLinksClients, DfShowsTheServerFoldersFileSystem) {
    const uint64_t total = total_bytes();
    auto [rc, out] = openssh("df\n");
    ASSERT_EQ(rc, 0) << out;
    // Size, Used, Avail, (root), %Capacity, in KiB.
    std::istringstream lines(out);
    uint64_t size_k = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        uint64_t first = 0;
        if (words >> first) size_k = first;
    }
    EXPECT_EQ(size_k, total / 1024) << out;

    if (have("rclone")) {
        auto obscured = run({"rclone", "obscure", kPassword});
        std::string pass = obscured.second.substr(0, obscured.second.find_first_of("\r\n"));
        std::ofstream(tmp / "rclone.conf") << "[k]\ntype = sftp\nhost = 127.0.0.1\nport = " << port
                                           << "\nuser = alice\npass = " << pass << "\n";
        auto [arc, about] = run({"rclone", "--config", (tmp / "rclone.conf").string(), "about", "k:", "--json"},
                                {"HOME=" + tmp.path().string()});
        ASSERT_EQ(arc, 0) << about;
        json a = json::parse(about, nullptr, false);
        ASSERT_TRUE(a.is_object()) << about;
        EXPECT_EQ(a.value("total", uint64_t{0}), total) << about;
    } else {
        ADD_FAILURE() << "rclone is missing (scripts/deps.sh installs it)";
    }

    if (!have("sshfs") || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: sshfs or a usable /dev/fuse is missing here, its df is not checked";
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    auto sshfs = std::async(std::launch::async, [&] {
        return run({"sshpass", "-e", "sshfs", "-f", "-p", std::to_string(port), "-o",
                    "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,PubkeyAuthentication=no,"
                    "PreferredAuthentications=password",
                    "alice@127.0.0.1:/", mnt.string()},
                   {"SSHPASS=" + std::string(kPassword)});
    });
    auto mounted = [&] { return ktest::is_mounted(mnt); };
    if (!ktest::eventually(mounted, 60s)) {
        auto r = sshfs.get();
        GTEST_SKIP() << "SKIPPED LOUDLY: sshfs could not mount here: " << r.second;
    }
    struct statvfs v{};
    EXPECT_EQ(::statvfs(mnt.c_str(), &v), 0);
    EXPECT_EQ(static_cast<uint64_t>(v.f_blocks) * v.f_frsize, total);
    (void)run({"fusermount3", "-u", mnt.string()});
    (void)sshfs.get();
}

}  // namespace
}  // namespace korvane::sftp
