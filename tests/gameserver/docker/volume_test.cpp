// Host folder layout and account files, with links planted from "inside a container".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs.hpp"
#include "gameserver/docker/account.hpp"
#include "gameserver/docker/volume.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
namespace fs = std::filesystem;

namespace {

struct stat lst(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSystemAccountSource([] { return std::optional<SystemAccount>(SystemAccount{1001, 1002}); });
    }
    void TearDown() override { SetSystemAccountSource(nullptr); }
    ktest::TempDir tmp_;
    fs::path base_ = tmp_ / "volumes";
    VolumeManager vm_{base_.string()};
};

TEST_F(VolumeTest, CreateExistsDelete) {
    EXPECT_FALSE(vm_.Exists("s1"));
    auto p = vm_.Create("s1");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (base_ / "s1" / "serverfiles").string());
    EXPECT_EQ(vm_.Create("s1").value_or(""), *p);
    EXPECT_TRUE(vm_.Exists("s1"));
    tmp_.write("volumes/s1/serverfiles/sub/file.txt", "x");

    fs::create_directories(base_ / "s2");
    EXPECT_FALSE(vm_.Exists("s2"));  // server folder without serverfiles

    ASSERT_TRUE(vm_.Delete("s1"));
    EXPECT_FALSE(fs::exists(base_ / "s1"));
    EXPECT_TRUE(vm_.Delete("s1"));
    EXPECT_TRUE(vm_.Delete("never"));
    auto cache = vm_.SteamCacheDir();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(fs::is_directory(*cache));
}

TEST_F(VolumeTest, RefusesIdsThatAreNotOneComponent) {
    tmp_.write("volumes/keep", "k");
    for (std::string id : {"", ".", "..", "a/b", "../volumes", "/etc"}) {
        EXPECT_FALSE(vm_.Exists(id)) << id;
        EXPECT_FALSE(vm_.Create(id)) << id;
        EXPECT_FALSE(vm_.Delete(id)) << id;
        EXPECT_FALSE(vm_.ChownServerFiles(id)) << id;
        EXPECT_FALSE(vm_.BereiteFuerInstallation(id)) << id;
        auto st = vm_.VertragsOrdner(id);
        ASSERT_FALSE(st) << id;
        EXPECT_NE(st.error().text().find("ungültige Server-ID"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(base_ / "keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

TEST_F(VolumeTest, PlantedLinksNeverLeadOutside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    auto sf = vm_.Create("s1");
    ASSERT_TRUE(sf);
    tmp_.write("outside/secret", "s");
    fs::path outside = tmp_ / "outside";
    ASSERT_EQ(::chown((outside / "secret").c_str(), 0, 0), 0);
    fs::path root(*sf);
    tmp_.write("volumes/s1/serverfiles/game/a.txt", "a");
    fs::create_directory_symlink(outside, root / "game" / "dirlink");
    fs::create_symlink(outside / "secret", root / "filelink");

    ASSERT_TRUE(vm_.ChownServerFiles("s1"));
    EXPECT_EQ(lst(root).st_uid, 1001u);
    EXPECT_EQ(lst(root / "game" / "a.txt").st_gid, 1002u);
    EXPECT_EQ(lst(root / "filelink").st_uid, 1001u);  // the link itself
    EXPECT_EQ(lst(root / "game" / "dirlink").st_uid, 1001u);
    EXPECT_EQ(lst(outside / "secret").st_uid, 0u);  // its target is untouched
    EXPECT_EQ(lst(outside).st_uid, 0u);

    // serverfiles itself swapped for a link: nothing outside is changed or made.
    fs::remove_all(root);
    fs::create_directory_symlink(outside, root);
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    EXPECT_FALSE(vm_.Exists("s1"));
    EXPECT_FALSE(vm_.ChownServerFiles("s1"));
    EXPECT_FALSE(vm_.VertragsOrdner("s1"));
    EXPECT_FALSE(vm_.BereiteFuerInstallation("s1"));
    EXPECT_FALSE(fs::exists(outside / "game"));
    EXPECT_EQ(lst(outside).st_uid, 0u);
    EXPECT_EQ(lst(outside).st_mode & 07777, 0700u);

    // Delete removes the links, never what they point to.
    fs::remove(root);
    ASSERT_TRUE(vm_.Create("s1"));
    fs::create_directory_symlink(outside, root / "dirlink");
    tmp_.write("volumes/s1/serverfiles/deep/er/x", "x");
    ASSERT_TRUE(vm_.Delete("s1"));
    EXPECT_FALSE(fs::exists(base_ / "s1"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
}

TEST_F(VolumeTest, ChownOfMissingServerFilesDoesNothing) { EXPECT_TRUE(vm_.ChownServerFiles("nothing")); }

TEST_F(VolumeTest, ContractFoldersAndInstallationHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    auto old = ::umask(022);
    auto sf = vm_.Create("s1");
    ASSERT_TRUE(sf);
    fs::path root(*sf);
    ASSERT_EQ(::chown(root.c_str(), 1001, 1002), 0);

    // Before the contract folders exist: owner 0:0, serverfiles 0775, then the game folder fails.
    auto st = vm_.BereiteFuerInstallation("s1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Modus 0775 an " + (root / "game").string() + ": No such file or directory");
    EXPECT_EQ(lst(root).st_uid, 0u);
    EXPECT_EQ(lst(root).st_mode & 0777, 0775u);

    ASSERT_TRUE(vm_.VertragsOrdner("s1"));
    for (auto* n : {"game", "data", "cache", ".kx"}) EXPECT_EQ(lst(root / n).st_mode & 0777, 0775u) << n;
    ASSERT_TRUE(vm_.ChownServerFiles("s1"));
    EXPECT_EQ(lst(root / ".kx").st_uid, 1001u);
    ASSERT_TRUE(vm_.BereiteFuerInstallation("s1"));
    EXPECT_EQ(lst(root / ".kx").st_uid, 0u);
    ::umask(old);
}

TEST_F(VolumeTest, AccountFiles) {
    auto old = ::umask(022);
    auto pm = PasswdManager::ForBase(base_.string());
    ASSERT_TRUE(pm.EnsureFiles());
    EXPECT_EQ(read_file(pm.PasswdPath()).value_or(""),
              "root:x:0:0:root:/root:/bin/sh\ncontainer:x:1001:1002::/home/container:/usr/sbin/nologin\n");
    EXPECT_EQ(read_file(pm.GroupPath()).value_or(""), "root:x:0:\ncontainer:x:1002:container\n");
    EXPECT_EQ(lst(pm.PasswdPath()).st_mode & 0777, 0644u);
    EXPECT_EQ(lst(pm.Dir()).st_mode & 0777, 0700u & ~022u);

    // A rewrite keeps the mode; a configured uid of 0 gives 1000:1000.
    ASSERT_EQ(::chmod(pm.PasswdPath().c_str(), 0600), 0);
    SetSystemAccountSource([] { return std::optional<SystemAccount>(SystemAccount{0, 5}); });
    ASSERT_TRUE(pm.EnsureFiles());
    EXPECT_EQ(lst(pm.PasswdPath()).st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(pm.PasswdPath()).value_or(""),
              "root:x:0:0:root:/root:/bin/sh\ncontainer:x:1000:1000::/home/container:/usr/sbin/nologin\n");

    // A link planted where the passwd file goes is not followed.
    tmp_.write("target", "t");
    fs::remove(pm.GroupPath());
    fs::create_symlink(tmp_ / "target", pm.GroupPath());
    auto st = pm.EnsureFiles();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("group-Datei schreiben fehlgeschlagen: "));
    EXPECT_EQ(read_file(tmp_ / "target").value_or(""), "t");
    ::umask(old);
}

}  // namespace
