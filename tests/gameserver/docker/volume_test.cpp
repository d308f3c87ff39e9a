// Host folder layout and account files, with links planted from "inside a container".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "gameserver/docker/account.hpp"
#include "gameserver/docker/volume.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
namespace fs = std::filesystem;

namespace {

// Runs VolumeManager and PasswdManager on a temporary base folder and checks on disk what they
// made, handed over, removed or left alone. The fixture sets the account 1001:1002 before each
// test and clears it afterwards, so a finished hand-over shows as uid 1001 and an untouched file
// made by root as uid 0. Tests that change owners need root and are skipped without it. Owners and
// modes are read through lst, which looks at a link itself and not at its target, and records a
// test failure if the path is missing.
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
    // Built from tmp_ and used by vm_, so the three members must stay in this order.
    fs::path base_ = tmp_ / "volumes";
    VolumeManager vm_{base_.string()};
};

TEST_F(VolumeTest, CreateExistsDelete) {
    EXPECT_FALSE(vm_.Exists("s1"));
    auto p = vm_.Create("s1");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (base_ / "s1" / "serverfiles").string());
    // A second Create on an existing folder succeeds and returns the same path.
    EXPECT_EQ(vm_.Create("s1").value_or(""), *p);
    EXPECT_TRUE(vm_.Exists("s1"));
    tmp_.write("volumes/s1/serverfiles/sub/file.txt", "x");

    fs::create_directories(base_ / "s2");
    EXPECT_FALSE(vm_.Exists("s2"));  // server folder without serverfiles

    ASSERT_TRUE(vm_.Delete("s1"));
    EXPECT_FALSE(fs::exists(base_ / "s1"));
    // Deleting what is already gone, or never was, counts as success, so a delete can be repeated.
    EXPECT_TRUE(vm_.Delete("s1"));
    EXPECT_TRUE(vm_.Delete("never"));
    auto cache = vm_.SteamCacheDir();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(fs::is_directory(*cache));
}

TEST_F(VolumeTest, RefusesIdsThatAreNotOneComponent) {
    // Makes the base folder with one file in it: a Delete that took "" or "." for the base itself
    // would remove that file.
    tmp_.write("volumes/keep", "k");
    for (std::string id : {"", ".", "..", "a/b", "../volumes", "/etc"}) {
        EXPECT_FALSE(vm_.Exists(id)) << id;
        EXPECT_FALSE(vm_.Create(id)) << id;
        EXPECT_FALSE(vm_.Delete(id)) << id;
        // A missing server folder is a success for this call, so the failure here comes from the
        // id and not from the absent folder.
        EXPECT_FALSE(vm_.ChownServerFiles(Context::background(), id)) << id;
        EXPECT_FALSE(vm_.BereiteFuerInstallation(id)) << id;
        auto st = vm_.VertragsOrdner(id);
        ASSERT_FALSE(st) << id;
        EXPECT_NE(st.error().text().find("ungültige Server-ID"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(base_ / "keep"));
    // The base folder must be the only entry beside which nothing was made, as "../volumes" or
    // ".." could otherwise leave traces one level up.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

TEST_F(VolumeTest, PlantedLinksNeverLeadOutside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    auto sf = vm_.Create("s1");
    ASSERT_TRUE(sf);
    tmp_.write("outside/secret", "s");
    fs::path outside = tmp_ / "outside";
    // Fixes the target's owner at 0, so a pass that followed a link would show as 1001.
    ASSERT_EQ(::chown((outside / "secret").c_str(), 0, 0), 0);
    fs::path root(*sf);
    tmp_.write("volumes/s1/serverfiles/game/a.txt", "a");
    // One link to a folder below a subfolder and one to a file at the top, so both kinds are met
    // during the walk.
    fs::create_directory_symlink(outside, root / "game" / "dirlink");
    fs::create_symlink(outside / "secret", root / "filelink");

    ASSERT_TRUE(vm_.ChownServerFiles(Context::background(), "s1"));
    EXPECT_EQ(lst(root).st_uid, 1001u);
    EXPECT_EQ(lst(root / "game" / "a.txt").st_gid, 1002u);
    EXPECT_EQ(lst(root / "filelink").st_uid, 1001u);  // the link itself
    EXPECT_EQ(lst(root / "game" / "dirlink").st_uid, 1001u);
    EXPECT_EQ(lst(outside / "secret").st_uid, 0u);  // its target is untouched
    EXPECT_EQ(lst(outside).st_uid, 0u);

    // serverfiles itself swapped for a link: nothing outside is changed or made.
    fs::remove_all(root);
    fs::create_directory_symlink(outside, root);
    // A known mode that differs from the 0775 the installation step sets, so a change through the
    // link would be seen below.
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    EXPECT_FALSE(vm_.Exists("s1"));
    EXPECT_FALSE(vm_.ChownServerFiles(Context::background(), "s1"));
    EXPECT_FALSE(vm_.VertragsOrdner("s1"));
    EXPECT_FALSE(vm_.BereiteFuerInstallation("s1"));
    // VertragsOrdner makes a folder of this name in serverfiles; had it gone through the link, it
    // would be here.
    EXPECT_FALSE(fs::exists(outside / "game"));
    EXPECT_EQ(lst(outside).st_uid, 0u);
    EXPECT_EQ(lst(outside).st_mode & 07777, 0700u);

    // Delete removes the links, never what they point to.
    fs::remove(root);
    // The link is gone by now, so Create makes a real folder again for the delete check.
    ASSERT_TRUE(vm_.Create("s1"));
    fs::create_directory_symlink(outside, root / "dirlink");
    tmp_.write("volumes/s1/serverfiles/deep/er/x", "x");
    ASSERT_TRUE(vm_.Delete("s1"));
    EXPECT_FALSE(fs::exists(base_ / "s1"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
}

// Deeper than any fixed limit: every level changes hands, the link at the
// bottom is changed itself and its target is not.
TEST_F(VolumeTest, OwnershipPassReachesAnyDepth) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    tmp_.write("outside/secret", "s");
    const fs::path outside = tmp_ / "outside";
    // Each level adds at least two bytes to the path, so at 5000 levels it is longer than the 4096
    // bytes Linux takes in one path. A pass that works with full paths fails there.
    for (int levels : {601, 5000}) {
        auto sf = vm_.Create("s1");
        ASSERT_TRUE(sf);
        // The callback gets a descriptor of the lowest folder and makes its entries relative to
        // it, since a full path would be too long.
        ktest::make_deep_tree(*sf, levels, [&](int fd) {
            ASSERT_EQ(::symlinkat(outside.c_str(), fd, "link"), 0);
            UniqueFd f(::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        });
        ASSERT_TRUE(vm_.ChownServerFiles(Context::background(), "s1"));
        std::vector<struct stat> bottom;
        // Goes down the same tree a second time, now only to read the owners at the bottom.
        ktest::make_deep_tree(*sf, levels, [&](int fd) {
            for (const char* n : {".", "file", "link"}) {
                struct stat st{};
                // Without AT_SYMLINK_NOFOLLOW the entry "link" would report the owner of the
                // outside folder.
                ASSERT_EQ(::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW), 0) << n;
                bottom.push_back(st);
            }
        });
        // A failed assertion inside the callback ends only the callback, so the count makes sure
        // that all three entries were read.
        ASSERT_EQ(bottom.size(), 3u);
        for (const auto& st : bottom) EXPECT_EQ(st.st_uid, 1001u) << levels;
        EXPECT_EQ(lst(outside).st_uid, 0u);
        EXPECT_EQ(lst(outside / "secret").st_uid, 0u);
        // The removal has to manage the same depth, and also clears the way for the next round.
        ASSERT_TRUE(vm_.Delete("s1"));
        EXPECT_FALSE(fs::exists(base_ / "s1"));
        EXPECT_TRUE(fs::exists(outside / "secret"));
    }
}

// What an earlier run left of its temporary work goes at start-up; game
// files that only look like it, and everything else, stay.
TEST_F(VolumeTest, LeftoversOfAnEarlierRunAreRemoved) {
    ASSERT_TRUE(vm_.Create("7"));
    const std::vector<std::string> gone{
        "7/.serverfiles.restore-0a1b2c3d/game/x",  // a restore copy, with content
        "backups/7/.nightly.tar.gz.tmp-deadbeef",   // a backup being packed
        "migrate/.srv7.tar.gz.tmp-0123456789ab",    // an upload written beside its target
    };
    const std::vector<std::string> kept{
        "7/serverfiles/.save.tmp-deadbeef",          // the game's own file
        "7/serverfiles/.serverfiles.restore-0a1b2c3d/x",
        ".steamcache/.depot.tmp-abcdef12",
        ".run/7/.job.tmp-deadbeef",                  // a run folder belongs to its container
        ".run/7/.serverfiles.restore-0a1b2c3d/x",
        "backups/7/nightly.tar.gz",
        "backups/7/.notes.tmp-xyz",                  // not a tag the daemon writes
        "migrate/.tmp-00ff",                         // no name before the tag
    };
    for (const auto& f : gone) tmp_.write("volumes/" + f, "x");
    for (const auto& f : kept) tmp_.write("volumes/" + f, "x");
    // A link with a leftover's name is not followed, and not a regular file.
    fs::create_directories(tmp_ / "elsewhere");
    // Matches the name pattern of a restore copy, yet must survive along with its target.
    fs::create_directory_symlink(tmp_ / "elsewhere", base_ / "7" / ".serverfiles.restore-ffffffff");

    ktest::LogCapture capture;
    // A restore copy counts once however much it holds, so the three entries of the first list
    // give 3, and the link adds nothing.
    EXPECT_EQ(vm_.RemoveLeftovers(), 3u);
    for (const auto& f : gone) EXPECT_FALSE(fs::exists(base_ / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(base_ / f)) << f;
    EXPECT_TRUE(fs::is_symlink(base_ / "7" / ".serverfiles.restore-ffffffff"));
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere"));
    const auto text = capture.text();
    EXPECT_NE(text.find("🗑️  [VolumeManager] Übrig gebliebene Restore-Kopie entfernt: " +
                        (base_ / "7/.serverfiles.restore-0a1b2c3d").string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("🗑️  [VolumeManager] Übrig gebliebene temporäre Datei entfernt: " +
                        (base_ / "backups/7/.nightly.tar.gz.tmp-deadbeef").string()),
              std::string::npos)
        << text;
    VolumeManager missing((tmp_ / "nope").string());
    // A base folder that does not exist is nothing to clean up and gives 0.
    EXPECT_EQ(missing.RemoveLeftovers(), 0u);
}

TEST_F(VolumeTest, ChownOfMissingServerFilesDoesNothing) { EXPECT_TRUE(vm_.ChownServerFiles(Context::background(), "nothing")); }

// A stop or cancel of the start that runs the pass ends it: nothing below
// the folder changes hands any more, and the caller learns why.
TEST_F(VolumeTest, OwnershipPassEndsWithItsContext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    auto sf = vm_.Create("s1");
    ASSERT_TRUE(sf);
    // Spreads 50 files over five folders by i % 5; file 8 lands in d3, which is the pair checked
    // below.
    for (int i = 0; i < 50; ++i) tmp_.write("volumes/s1/serverfiles/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
    const fs::path root(*sf);
    Context ended = Context::background().with_cancel();
    // Cancelled before the call, so the result does not depend on how fast the walk runs.
    ended.cancel();
    auto st = vm_.ChownServerFiles(ended, "s1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Errc::cancelled)) << st.error().text();
    EXPECT_NE(st.error().text().find("chown walk abgebrochen (" + root.string() + ")"), std::string::npos)
        << st.error().text();
    // Root made these files, so uid 0 means that the pass did not reach them.
    EXPECT_EQ(lst(root / "d3" / "f8").st_uid, 0u);
    EXPECT_EQ(lst(root / "d3").st_uid, 0u);
    // A live context walks it all.
    ASSERT_TRUE(vm_.ChownServerFiles(Context::background(), "s1"));
    EXPECT_EQ(lst(root / "d3" / "f8").st_uid, 1001u);
}

TEST_F(VolumeTest, ContractFoldersAndInstallationHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    // With this umask a folder made with mode 0775 would end up as 0755, so the 0775 seen below
    // has to be set explicitly.
    auto old = ::umask(022);
    auto sf = vm_.Create("s1");
    ASSERT_TRUE(sf);
    fs::path root(*sf);
    // Starts from the container's owner, so that the step back to 0:0 can be seen.
    ASSERT_EQ(::chown(root.c_str(), 1001, 1002), 0);

    // Before the contract folders exist: owner 0:0, serverfiles 0775, then the game folder fails.
    auto st = vm_.BereiteFuerInstallation("s1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Modus 0775 an " + (root / "game").string() + ": No such file or directory");
    // The steps before the failure are not undone: owner and mode of serverfiles are already
    // changed although the call failed.
    EXPECT_EQ(lst(root).st_uid, 0u);
    EXPECT_EQ(lst(root).st_mode & 0777, 0775u);

    ASSERT_TRUE(vm_.VertragsOrdner("s1"));
    for (auto* n : {"game", "data", "cache", ".kx"}) EXPECT_EQ(lst(root / n).st_mode & 0777, 0775u) << n;
    ASSERT_TRUE(vm_.ChownServerFiles(Context::background(), "s1"));
    EXPECT_EQ(lst(root / ".kx").st_uid, 1001u);
    ASSERT_TRUE(vm_.BereiteFuerInstallation("s1"));
    // The hand-over reaches the contract folders too: .kx belonged to 1001 after the ownership
    // pass and is back at 0.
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
    // 022 clears only write bits of group and others, which 0700 does not have, so the folder
    // stays at 0700.
    EXPECT_EQ(lst(pm.Dir()).st_mode & 0777, 0700u & ~022u);

    // A rewrite keeps the mode; a configured uid of 0 gives 1000:1000.
    ASSERT_EQ(::chmod(pm.PasswdPath().c_str(), 0600), 0);
    // The gid 5 is dropped together with the uid 0; the pair is replaced as a whole, not number by
    // number.
    SetSystemAccountSource([] { return std::optional<SystemAccount>(SystemAccount{0, 5}); });
    ASSERT_TRUE(pm.EnsureFiles());
    EXPECT_EQ(lst(pm.PasswdPath()).st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(pm.PasswdPath()).value_or(""),
              "root:x:0:0:root:/root:/bin/sh\ncontainer:x:1000:1000::/home/container:/usr/sbin/nologin\n");

    // A link planted where the passwd file goes is not followed.
    tmp_.write("target", "t");
    fs::remove(pm.GroupPath());
    // The link takes the place of the group file, so the call fails with the group message, and
    // the target must still hold its "t".
    fs::create_symlink(tmp_ / "target", pm.GroupPath());
    auto st = pm.EnsureFiles();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("group-Datei schreiben fehlgeschlagen: "));
    EXPECT_EQ(read_file(tmp_ / "target").value_or(""), "t");
    ::umask(old);
}

}  // namespace
