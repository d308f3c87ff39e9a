// A tenant's FIFO and device node in serverfiles, met by the daemon running
// as root: a read, a write, a listing, a config patch, a backup and an SFTP
// read look at them and never open them. inotify reports every open of the
// two nodes, whoever makes it.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/sftp_probe.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The names among the watched entries that were opened since the last look.
class OpenWatch {
public:
    explicit OpenWatch(const std::vector<fs::path>& paths) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& p : paths) {
            int wd = fd_ >= 0 ? ::inotify_add_watch(fd_, p.c_str(), IN_OPEN) : -1;
            if (wd < 0) ready_ = false;
            else names_[wd] = p.filename().string();
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return fd_ >= 0 && ready_; }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_OPEN) out.push_back(names_[ev->wd]);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return out;
    }

private:
    int fd_;
    bool ready_ = true;
    std::map<int, std::string> names_;
};

using SpecialFilesE2E = ktest::DaemonTest<>;

TEST_F(SpecialFilesE2E, AFifoAndADeviceNodeAreLookedAtButNeverOpened) {
    if (!fs::exists(ktest::kPython)) GTEST_SKIP() << "SKIPPED LOUDLY: python3 missing (scripts/deps.sh)";
    ktest::FilesDaemon d("94");
    const fs::path& root = d.root;
    d.dir.write("volumes/" + d.sid + "/serverfiles/hello.txt", "hello");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0666), 0) << std::strerror(errno);
    // The numbers of /dev/null: opening it would do nothing, but it is seen.
    if (::mknod((root / "nulldev").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: cannot make a device node here: " << std::strerror(errno);
    ASSERT_TRUE(d.start("sftp:\n  enabled: true\n  address: 127.0.0.1:0\n")) << d.daemon->output();
    const int port = d.sftpPort();
    ASSERT_GT(port, 0) << d.daemon->output();

    OpenWatch watch({root / "pipe", root / "nulldev"});
    ASSERT_TRUE(watch.ready()) << std::strerror(errno);
    auto call = [&](const std::string& name, json payload) {
        payload["server_id"] = d.sid;
        return d.call(name, payload);
    };

    for (const std::string name : {"pipe", "nulldev"}) {
        SCOPED_TRACE(name);
        auto r = call("gameserver.files.read", {{"path", name}});
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["error"], "datei ist keine reguläre datei: " + name);
        r = call("gameserver.files.write", {{"path", name}, {"content", "eA=="}});
        EXPECT_EQ(r["error"], "datei schreiben fehlgeschlagen: " + (root / name).string() + " ist keine reguläre Datei");
        EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    }

    auto list = call("gameserver.files.list", {{"path", "/"}});
    ASSERT_EQ(list["success"], true) << list;
    EXPECT_EQ(list["data"]["files"].size(), 3u) << list;

    auto applied = call("gameserver.apply_config",
                        {{"config_files", {{"pipe", {{"parser", "properties"}, {"find", {{"a", "1"}}}}},
                                           {"nulldev", {{"parser", "ini"}, {"find", {{"a", "1"}}}}}}}});
    EXPECT_EQ(applied["success"], false) << applied;
    // The names first, then each file with its reason.
    EXPECT_TRUE(applied["error"].get<std::string>().starts_with("Config-Patch Fehler: nicht gepatcht: \"nulldev\", \"pipe\"" " — ")) << applied;
    for (const std::string name : {"pipe", "nulldev"})
        EXPECT_TRUE(ktest::eventually(
            [&] {
                return d.daemon->output().find("Fehler bei " + name + ": datei lesen fehlgeschlagen: " +
                                               (root / name).string() + " ist keine reguläre Datei") !=
                       std::string::npos;
            },
            10s))
            << d.daemon->output();
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});

    auto backup = call("gameserver.backup", {{"backup_name", "daily"}});
    EXPECT_EQ(backup["success"], true) << backup;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});

    // SFTP: the client opens each name directly (no stat first); only the
    // regular file is served.
    auto sync = call("sftp.user.sync", {{"username", "bob"}, {"password", "pw-bob"}});
    ASSERT_EQ(sync["success"], true) << sync;
    json reads = ktest::sftp_probe(port, "bob", "pw-bob", "reads:pipe,nulldev,hello.txt");
    ASSERT_TRUE(reads.is_object()) << d.daemon->output();
    EXPECT_EQ(reads["hello.txt"]["value"], "hello") << reads;
    for (const char* name : {"pipe", "nulldev"}) {
        EXPECT_EQ(reads[name]["ok"], false) << reads;
        EXPECT_EQ(reads[name]["errno"], EACCES) << reads;  // SSH_FX_PERMISSION_DENIED
    }
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
}

}  // namespace
