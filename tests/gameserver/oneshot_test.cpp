// Line splitting of one-shot container output and the private staging folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gameserver/oneshot.hpp"
#include "support/support.hpp"

using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

// Feeds each chunk as if it were one read, then calls Finish, without which a last line that has
// no end would be missing. The limit of 64 is what the over-long cases below are cut to.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max = 64) {
    std::vector<std::string> out;
    LineSplitter s(max);
    // The line is only a view, so it is copied before the splitter goes on.
    auto emit = [&](std::string_view l) { out.emplace_back(l); };
    for (const auto& c : chunks) s.Feed(c, emit);
    s.Finish(emit);
    return out;
}

TEST(LineSplitter, LineEndsAsTheyArrive) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    };
    // The cases cut the input where a splitter can go wrong. After "a\r" it must wait, as the "\n"
    // of the pair may come with the next read. Of the 100 q only 64 are kept and the other 36
    // skipped; over several reads, 50 + 50 and the r still make one line, cut at 64.
    const std::vector<Case> cases = {
        {"crlf is one end", {"a\r\nb\n"}, {"a", "b"}},
        {"crlf split across reads", {"a\r", "\nb"}, {"a", "b"}},
        {"lone cr ends a progress line", {"10%\r20%\r"}, {"10%", "20%"}},
        {"empty lines dropped", {"a\n\n\nb\n"}, {"a", "b"}},
        {"last line without end", {"x\ny"}, {"x", "y"}},
        {"cr last at end of input", {"z\r"}, {"z"}},
        {"over-long line cut, reading goes on", {std::string(100, 'q') + "\nnext\n"},
         {std::string(64, 'q'), "next"}},
        {"over-long line over several reads", {std::string(50, 'q'), std::string(50, 'q'), "r\nnext"},
         {std::string(64, 'q'), "next"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.want) << c.what;
}

TEST(TrenneZeilen, AsksForMoreBeforeDeciding) {
    // A result of 0 bytes used and no line asks for more input. Here the next byte could be a line
    // feed that belongs to the carriage return.
    auto [n, l] = TrenneZeilen("abc\r", false);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(l);
    auto [n2, l2] = TrenneZeilen("abc", false);
    EXPECT_EQ(n2, 0u);
    EXPECT_FALSE(l2);
    auto [n3, l3] = TrenneZeilen("ab\r\ncd", false);
    // The 4 bytes used are a, b and both parts of the line end; "cd" stays for the next call.
    EXPECT_EQ(n3, 4u);
    EXPECT_EQ(*l3, "ab");
}

TEST(StagedScript, PrivateFolderRemovedWithTheRun) {
    ktest::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // What a killed run left, and what an older version left at a fixed
    // name in TMPDIR: both go at the start.
    const fs::path staging = tmp / "daemon" / "staging";
    fs::create_directories(staging / "korvane-steamlogin" / "17-abcdef");
    std::ofstream(staging / "korvane-steamlogin" / "17-abcdef" / "login.txt") << "user pw";
    fs::create_directories(tmp / "korvane-steamlogin" / "17-old");
    // This call must come before any Stage: it sets the folder that Stage works in, which Stage
    // itself is not told.
    ASSERT_TRUE(PrepareStaging(staging.string()));
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_FALSE(fs::exists(tmp / "korvane-steamlogin"));
    // Declared outside the block, so the path can still be checked once the script object is gone.
    std::string dir;
    {
        auto s = StagedScript::Stage("korvane-test", "17", "echo hi\n");
        ASSERT_TRUE(s) << s.error().error.text();
        dir = fs::path(s->Path()).parent_path();
        EXPECT_EQ(fs::path(dir).parent_path(), staging / "korvane-test");
        struct stat st{};
        ASSERT_EQ(::stat(s->Path().c_str(), &st), 0);
        // Everyone may read the script file itself; the closed folders above it, checked next,
        // keep other users of the host out.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        for (const fs::path& p : {staging, staging / "korvane-test"}) {
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        }
        // A second run of the same server gets its own folder.
        auto s2 = StagedScript::Stage("korvane-test", "17", "x");
        ASSERT_TRUE(s2);
        // Same area and same id, yet another path, so one run cannot overwrite or remove the
        // script of the other.
        EXPECT_NE(s2->Path(), s->Path());
    }
    EXPECT_FALSE(fs::exists(dir));
    // Only the folders of the two runs are removed at the end of the block; their shared parent
    // stays.
    EXPECT_TRUE(fs::is_empty(staging / "korvane-test"));

    // A link in place of the area is refused, and no id that is a path.
    fs::create_directory_symlink(tmp / "elsewhere", staging / "korvane-link");
    // The target is made as well, so the refusal is due to the link itself and not to a link that
    // leads nowhere.
    fs::create_directories(tmp / "elsewhere");
    EXPECT_FALSE(StagedScript::Stage("korvane-link", "17", "x"));
    // The id becomes part of a folder name, and "../17" would lead out of the area.
    EXPECT_FALSE(StagedScript::Stage("korvane-test", "../17", "x"));
    ASSERT_TRUE(PrepareStaging(""));
    ::unsetenv("TMPDIR");
}

}  // namespace
