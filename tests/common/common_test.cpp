#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/descriptor_table.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace std::chrono_literals;

TEST(Text, PayloadValues) {
    struct Case { nlohmann::json in; std::string want; } cases[] = {
        {"abc", "abc"}, {true, "true"}, {false, "false"}, {nullptr, "<nil>"},
        {1000000, "1e+06"}, {0.00001, "1e-05"}, {999999, "999999"}, {27015, "27015"},
        {1.5, "1.5"}, {123456789, "1.23456789e+08"}, {0.0001, "0.0001"}, {-2.25, "-2.25"}, {0, "0"},
        {100, "100"}, {1e21, "1e+21"},
    };
    for (auto& c : cases) EXPECT_EQ(value_text(c.in), c.want) << c.in.dump();
}

TEST(Text, JoinedParts) {
    struct Case { std::vector<std::string> parts; std::string want; } cases[] = {
        {{}, ""}, {{"a"}, "a"}, {{"a", "", "b"}, "a\n  \n  b"}, {{"", ""}, "\n  "},
    };
    for (auto& c : cases) EXPECT_EQ(join_text(c.parts, "\n  "), c.want) << c.want;
    EXPECT_EQ(list_text({"a", "b"}), "[a b]");
}

TEST(Text, Ids) {
    EXPECT_EQ(id_text(nlohmann::json("srv-1")).value(), "srv-1");
    EXPECT_EQ(id_text(nlohmann::json(42)).value(), "42");
    EXPECT_EQ(id_text(nlohmann::json(42.0)).value(), "42");
    EXPECT_FALSE(id_text(nlohmann::json(nullptr)).has_value());
}

TEST(Text, DurationsQuoteAndIds) {
    struct Case { std::chrono::nanoseconds d; std::string want; } cases[] = {
        {0ns, "0s"}, {850ms, "850ms"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {2h, "2h0m0s"}, {3s, "3s"},
    };
    for (auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
    EXPECT_EQ(quote("a\"b\n"), "\"a\\\"b\\n\"");
    EXPECT_EQ(short_id("0123456789abcdef"), "0123456789ab");
    EXPECT_EQ(sanitize_utf8("ok\xff\xfe!"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_EQ(sanitize_utf8("grün"), "grün");
}

TEST(Context, CancelPropagatesAndDeadlineFires) {
    auto parent = Context::background().with_cancel();
    auto child = parent.with_cancel();
    EXPECT_FALSE(child.done());
    parent.cancel();
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.err().is(Errc::cancelled));

    auto t = Context::background().with_timeout(50ms);
    EXPECT_FALSE(t.sleep_for(5s));
    EXPECT_TRUE(t.err().is(Errc::timeout));
    EXPECT_FALSE(Context::background().done());
}

TEST(Process, RunsCapturesAndKills) {
    auto r = run_process(Context::background(), {"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_NE(r->output.find("out"), std::string::npos);
    EXPECT_NE(r->output.find("err"), std::string::npos);

    ProcessOptions o;
    o.stdin_data = "hello";
    auto c = run_process(Context::background(), {"cat"}, o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->output, "hello");

    o = {};
    o.timeout = 100ms;
    auto start = std::chrono::steady_clock::now();
    auto s = run_process(Context::background(), {"sleep", "600"}, o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    auto ctx = Context::background().with_timeout(100ms);
    auto k = run_process(ctx, {"sleep", "10"});
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().is(Errc::timeout));

    EXPECT_FALSE(run_process(Context::background(), {"no-such-program-xyz"}));
}

// A full descriptor table makes a start fail as an error, whatever step
// runs out, and leaves no descriptor behind; with room for the pipes the
// child runs. The table is this process's own, filled below a lowered limit.
TEST(Process, FullDescriptorTableIsAnErrorAndLeaksNothing) {
    // The sanitizer's type check needs a pipe the first time it meets a type:
    // a start and a failed start with descriptors to spare let it meet them.
    ASSERT_TRUE(run_process(Context::background(), {"sh", "-c", "true"}));
    ASSERT_FALSE(run_process(Context::background(), {"/nonexistent/korvane-warm-up"}));
    ktest::FullDescriptorTable table(256);
    ASSERT_TRUE(table.Full());
    // Free descriptors before the start: none, one, half a pipe short, one
    // short of the three pipes, then all three pipes.
    const int freed[] = {0, 1, 3, 5, 6};
    int released = 0;
    for (int want : freed) {
        table.Release(static_cast<std::size_t>(want - released));
        released = want;
        ASSERT_EQ(ktest::FullDescriptorTable::FreeNow(), want);
        auto r = run_process(Context::background(), {"sh", "-c", "echo ran"});
        if (want < 6) {
            ASSERT_FALSE(r) << want;
            EXPECT_NE(r.error().text().find(std::strerror(EMFILE)), std::string::npos) << r.error().text();
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->output, "ran\n");
        }
        EXPECT_EQ(ktest::FullDescriptorTable::FreeNow(), want)
            << "descriptors left behind after a start with " << want << " free";
    }
}

TEST(Fs, AtomicWriteModeAndBeneath) {
    ktest::TempDir d;
    auto p = d / "f.yaml";
    ASSERT_TRUE(write_file_atomic(p, "one", {.mode = 0600}));
    ASSERT_TRUE(write_file_atomic(p, "two", {.mode = 0600}));
    EXPECT_EQ(read_file(p).value(), "two");
    struct stat st{};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);

    d.write("root/sub/a.txt", "x");
    std::filesystem::create_symlink("/etc", d / "root/evil");
    auto root = open_dir(d / "root");
    ASSERT_TRUE(root);
    EXPECT_TRUE(open_beneath(root->get(), "sub/a.txt", O_RDONLY));
    EXPECT_FALSE(open_beneath(root->get(), "../f.yaml", O_RDONLY));
    EXPECT_FALSE(open_beneath(root->get(), "evil/passwd", O_RDONLY));

    struct Case { const char* root; const char* p; bool in; } cases[] = {
        {"/a/b", "/a/b/c", true}, {"/a/b", "/a/b", true}, {"/a/b", "/a/bc", false},
        {"/a/b", "/a/b/../c", false}, {"/a/b/", "/a/b/x", true},
    };
    for (auto& c : cases) EXPECT_EQ(is_within(c.root, c.p), c.in) << c.root << " " << c.p;
    for (auto n : {"", ".", "..", "a/b"}) EXPECT_FALSE(is_plain_name(n)) << n;
    EXPECT_TRUE(is_plain_name("srv-1"));
}

// A walk with ".." that the kernel sees raced by renames (anywhere: a game
// saving its files) is walked again instead of failing with "Resource
// temporarily unavailable".
TEST(Fs, WalksRacedByRenamesAreWalkedAgain) {
    ktest::TempDir d;
    d.write("root/sub/a.txt", "x");
    d.write("root/moving/one", "m");
    auto root = open_dir(d / "root");
    ASSERT_TRUE(root);
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        const auto one = (d / "root/moving/one").string(), two = (d / "root/moving/two").string();
        while (!stop.load()) {
            (void)::rename(one.c_str(), two.c_str());
            (void)::rename(two.c_str(), one.c_str());
        }
    });
    int failed = 0;
    std::string last;
    for (int i = 0; i < 20000; ++i)
        if (auto fd = open_beneath(root->get(), "sub/../sub/a.txt", O_PATH); !fd) {
            ++failed;
            last = fd.error().text();
        }
    stop.store(true);
    renamer.join();
    EXPECT_EQ(failed, 0) << last;
}

// What a look below a root finds, and which entries it opens: a regular file
// only (through a link inside only when asked), never a FIFO, never a link
// that leads out. An open FIFO would block here without O_NONBLOCK, so a
// wrong open shows as a hang as well as a descriptor.
TEST(Fs, OpenRegularBeneathOpensOnlyRegularFiles) {
    ktest::TempDir d;
    d.write("root/sub/a.txt", "data");
    ASSERT_EQ(::mkfifo((d / "root/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("sub/a.txt", d / "root/alias");
    std::filesystem::create_symlink("pipe", d / "root/pipelink");
    d.write("outside.txt", "secret");
    std::filesystem::create_symlink(d / "outside.txt", d / "root/out");
    auto root = open_dir(d / "root");
    ASSERT_TRUE(root);
    struct Case {
        const char* rel;
        LastLink last;
        mode_t type;  // 0: the look fails
        bool opened;
    } cases[] = {
        {"sub/a.txt", LastLink::keep, S_IFREG, true}, {"alias", LastLink::follow, S_IFREG, true},
        {"alias", LastLink::keep, S_IFLNK, false},    {"pipe", LastLink::keep, S_IFIFO, false},
        {"pipelink", LastLink::follow, S_IFIFO, false}, {"sub", LastLink::keep, S_IFDIR, false},
        {"out", LastLink::follow, 0, false},          {"../outside.txt", LastLink::keep, 0, false},
        {"missing", LastLink::keep, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto f = open_regular_beneath(root->get(), c.rel, c.last);
        ASSERT_EQ(bool(f), c.type != 0) << (f ? "" : f.error().text());
        if (!f) continue;
        EXPECT_EQ(f->st.st_mode & S_IFMT, c.type);
        ASSERT_EQ(bool(f->fd), c.opened);
        if (c.opened) {
            EXPECT_EQ(read_fd(f->fd.get(), c.rel).value_or(""), "data");
        }
    }
    auto gone = open_regular_beneath(root->get(), "missing", LastLink::keep);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(Errc::not_found)) << gone.error().text();
}

TEST(Paths, CleanForm) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"/a/b/../c/", "/a/c"}, {"/a//b/./c", "/a/b/c"}, {"/../x", "/x"}, {"", "."},
        {"a/../..", ".."},      {"/", "/"},              {"x/.", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
    EXPECT_EQ(join_clean("/base", ""), "/base");
    EXPECT_EQ(join_clean("/base", "/etc"), "/base/etc");  // an absolute id stays below the base
    EXPECT_TRUE(path_within("/base", "/base"));
    EXPECT_TRUE(path_within("/base", "/base/x"));
    EXPECT_FALSE(path_within("/base", "/base2"));
    EXPECT_TRUE(path_within("/", "/x"));
}

// The temporary file of a streaming writer: it becomes the target only
// through commit(), and every other way out leaves the folder as it was.
TEST(Fs, TempFileCommitsOrLeavesNothing) {
    ktest::TempDir d;
    auto dir = open_dir(d.path());
    ASSERT_TRUE(dir);
    auto entries = [&] {
        std::set<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(d.path())) out.insert(e.path().filename().string());
        return out;
    };
    auto writeInto = [](TempFile& t, std::string_view data) { return write_fd(t.fd(), data, t.temp_name()); };

    {  // committed: the content under the target name, nothing beside it
        auto t = TempFile::create(dir->get(), "a.bin", {.mode = 0600});
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_TRUE(t->temp_name().starts_with(".a.bin.tmp-")) << t->temp_name();
        ASSERT_TRUE(writeInto(*t, "whole"));
        ASSERT_TRUE(t->commit());
    }
    EXPECT_EQ(read_file(d / "a.bin").value(), "whole");
    EXPECT_EQ(entries(), std::set<std::string>{"a.bin"});

    {  // abandoned half-way (an error return, an exception): removed, the target untouched
        auto t = TempFile::create(dir->get(), "a.bin", {});
        ASSERT_TRUE(t);
        ASSERT_TRUE(writeInto(*t, "half"));
        EXPECT_EQ(entries().size(), 2u);
    }
    EXPECT_EQ(read_file(d / "a.bin").value(), "whole");
    EXPECT_EQ(entries(), std::set<std::string>{"a.bin"});

    {  // the rename fails (the target is a folder with content): the temporary file goes too
        d.write("busy/inner", "x");
        auto t = TempFile::create(dir->get(), "busy", {});
        ASSERT_TRUE(t);
        auto c = t->commit();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text(), std::strerror(EISDIR));
        EXPECT_EQ(entries(), (std::set<std::string>{"a.bin", "busy"}));
        EXPECT_FALSE(t->commit());  // nothing left to commit
    }

    // A fixed temporary name: `fail` refuses a file already there and
    // never follows a link planted under it; `remove` replaces a stale one;
    // `truncate` reuses it. A whole path works against AT_FDCWD.
    d.write("stale.tmp", "old");
    std::filesystem::create_symlink(d / "a.bin", d / "link.tmp");
    struct Case {
        const char* temp;
        TempFile::Existing existing;
        bool created;
    } cases[] = {
        {"stale.tmp", TempFile::Existing::fail, false},
        {"link.tmp", TempFile::Existing::fail, false},
        {"link.tmp", TempFile::Existing::truncate, false},
        {"stale.tmp", TempFile::Existing::remove, true},
        {"stale.tmp", TempFile::Existing::truncate, true},
    };
    for (const auto& c : cases) {
        d.write("stale.tmp", "old");
        auto t = TempFile::create(AT_FDCWD, (d / "b.bin").string(),
                                  {.temp_name = (d / c.temp).string(), .existing = c.existing});
        ASSERT_EQ(bool(t), c.created) << c.temp << " " << static_cast<int>(c.existing);
        if (!t) continue;
        ASSERT_TRUE(writeInto(*t, "new"));
        ASSERT_TRUE(t->commit());
        EXPECT_EQ(read_file(d / "b.bin").value(), "new");
        EXPECT_FALSE(std::filesystem::exists(d / c.temp));
    }
    EXPECT_EQ(read_file(d / "a.bin").value(), "whole");  // never written through the link
}
