/*
 * Runs VolumeManager and DirectoryManager against real folders in a temporary directory. The
 * fixture puts the base one level down, which leaves room beside it for folders that an id must
 * not reach. The tests cover which ids may be created or deleted, which entries a scan counts as
 * servers, and how the base itself is made. They check the returned value or error text, the state
 * left on disk and, in places, the captured log.
 */
#include "gameserver/docker/volume.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "config/config.hpp"
#include "rootserver/directory_manager.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace korvane::rootserver {
namespace {
namespace fs = std::filesystem;
using gameserver::docker::VolumeManager;

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = (tmp.path() / "data").string();
        fs::create_directories(base);
    }

    ktest::TempDir tmp;
    std::string base;
    ktest::LogCapture capture;
};

TEST_F(VolumeTest, RefusesTargetsOutsideTheBase) {
    // data2 starts with the same characters as the base folder data, so comparing the paths as
    // plain strings would let "../data2/x" through.
    fs::create_directories(tmp.path() / "data2" / "x");
    fs::create_directories(tmp.path() / "outside" / "y");
    // By its text link/y lies inside the base; only resolving the symlink shows that it leads out.
    fs::create_symlink(tmp.path() / "outside", fs::path(base) / "link");
    VolumeManager vm(base);
    for (std::string id : {"../outside", "../data2/x", "link/y", "a/../../outside"}) {
        auto st = vm.DeleteServerVolume(id);
        ASSERT_FALSE(st) << id;
        EXPECT_EQ(st.error().text().rfind("SAFETY: Pfad außerhalb base directory: ", 0), 0u) << st.error().text();
        // The target doesn't exist yet, so the containment check has to work on a path whose last
        // part is missing.
        auto cr = vm.CreateServerVolume(id + "/new");
        ASSERT_FALSE(cr) << id;
        EXPECT_EQ(cr.error().text().rfind("SAFETY: Pfad außerhalb base directory: ", 0), 0u) << cr.error().text();
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "data2" / "x"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "y"));
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "y" / "new"));

    // Each of these ids resolves to the base itself: "x/.." goes into x and back out, though x
    // doesn't exist. Deleting it would take every server along.
    for (std::string id : {"", ".", "x/..", "x/../"}) {
        auto st = vm.DeleteServerVolume(id);
        ASSERT_FALSE(st) << id;
        EXPECT_EQ(st.error().text(), "SAFETY: Darf base directory nicht löschen");
    }
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(VolumeTest, CreateDeleteAndScan) {
    VolumeManager vm(base);
    auto p = vm.CreateServerVolume("srv-b");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, base + "/srv-b");
    EXPECT_TRUE(fs::is_directory(*p + "/serverfiles"));
    EXPECT_NE(capture.text().find("📁 [VolumeManager] Verzeichnis erstellt: " + base + "/srv-b"), std::string::npos);
    ASSERT_TRUE(vm.CreateServerVolume("srv-b"));  // existing folder is fine

    // An empty id means the base here, which creating accepts and deleting refuses. The
    // serverfiles folder it leaves is removed again ahead of the scan.
    auto root = vm.CreateServerVolume("");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, base);
    EXPECT_TRUE(fs::is_directory(base + "/serverfiles"));
    fs::remove(base + "/serverfiles");

    ASSERT_TRUE(vm.CreateServerVolume("srv-a"));
    fs::create_directories(base + "/no-files");
    fs::create_directories(base + "/file-form");
    std::ofstream(base + "/file-form/serverfiles") << "x";  // a file of that name counts
    // zz-link leads to srv-a, which has serverfiles, yet the scan leaves it out: a symlink in the
    // base isn't counted as a server.
    fs::create_directory_symlink(base + "/srv-a", base + "/zz-link");
    std::ofstream(base + "/plain-file") << "x";
    // The daemon's own folders never count, whatever they hold; a
    // "serverfiles" link is not followed to decide.
    for (const char* own : {"/.steamcache/serverfiles", "/backups/serverfiles", "/.passwd/serverfiles"})
        fs::create_directories(base + own);
    fs::create_directories(base + "/dangling");
    fs::create_symlink("/nonexistent", base + "/dangling/serverfiles");
    // srv-b was created before srv-a, so the expected list also pins the sorted order. no-files is
    // absent because it holds no serverfiles.
    EXPECT_EQ(vm.ScanExistingServers().value(),
              (std::vector<std::string>{"dangling", "file-form", "srv-a", "srv-b"}));
    fs::remove_all(base + "/dangling");

    // Deep content goes, a link inside is removed without touching its target.
    fs::create_directories(base + "/srv-b/serverfiles/deep/er");
    std::ofstream(base + "/srv-b/serverfiles/deep/er/f") << "x";
    // The link points to the parent of the base, so a delete that followed it would wipe the whole
    // test tree.
    fs::create_directory_symlink(tmp.path(), base + "/srv-b/serverfiles/tmp-link");
    ASSERT_TRUE(vm.DeleteServerVolume("srv-b"));
    EXPECT_FALSE(fs::exists(base + "/srv-b"));
    EXPECT_TRUE(fs::exists(tmp.path()));
    EXPECT_NE(capture.text().find("🗑️  [VolumeManager] Verzeichnis gelöscht: " + base + "/srv-b"), std::string::npos);

    // The link itself is a server id's folder entry: removed, target kept.
    ASSERT_TRUE(vm.DeleteServerVolume("zz-link"));
    EXPECT_FALSE(fs::is_symlink(base + "/zz-link"));
    EXPECT_TRUE(fs::is_directory(base + "/srv-a/serverfiles"));

    EXPECT_TRUE(vm.DeleteServerVolume("never-was"));
    EXPECT_TRUE(vm.DeleteServerVolume("missing/deeper"));
}

TEST_F(VolumeTest, ScanOfMissingBaseIsEmptyAndOtherFailuresWrap) {
    VolumeManager missing(base + "/nope");
    EXPECT_TRUE(missing.ScanExistingServers().value().empty());
    // A base that is a regular file can't be listed; unlike a missing base, that is an error and
    // not an empty result.
    std::ofstream(base + "/afile") << "x";
    VolumeManager notdir(base + "/afile");
    auto r = notdir.ScanExistingServers();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("scan fehlgeschlagen: ", 0), 0u) << r.error().text();
}

TEST_F(VolumeTest, DirectoryManagerCreatesBaseWithParents) {
    config::FilesystemConfig fsc;
    fsc.BaseDirectory = base + "/x/y/z";
    DirectoryManager dm(fsc, DefaultSafePathValidator());
    ASSERT_TRUE(dm.CreateAllSubdirectories());
    EXPECT_TRUE(fs::is_directory(fsc.BaseDirectory));
    // Never wider than 0755, whatever the umask.
    EXPECT_EQ(fs::status(fsc.BaseDirectory).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    const auto text = capture.text();
    EXPECT_NE(text.find("📂 Prüfe Base-Directory..."), std::string::npos);
    EXPECT_NE(text.find("✅ Base-Directory: " + fsc.BaseDirectory), std::string::npos);
    EXPECT_EQ(dm.validator().ForbiddenPrefixes.size(), 14u);
    EXPECT_EQ(dm.validator().ForbiddenPrefixes.back(), "/lib64");

    for (std::string bad : {std::string(), base + "/afile/sub"}) {
        std::ofstream(base + "/afile") << "x";
        // dm was built before this change and must still see it, so it has to read fsc itself and
        // not a copy, and fsc must outlive dm. The second path fails because its parent is a
        // regular file.
        fsc.BaseDirectory = bad;
        auto st = dm.CreateAllSubdirectories();
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().text().rfind("base-directory erstellen fehlgeschlagen: mkdir ", 0), 0u)
            << st.error().text();
    }
}

}  // namespace
}  // namespace korvane::rootserver
