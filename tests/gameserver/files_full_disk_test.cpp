// The file manager's write on a disk that fills between the ".bak" copy and
// the new content.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/files.hpp"
#include "gameserver/manager.hpp"
#include "support/fake_engine.hpp"
#include "support/loop_mount.hpp"
#include "support/runtime_setup.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Takes all free space of the file system of dir but about leave bytes (never more).
void fillLeaving(const fs::path& dir, std::uint64_t leave) {
    struct statvfs v{};
    ASSERT_EQ(::statvfs(dir.c_str(), &v), 0);
    const std::uint64_t avail = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    ASSERT_GT(avail, leave);
    UniqueFd f(::open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    ASSERT_EQ(::fallocate(f.get(), 0, 0, static_cast<off_t>(avail - leave)), 0) << std::strerror(errno);
}

}  // namespace

// The ".bak" copy made before a write belongs to the owner of the file it
// copies (an older copy keeps its own owner), also when the write after it
// fails on a full disk: the daemon leaves no file of its own in a server's
// folder. The file itself stays as it was, and no temporary file is left.
TEST(Files, TheBakCopyBelongsToTheFilesOwnerAlsoWhenTheWriteFailsOnAFullDisk) {
    struct Case {
        const char* what;
        std::optional<std::pair<uid_t, gid_t>> olderCopy;  // owner of a .bak already there
        bool full;
    } cases[] = {
        {"new copy, the write fails", std::nullopt, true},
        {"new copy, the write succeeds", std::nullopt, false},
        {"older copy of another owner, the write fails", std::pair<uid_t, gid_t>{5000, 5001}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ktest::LoopMount disk("tmpfs", "size=8m");
        if (!disk.why.empty()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: kein tmpfs für die volle Platte: " << disk.why;
        const fs::path base = disk.dir() / "base";
        auto cfg = std::make_shared<config::Config>();
        cfg->Filesystem.BaseDirectory = base.string();
        auto rt = std::make_shared<Runtime>();
        rt->config = cfg;
        ktest::connectTestDocker(*rt, std::make_shared<ktest::FakeEngine>(), base.string(), "korvane");
        Manager mgr{rt};
        const fs::path files = base / "7" / "serverfiles";
        fs::create_directories(files / "cfg");
        const fs::path file = files / "cfg" / "server.cfg", bak = files / "cfg" / "server.cfg.bak";
        const std::string old(64 * 1024, 'o');
        std::ofstream(file, std::ios::binary) << old;
        ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);
        if (c.olderCopy) {
            std::ofstream(bak, std::ios::binary) << "older";
            ASSERT_EQ(::chown(bak.c_str(), c.olderCopy->first, c.olderCopy->second), 0);
        }
        if (c.full) fillLeaving(disk.dir(), 256 * 1024);  // room for the copy, not for the new content
        if (HasFatalFailure()) return;

        const std::string fresh(2 * 1024 * 1024, 'n');
        auto st = HandleFileWrite(mgr, "7", "cfg/server.cfg", base64_encode(fresh));
        if (c.full) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "datei schreiben fehlgeschlagen: write " + file.string() + ": " +
                                             std::strerror(ENOSPC));
            EXPECT_EQ(slurp(file), old);
        } else {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(slurp(file), fresh);
        }
        EXPECT_EQ(slurp(bak), old);
        struct stat bs{};
        ASSERT_EQ(::stat(bak.c_str(), &bs), 0);
        const auto owner = c.olderCopy.value_or(std::pair<uid_t, gid_t>{4242, 4243});
        EXPECT_EQ(bs.st_uid, owner.first);
        EXPECT_EQ(bs.st_gid, owner.second);
        EXPECT_EQ(ktest::names_in(files / "cfg"), (std::vector<std::string>{"server.cfg", "server.cfg.bak"}));
    }
}
