// The file commands through the daemon binary against what a game can do to
// its own folder: fill the disk, plant links in place of files, and leave the
// daemon without free descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using FilesE2E = ktest::DaemonTest<>;

// A small tmpfs of its own at a folder, unmounted when the test ends.
struct SmallDisk {
    fs::path at;
    std::string why;
    bool mounted = false;
    SmallDisk(const fs::path& dir, const char* size) : at(dir) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        if (!mounted) why = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// Writes zeros into a new file until the file system is full.
void fill(const fs::path& file) {
    korvane::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string zeros(4096, '\0');
    while (::write(fd.get(), zeros.data(), zeros.size()) > 0) {
    }
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The smallest descriptor number a process has free: opening one more fails
// once its limit is set to it.
rlim_t lowestFree(int pid) {
    std::set<int> used;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(e.path().filename().string()));
    rlim_t n = 0;
    while (used.count(static_cast<int>(n))) ++n;
    return n;
}

TEST_F(FilesE2E, FullDiskLinksAndLackOfDescriptorsThroughTheDaemon) {
    ktest::FilesDaemon d("92");
    const fs::path& root = d.root;
    const std::string start = "#!/bin/sh\necho game\n";
    d.dir.write("volumes/" + d.sid + "/serverfiles/start.sh", start);
    fs::create_symlink("start.sh", root / "notes.txt");
    fs::create_hard_link(root / "start.sh", root / "hard.txt");
    fs::create_directories(root / "cfg");
    fs::create_symlink("cfg", root / "cfglink");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto& daemon = *d.daemon;
    auto call = [&](const std::string& name, json payload) {
        payload["server_id"] = d.sid;
        return d.call(name, payload);
    };
    auto write = [&](const std::string& path, const std::string& content) {
        return call("gameserver.files.write", {{"path", path}, {"content", korvane::base64_encode(content)}});
    };

    // A link named like a harmless file never leads a write to start.sh; a
    // hard link to it gets a file of its own.
    auto r = write("notes.txt", "echo owned\n");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "datei schreiben fehlgeschlagen: " + (root / "notes.txt").string() + " ist ein symbolischer Link");
    EXPECT_EQ(write("hard.txt", "echo owned\n")["success"], true);
    EXPECT_EQ(korvane::read_file(root / "start.sh").value(), start);
    EXPECT_TRUE(fs::is_symlink(root / "notes.txt"));
    EXPECT_EQ(call("gameserver.files.mkdir", {{"path", "cfglink"}})["error"],
              "verzeichnis erstellen fehlgeschlagen: " + (root / "cfglink").string() + " ist ein symbolischer Link");

    // Without a free descriptor the daemon answers with that cause, not with
    // "not found" for a folder that exists. The limit is set to the lowest
    // free number; a descriptor the daemon closes meanwhile gives one more try.
    // One listing first: listings run on a task of their own, whose start
    // makes a sanitizer build check types it has not met through a
    // descriptor of its own, which the limit below leaves it none of; the
    // listings under the limit go to the task that this one leaves waiting.
    EXPECT_EQ(call("gameserver.files.list", {{"path", "cfg"}})["success"], true);
    rlimit old{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    std::vector<std::string> errors;
    for (int attempt = 0; attempt < 5 && (errors.empty() || errors.back().empty()); ++attempt) {
        rlimit low = old;
        low.rlim_cur = lowestFree(daemon.pid());
        ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
        auto l = call("gameserver.files.list", {{"path", "cfg"}});
        ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
        errors.push_back(l["success"] == true ? "" : l["error"].get<std::string>());
    }
    for (const auto& e : errors) EXPECT_EQ(e.find("nicht gefunden"), std::string::npos) << e;
    EXPECT_EQ(errors.back(), "stat fehlgeschlagen: stat " + (root / "cfg").string() + ": Too many open files");
    EXPECT_EQ(call("gameserver.files.list", {{"path", "cfg"}})["success"], true);

    // A write on a full disk: the file and its older copy stay whole, and
    // the reply names the cause.
    SmallDisk disk(root / "full", "1m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs for the full-disk case: " << disk.why;
    const std::string older(100 << 10, 'o'), current(100 << 10, 'c'), next(400 << 10, 'n');
    ASSERT_TRUE(korvane::write_file_atomic(disk.at / "server.cfg", current));
    ASSERT_TRUE(korvane::write_file_atomic(disk.at / "server.cfg.bak", older));
    fill(disk.at / "filler");
    const std::string noSpace =
        "datei schreiben fehlgeschlagen: write " + (disk.at / "server.cfg").string() + ": No space left on device";
    EXPECT_EQ(write("full/server.cfg", next)["error"], noSpace);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg").value(), current);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg.bak").value(), older);
    EXPECT_TRUE(daemon.output().find("⚠️  [Files] Backup fehlgeschlagen: write " +
                                     (disk.at / "server.cfg.bak").string() + ": No space left on device") !=
                std::string::npos)
        << daemon.output();
    // Room for the copy but not for the content: the copy is made whole.
    ASSERT_EQ(::truncate((disk.at / "filler").c_str(), std::max<off_t>(0, fs::file_size(disk.at / "filler") - (200 << 10))), 0);
    EXPECT_EQ(write("full/server.cfg", next)["error"], noSpace);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg").value(), current);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg.bak").value(), current);
    EXPECT_EQ(names(disk.at), (std::set<std::string>{"filler", "server.cfg", "server.cfg.bak"}));  // no temporary file left
    // With room again the write goes through.
    fs::remove(disk.at / "filler");
    EXPECT_EQ(write("full/server.cfg", next)["success"], true);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg").value(), next);
    EXPECT_EQ(korvane::read_file(disk.at / "server.cfg.bak").value(), current);
}

}  // namespace
