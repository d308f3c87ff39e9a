// The no-follow tree walk and the removals on it: trees far deeper than any
// descriptor limit, links planted inside, descriptors counted while walking.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "support/support.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// <root>/tree and `levels` nested folders below it; at the bottom a file, a FIFO and a
// link to <root>/outside (which holds a file that must survive).
struct DeepTree {
    ktest::TempDir dir;
    explicit DeepTree(int levels) {
        dir.write("outside/keep", "k");
        ktest::make_deep_tree(dir / "tree", levels, [&](int fd) {
            UniqueFd f(::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(f);
            ASSERT_EQ(::mkfifoat(fd, "fifo", 0644), 0);
            ASSERT_EQ(::symlinkat((dir / "outside").c_str(), fd, "link"), 0);
        });
    }
    UniqueFd root() const { return UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
};

}  // namespace

TEST(TreeWalk, AnyDepthWithBoundedDescriptorsAndNoLinkFollowed) {
    for (int levels : {601, 5000}) {
        DeepTree t(levels);
        auto root = t.root();
        ASSERT_TRUE(root);
        const int before = ktest::open_fd_count();
        int maxFds = 0;
        std::size_t maxDepth = 0, folders = 0, left = 0;
        std::vector<std::string> others;
        WalkVisitor v;
        v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
            maxFds = std::max(maxFds, ktest::open_fd_count() - before);
            maxDepth = std::max(maxDepth, e.depth);
            if (e.fd >= 0) {
                EXPECT_TRUE(S_ISDIR(e.st.st_mode));
                ++folders;
            } else {
                others.push_back(e.name);
                if (e.name == "link") {
                    EXPECT_TRUE(S_ISLNK(e.st.st_mode));
                    EXPECT_EQ(e.depth, static_cast<std::size_t>(levels) + 1);
                    EXPECT_TRUE(e.path().ends_with("/d/link"));
                }
            }
            return WalkStep::into;
        };
        v.leave = [&](const WalkEntry& e) -> Status {
            EXPECT_GE(e.fd, 0);
            ++left;
            return ok();
        };
        ASSERT_TRUE(walk_tree_at(root.get(), "tree", t.dir.path().string(), v)) << levels;
        EXPECT_EQ(folders, static_cast<std::size_t>(levels) + 1) << levels;
        EXPECT_EQ(left, folders);
        EXPECT_EQ(maxDepth, static_cast<std::size_t>(levels) + 1);  // "tree" is depth 0
        std::sort(others.begin(), others.end());
        EXPECT_EQ(others, (std::vector<std::string>{"fifo", "file", "link"}));  // nothing through the link
        EXPECT_LE(maxFds, 4) << levels;
        EXPECT_EQ(ktest::open_fd_count(), before);

        // Removal: the tree goes, the link's target stays.
        ASSERT_TRUE(remove_tree_at(root.get(), "tree", t.dir.path().string())) << levels;
        EXPECT_FALSE(fs::exists(t.dir / "tree"));
        EXPECT_TRUE(fs::exists(t.dir / "outside/keep"));
        EXPECT_EQ(ktest::open_fd_count(), before);
        EXPECT_TRUE(remove_tree_at(root.get(), "tree", t.dir.path().string()));  // missing: no error
    }
}

TEST(TreeWalk, RemovalsUnderALowDescriptorLimit) {
    // With only a handful of descriptors left, a walk holding one per level
    // would fail at once; this one does not.
    DeepTree t(2000);
    auto root = t.root();
    ASSERT_TRUE(root);
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(ktest::open_fd_count() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto contents = remove_contents_at(root.get(), t.dir.path().string());
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(contents) << contents.error().text();
    EXPECT_TRUE(fs::is_empty(t.dir.path()));
}

TEST(TreeWalk, OverLeavesAFolderAndErrorsNameWhatFailed) {
    ktest::TempDir d;
    d.write("a/skip/inner", "x");
    d.write("a/walk/inner", "x");
    auto root = open_dir(d.path());
    ASSERT_TRUE(root);
    std::vector<std::string> seen;
    WalkVisitor v;
    v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
        seen.push_back(e.path().substr(d.path().string().size()));
        return e.name == "skip" ? WalkStep::over : WalkStep::into;
    };
    ASSERT_TRUE(walk_contents_at(root->get(), d.path().string(), v));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/a/skip", "/a/walk", "/a/walk/inner"}));

    // A visitor's error ends the walk with that error.
    v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
        if (e.name == "inner") return fail(Error("nein: " + e.path()));
        return WalkStep::into;
    };
    auto r = walk_contents_at(root->get(), d.path().string(), v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("nein: " + d.path().string() + "/a/")) << r.error().text();

    // A removal that cannot remove says which entry and why: a mount point
    // inside the tree cannot be removed (root only).
    if (::geteuid() == 0) {
        fs::create_directories(d / "busy/mnt");
        std::string cmd = "mount -t tmpfs tmpfs " + (d / "busy/mnt").string() + " 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            auto st = remove_tree_at(root->get(), "busy", d.path().string());
            std::system(("umount " + (d / "busy/mnt").string()).c_str());
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "unlinkat " + (d / "busy/mnt").string() + ": Device or resource busy");
        }
    }
}
