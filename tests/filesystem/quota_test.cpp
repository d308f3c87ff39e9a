#include "filesystem/quota.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/loop_mount.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::filesystem;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

namespace {

std::string slurp(const fsys::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Result<ProcessResult> run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.timeout = 60s;
    return run_process(Context::background(), argv, o);
}

using ktest::LoopMount;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on without a mount.
#define SKIP_UNLESS_MOUNTED(m) \
    if (!(m).why.empty()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: " << (m).why

// Stand-ins for the quota tools, first on PATH: each records its argument
// vector (one argument a line, then "--") and exits with $<TOOL>_RC.
class ToolStandIns {
public:
    // The body runs after the arguments are logged and before the exit, so a test can add output
    // or a hang and still see the call. For example, setquota called with -P 9 logs the lines
    // "-P", "9" and "-- setquota".
    explicit ToolStandIns(std::vector<std::string> tools, const std::string& body = "") {
        fsys::create_directories(bin_);
        for (const auto& t : tools) {
            // The script looks this variable up when it runs, so a test can set RC_setquota=4
            // after construction and the next call exits with 4; unset means 0.
            std::string rc = "RC_" + t;
            std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log().string() +
                                 "'\nprintf -- '-- " + t + "\\n' >> '" + log().string() + "'\n" + body +
                                 "\nexit ${" + rc + ":-0}\n";
            auto p = bin_ / t;
            std::ofstream(p) << script;
            fsys::permissions(p, fsys::perms::owner_all);
        }
        // Copied into old_ before setenv, since changing the variable may invalidate the pointer
        // getenv returned.
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        ::setenv("PATH", (bin_.string() + ":" + old_).c_str(), 1);
    }
    // Objects that overlap must end in reverse order of creation, as nested scopes do, or an outer
    // PATH would be overwritten by an inner one. If PATH was unset before, it is left empty, not
    // unset.
    ~ToolStandIns() { ::setenv("PATH", old_.c_str(), 1); }
    // Nothing but the stand-ins on PATH.
    void only() { ::setenv("PATH", bin_.c_str(), 1); }
    fsys::path log() const { return tmp_ / "calls.log"; }
    std::string calls() const { return slurp(log()); }

private:
    // Must stay ahead of bin_, whose initializer uses it. The destructor body restores PATH before
    // this folder goes away.
    ktest::TempDir tmp_;
    fsys::path bin_ = tmp_ / "bin";
    std::string old_;
};

}  // namespace

TEST(ProjectID, FromServerID) {
    // Surrounding blanks are trimmed and leading zeros accepted. 4294967295 is the largest value
    // 32 bits hold.
    for (auto [in, want] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"42", 42}, {" 42 ", 42}, {"\t42\n", 42}, {"4294967295", 4294967295u}, {"007", 7}}) {
        auto r = ProjektIDAus(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, want) << in;
    }
    // 4294967296 is one past the range and must not wrap to 0. Signs, trailing letters and inner
    // blanks are refused too, and the error quotes the input untrimmed.
    for (std::string bad : {"0", "-1", "+42", "4294967296", "99999999999", "4x", "", " ", "4 2"}) {
        auto r = ProjektIDAus(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "server-id " + quote(bad) + " taugt nicht als projekt-id");
    }
}

TEST(MountTable, LongestContainingMountPoint) {
    ktest::TempDir tmp;
    // Mount tables write a blank in a path as the octal escape \040, which has to be decoded
    // before comparing. The line with a single field must be skipped and not end the search.
    tmp.write("mounts",
              "rootfs / ext4 rw 0 0\n"
              "/dev/a /srv/data xfs rw,prjquota 0 0\n"
              "/dev/b /srv/data xfs rw 0 0\n"
              "/dev/c /srv/my\\040disk ext4 rw 0 0\n"
              "short\n");
    const std::string table = (tmp / "mounts").string();
    // Matching goes by whole path components: /srv/data2/x starts with the text /srv/data but
    // belongs to /. The path is also cleaned first, so /srv/data/../data2 counts as /srv/data2.
    for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/srv/data2/x", "/"},
             {"/srv/data", "/srv/data"},
             {"/srv/data/1/serverfiles", "/srv/data"},
             {"/srv/data/../data2", "/"},
             {"/srv/my disk/1", "/srv/my disk"},
             {"/etc", "/"}}) {
        auto mp = FindMountpoint(path, table);
        ASSERT_TRUE(mp) << path;
        EXPECT_EQ(*mp, want) << path;
    }
    auto none = FindMountpoint("/x", (tmp / "missing").string());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("failed to open /proc/mounts: ")) << none.error().text();

    tmp.write("nomounts", "rootfs /srv ext4 rw 0 0\n");
    // This table has no entry for /, so a path outside /srv has no containing mount point at all.
    auto outside = FindMountpoint("/etc", (tmp / "nomounts").string());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "no mountpoint found for path '/etc'");

    // The first of equally long mount points decides the options read.
    LinuxProjectQuotas q("/srv/data", {table, 5s});
    // The folder does not exist, so statfs fails before a type is known and Dateisystem stays
    // empty.
    auto p = q.PruefeProjektQuota("/nonexistent-folder-for-statfs");
    EXPECT_FALSE(p.Moeglich);
    EXPECT_EQ(p.Problem, "Dateisystem nicht erkennbar: statfs failed for '/nonexistent-folder-for-statfs': "
                         "No such file or directory");
    EXPECT_EQ(p.Dateisystem, "");
}

// The reasons of file systems that carry no project quota, on real mounts.
TEST(QuotaCheck, ReasonsWithoutQuota) {
    struct Case {
        std::string type, problem, advice;
    };
    for (const auto& c : std::vector<Case>{
             {"xfs", "Das Dateisystem ist ohne Projekt-Quota eingehaengt.",
              "In /etc/fstab bei {mp} die Option `prjquota` ergaenzen und neu einhaengen (bei / ist ein Neustart "
              "noetig)."},
             {"ext4", "Das Dateisystem ist ohne Projekt-Quota eingehaengt.",
              "`tune2fs -O project,quota <geraet>` und in /etc/fstab bei {mp} die Option `prjquota` ergaenzen."},
             {"tmpfs", "Projekt-Quotas gibt es auf tmpfs nicht.", "Moeglich sind sie auf XFS und ext4."}}) {
        SCOPED_TRACE(c.type);
        LoopMount m(c.type);
        SKIP_UNLESS_MOUNTED(m);
        fsys::create_directories(m.dir() / "7");
        LinuxProjectQuotas q(m.dir().string());
        auto p = q.PruefeProjektQuota((m.dir() / "7").string());
        EXPECT_FALSE(p.Moeglich);
        EXPECT_EQ(p.Dateisystem, c.type);
        EXPECT_EQ(p.Einhaengepunkt, m.dir().string());
        // The tool is named even though the check fails, except on tmpfs, where no tool would
        // help.
        EXPECT_EQ(p.Werkzeug, c.type == "xfs" ? "xfs_quota" : c.type == "ext4" ? "setquota" : "");
        EXPECT_EQ(p.Problem, c.problem);
        std::string advice = c.advice;
        // The mount directory is known only at run time, so the expected advice carries {mp} in
        // its place.
        if (auto at = advice.find("{mp}"); at != std::string::npos) advice.replace(at, 4, m.dir().string());
        EXPECT_EQ(p.Abhilfe, advice);

        // Setting repeats the check itself: a caller that skips PruefeProjektQuota gets the same
        // Problem behind a fixed prefix.
        auto set = q.SetzeProjektQuota(Context::background(), (m.dir() / "7").string(), 7, 1 << 20);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().text(), "projekt-quota nicht moeglich: " + c.problem);
    }
}

// Missing tools, then the argument vectors the tools get, on a real XFS and
// ext4 file system whose mount table entry is shown with prjquota.
TEST(QuotaSetting, XfsArgumentVectors) {
    LoopMount m("xfs");
    SKIP_UNLESS_MOUNTED(m);
    // Only the table claims prjquota; the mount itself is plain. The 5s bounds a tool's run.
    QuotaOptions o{m.tableWith("prjquota"), 5s};
    LinuxProjectQuotas q(m.dir().string(), o);
    const std::string dir = (m.dir() / "42" / "serverfiles").string();
    fsys::create_directories(dir);
    const std::string mp = m.dir().string();

    {
        ToolStandIns none({"unrelated"});
        none.only();
        auto p = q.PruefeProjektQuota(dir);
        EXPECT_FALSE(p.Moeglich);
        EXPECT_EQ(p.Problem, "Das Werkzeug xfs_quota ist nicht installiert.");
        EXPECT_EQ(p.Abhilfe, "Paket `xfsprogs` installieren.");
    }

    ToolStandIns tools({"xfs_quota"});
    auto p = q.PruefeProjektQuota(dir);
    EXPECT_TRUE(p.Moeglich) << p.Problem;
    EXPECT_EQ(p.Dateisystem, "xfs");
    // 10737418240 is 10 GiB. XFS gets the limit in bytes, unlike the KiB that setquota takes.
    ASSERT_TRUE(q.SetzeProjektQuota(Context::background(), dir, 42, 10737418240LL));
    ASSERT_TRUE(q.SetzeProjektQuota(Context::background(), dir, 42, 0));  // lifting the limit
    ASSERT_TRUE(q.SetzeProjektQuota(Context::background(), dir, 42, -3));
    // Each line is one argument, so the whole project command travels as a single string after -c.
    // Every setting logs this call first and the limit call second, also when the limit is 0; a
    // negative limit is sent as 0.
    const std::string project = "-x\n-c\nproject -s -p " + dir + " 42\n" + mp + "\n-- xfs_quota\n";
    EXPECT_EQ(tools.calls(), project + "-x\n-c\nlimit -p bhard=10737418240 42\n" + mp + "\n-- xfs_quota\n" +
                                 project + "-x\n-c\nlimit -p bhard=0 42\n" + mp + "\n-- xfs_quota\n" + project +
                                 "-x\n-c\nlimit -p bhard=0 42\n" + mp + "\n-- xfs_quota\n");

    // Files that belong to no project carry id 0, so a limit on it would not be tied to one
    // server.
    auto zero = q.SetzeProjektQuota(Context::background(), dir, 0, 1);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "projekt-id 0 ist reserviert");

    // A folder that xfs_quota would split into words never reaches it.
    fsys::create_directories(m.dir() / "a b");
    auto blank = q.SetzeProjektQuota(Context::background(), (m.dir() / "a b").string(), 5, 1);
    ASSERT_FALSE(blank);
    EXPECT_NE(blank.error().text().find("xfs_quota kann es nicht annehmen"), std::string::npos);

    // A failing tool: its name, exit status and trimmed output.
    ::setenv("RC_xfs_quota", "3", 1);
    auto failed = q.SetzeProjektQuota(Context::background(), dir, 42, 1);
    ::unsetenv("RC_xfs_quota");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "projekt zuordnen: xfs_quota fehlgeschlagen: exit status 3 ()");
}

// ext4 needs the project feature for the ids the walk sets; a kernel built
// without quota support cannot mount such a file system.
#define EXT4_PROJECT_MOUNT(m)                                                                                  \
    LoopMount m("ext4", "prjquota", {"-O", "project,quota"});                                                \
    if (!(m).why.empty())                                                                                    \
    GTEST_SKIP() << "*** ÜBERSPRUNGEN: ext4 mit Projekt-IDs nicht einhängbar (Kernel ohne Quota-Unterstützung?): " \
                 << (m).why

TEST(QuotaSetting, Ext4ArgumentVectorsAndKiB) {
    {
        // chattr is no longer needed beside setquota.
        LoopMount plain("ext4");
        SKIP_UNLESS_MOUNTED(plain);
        fsys::create_directories(plain.dir() / "9");
        LinuxProjectQuotas q(plain.dir().string(), {plain.tableWith("prjquota"), 5s});
        ToolStandIns onlySetquota({"setquota"});
        // With the rest of PATH gone, the check can find setquota and nothing else. This mount
        // also lacks the project feature, which the check does not notice; only setting an id
        // does.
        onlySetquota.only();
        auto p = q.PruefeProjektQuota((plain.dir() / "9").string());
        EXPECT_TRUE(p.Moeglich) << p.Problem;
    }
    // Declares m in this scope and may skip the test, so the macro cannot be wrapped in a block of
    // its own.
    EXT4_PROJECT_MOUNT(m);
    LinuxProjectQuotas q(m.dir().string(), {m.tableWith("prjquota"), 5s});
    const std::string dir = (m.dir() / "9").string();
    fsys::create_directories(dir);
    const std::string mp = m.dir().string();

    // Bytes are rounded up to KiB so that a small limit never becomes 0, which means no limit:
    // 1025 gives 2. The last case is 2^63-1, which must give 2^53; adding 1023 before dividing
    // would overflow there.
    for (auto [bytes, kib] : std::vector<std::pair<std::int64_t, std::string>>{
             {1, "1"}, {1024, "1"}, {1025, "2"}, {0, "0"}, {-1, "0"}, {10737418240LL, "10485760"},
             {9223372036854775807LL, "9007199254740992"}}) {
        ToolStandIns tools({"setquota"});
        ASSERT_TRUE(q.SetzeProjektQuota(Context::background(), dir, 9, bytes)) << bytes;
        // After the id come the soft and hard block limits, then the soft and hard inode limits.
        // Only the hard block limit is set; 0 leaves the others unlimited.
        EXPECT_EQ(tools.calls(), "-P\n9\n0\n" + kib + "\n0\n0\n" + mp + "\n-- setquota\n") << bytes;
    }

    // The step's failure names it.
    ToolStandIns failing({"setquota"}, "echo '  kaputt  '");
    ::setenv("RC_setquota", "4", 1);
    // The ids were set without trouble, so the error names the second step. The tool's padded
    // output appears trimmed.
    auto r = q.SetzeProjektQuota(Context::background(), dir, 9, 1);
    ::unsetenv("RC_setquota");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "grenze setzen: setquota fehlgeschlagen: exit status 4 (kaputt)");
}

namespace {

// O_NOFOLLOW makes a link as last component fail instead of reporting its target. Do not pass a
// FIFO: opening one for reading blocks until a writer comes. On failure the struct is all zero and
// the test is marked failed, so an id of 0 cannot pass unnoticed.
struct fsxattr xattrOf(int dirfd, const char* name) {
    struct fsxattr fa {};
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd) << name;
    if (fd) {
        EXPECT_EQ(::ioctl(fd.get(), FS_IOC_FSGETXATTR, &fa), 0) << name;
    }
    return fa;
}

// What SteamCMD folders hold and chattr -R stops at: links absolute,
// relative and out of the tree, a FIFO, a socket, and a tree deeper than
// any fixed limit. Returns the folder outside that one link points to.
fsys::path plantSteamShapedTree(const fsys::path& dir) {
    // A sibling of dir on the same file system, so a walk that followed the link could really
    // change the id there.
    const fsys::path outside = dir.parent_path() / "outside";
    fsys::create_directories(outside);
    std::ofstream(outside / "target") << "t";
    fsys::create_directories(dir / "steamcmd/linux64");
    std::ofstream(dir / "steamcmd/linux64/steamclient.so") << "so";
    fsys::create_directories(dir / ".steam");
    fsys::create_symlink("/home/container/steamcmd/linux64", dir / ".steam/sdk64");
    fsys::create_symlink("../shared", dir / "rel");
    fsys::create_symlink(outside / "target", dir / "out");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(::mknod((dir / "sock").c_str(), S_IFSOCK | 0644, 0), 0);
    // The callback gets an open folder descriptor and creates "bottom" relative to it, so no path
    // of full depth is needed.
    ktest::make_deep_tree(dir / "deep", 601, [](int fd) {
        UniqueFd f(::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    return outside;
}

// Every folder and file of the planted tree carries the id (folders also
// the inherit flag); the link's target outside does not.
void expectProjectIds(const fsys::path& dir, const fsys::path& outside, std::uint32_t id) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    for (const char* folder : {".", "steamcmd", "steamcmd/linux64", ".steam", "deep"}) {
        auto fa = xattrOf(d.get(), folder);
        EXPECT_EQ(fa.fsx_projid, id) << folder;
        EXPECT_TRUE(fa.fsx_xflags & FS_XFLAG_PROJINHERIT) << folder;
    }
    EXPECT_EQ(xattrOf(d.get(), "steamcmd/linux64/steamclient.so").fsx_projid, id);
    // Running the same helper over the existing tree leads back to the planted folder. "bottom" is
    // opened without O_CREAT, so it must be the file planted earlier.
    ktest::make_deep_tree(dir / "deep", 601, [&](int fd) {
        EXPECT_EQ(xattrOf(fd, ".").fsx_projid, id);
        EXPECT_EQ(xattrOf(fd, "bottom").fsx_projid, id);
    });
    UniqueFd o(::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(xattrOf(o.get(), "target").fsx_projid, 0u);
    EXPECT_EQ(xattrOf(o.get(), ".").fsx_projid, 0u);
    // Links, the FIFO and the socket are still there, untouched.
    for (const char* n : {".steam/sdk64", "rel", "out", "fifo", "sock"})
        EXPECT_TRUE(fsys::exists(fsys::symlink_status(dir / n))) << n;
}

}  // namespace

// The ids themselves, set by the walk and read back: on ext4 through the
// whole setting (setquota a stand-in), and the same walk on XFS, whose
// kernel side takes project ids without quota support.
TEST(QuotaSetting, Ext4IdsSetThroughLinksFifosAndDepth) {
    EXT4_PROJECT_MOUNT(m);
    const fsys::path dir = m.dir() / "9";
    auto outside = plantSteamShapedTree(dir);
    LinuxProjectQuotas q(m.dir().string(), {m.tableWith("prjquota"), 5s});
    ToolStandIns tools({"setquota"});
    // A start that is stopped meanwhile ends the walk, and no limit is set.
    const Context stopped = Context::background().with_cancel();
    stopped.cancel();
    // The context is cancelled before the call, so the outcome does not depend on timing. The
    // empty log shows that setquota was not reached.
    auto cut = q.SetzeProjektQuota(stopped, dir.string(), 9, 1 << 20);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text().find("context canceled"), std::string::npos) << cut.error().text();
    EXPECT_EQ(tools.calls(), "");
    // The same folder is set again after the aborted attempt, which must not stand in the way. 1
    // << 20 bytes reach setquota as 1024 KiB.
    auto r = q.SetzeProjektQuota(Context::background(), dir.string(), 9, 1 << 20);
    ASSERT_TRUE(r) << r.error().text();
    expectProjectIds(dir, outside, 9);
    EXPECT_EQ(tools.calls(), "-P\n9\n0\n1024\n0\n0\n" + m.dir().string() + "\n-- setquota\n");
}

TEST(QuotaSetting, ProjectIdWalkOnXfs) {
    LoopMount m("xfs");
    SKIP_UNLESS_MOUNTED(m);
    const fsys::path dir = m.dir() / "77";
    auto outside = plantSteamShapedTree(dir);
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    // A start stopped meanwhile ends the walk over the tenant's tree.
    const Context stopped = Context::background().with_cancel();
    stopped.cancel();
    auto cut = SetzeProjektIDImBaum(d.get(), dir.string(), 77, stopped);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "projekt-id setzen: context canceled");
    // Uses the same descriptor as the cancelled call, so the walk must leave the caller's
    // descriptor open.
    auto r = SetzeProjektIDImBaum(d.get(), dir.string(), 77);
    ASSERT_TRUE(r) << r.error().text();
    expectProjectIds(dir, outside, 77);
}

TEST(QuotaSetting, FolderMustLieInsideBase) {
    LoopMount m("ext4");
    SKIP_UNLESS_MOUNTED(m);
    // The base lies below the mount point, so "outside" shares its file system and only the base
    // check can turn it away.
    const fsys::path base = m.dir() / "base";
    fsys::create_directories(base / "1");
    fsys::create_directories(m.dir() / "outside");
    fsys::create_symlink(m.dir() / "outside", base / "link");
    LinuxProjectQuotas q(base.string(), {m.tableWith("prjquota"), 5s});
    ToolStandIns tools({"setquota"});

    // One folder plainly outside, one that leaves through .. and one that leaves through a link;
    // comparing path prefixes alone would let the last two pass.
    for (const fsys::path& bad : {m.dir() / "outside", base / ".." / "outside", base / "link"}) {
        auto r = q.SetzeProjektQuota(Context::background(), bad.string(), 1, 1);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("verzeichnis " + bad.string() + " liegt nicht im Basisverzeichnis " +
                                                 base.string()))
            << r.error().text();
    }
    // The target does not exist yet, so this also shows that nothing is created through the link.
    EXPECT_FALSE(q.SetzeProjektQuota(Context::background(), (base / "link" / "deeper").string(), 1, 1));
    EXPECT_FALSE(fsys::exists(m.dir() / "outside" / "deeper"));
    EXPECT_EQ(tools.calls(), "");

    // A missing folder fails the check (statfs) before anything is created.
    const fsys::path fresh = base / "1" / "serverfiles";
    auto missing = q.SetzeProjektQuota(Context::background(), fresh.string(), 1, 1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("projekt-quota nicht moeglich: Dateisystem nicht erkennbar"));
    EXPECT_FALSE(fsys::exists(fresh));

    // Inside the base, the cleaned path is set: on this plain ext4 (no
    // project feature) the kernel refuses the id, and the error says so.
    auto inside = q.SetzeProjektQuota(Context::background(), (base / "1" / "." / "").string(), 1, 1);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().text(),
              "projekt-id setzen: FS_IOC_FSSETXATTR " + (base / "1").string() + ": Operation not supported");
    // On ext4 the ids come before the limit, so a refused id means setquota is not called.
    EXPECT_EQ(tools.calls(), "");
}

TEST(QuotaSetting, HangingToolIsKilled) {
    LoopMount m("xfs");
    SKIP_UNLESS_MOUNTED(m);
    // The table says pquota here, which the check accepts just like prjquota.
    LinuxProjectQuotas q(m.dir().string(), {m.tableWith("pquota"), 300ms});
    // exec replaces the shell with sleep, so killing the started process ends the sleep itself and
    // leaves no child behind.
    ToolStandIns tools({"xfs_quota"}, "exec /bin/sleep 600");
    auto t0 = std::chrono::steady_clock::now();
    auto r = q.SetzeProjektQuota(Context::background(), m.dir().string(), 3, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "projekt zuordnen: xfs_quota ueberschritt die Zeitgrenze");
    // Far above the 300ms limit, to allow for slow machines, and far below the 600 seconds the
    // tool would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

// The real thing, where the kernel supports project quotas.
TEST(QuotaSetting, RealXfsProjectQuota) {
    LoopMount m("xfs", "prjquota");
    SKIP_UNLESS_MOUNTED(m);
    if (!find_executable("xfs_quota")) GTEST_SKIP() << "*** ÜBERSPRUNGEN: xfs_quota fehlt (Paket xfsprogs)";
    LinuxProjectQuotas q(m.dir().string());
    const std::string dir = (m.dir() / "77").string();
    fsys::create_directories(dir);
    auto p = q.PruefeProjektQuota(dir);
    ASSERT_TRUE(p.Moeglich) << p.Problem;
    // 64 << 20 bytes are 67108864, or 65536 KiB, the unit in which xfs_quota reports blocks; that
    // number is looked for in the report below.
    ASSERT_TRUE(q.SetzeProjektQuota(Context::background(), dir, 77, 64ll << 20));
    auto report = run({"xfs_quota", "-x", "-c", "report -p -b -N", m.dir().string()});
    ASSERT_TRUE(report && report->success());
    EXPECT_NE(report->output.find("65536"), std::string::npos) << report->output;
}
