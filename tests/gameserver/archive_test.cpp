// Backups and migration archives against the host's tar, in a temporary base.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "common/fs.hpp"
#include "support/runtime_setup.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/backup.hpp"
#include "gameserver/install.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/migration.hpp"
#include "support/fake_engine.hpp"
#include "security/digest.hpp"
#include "support/log_capture.hpp"
#include "support/loop_mount.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

// One member of a hand-made archive. size, when set, is what the header
// declares instead of the data's length.
struct Member {
    std::string name;
    char type = '0';
    std::string data;
    std::string link;
    unsigned mode = 0644;
    std::optional<std::size_t> size = std::nullopt;
    unsigned devmajor = 0, devminor = 0;
    unsigned long long mtime = 0;
};

void octal(char* dst, std::size_t len, unsigned long long v) {
    std::snprintf(dst, len, "%0*llo", static_cast<int>(len - 1), v);
}

std::string header(const Member& m) {
    char h[512] = {};
    std::strncpy(h, m.name.c_str(), 100);
    octal(h + 100, 8, m.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, m.size.value_or(m.data.size()));
    octal(h + 136, 12, m.mtime);
    h[156] = m.type;
    std::strncpy(h + 157, m.link.c_str(), 100);
    std::memcpy(h + 257, "ustar\0" "00", 8);
    octal(h + 329, 8, m.devmajor);
    octal(h + 337, 8, m.devminor);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : std::string(h, 512)) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, 512);
}

// A pax record "<len> key=value\n".
std::string pax(const std::string& key, const std::string& value) {
    std::string rec = " " + key + "=" + value + "\n";
    std::size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return std::to_string(len) + rec;
}

std::string tarOf(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) {
        out += header(m);
        out += m.data;
        out.append((512 - m.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

// The header of a character device /dev/null would be, as data of another member.
const std::string kDisk = header(Member{"./disk", '3', "", "", 0666, 0, 1, 3});

void writeGz(const fs::path& p, const std::string& data) {
    gzFile g = gzopen(p.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every device node, FIFO or socket below dir (links not followed).
std::vector<std::string> specialFiles(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            out.push_back(it->path().string());
    }
    return out;
}

// The entries of a folder, for "nothing left beside it".
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A manager over a temporary base directory with a runtime user of 4242:4243.
struct Base {
    ktest::TempDir dir;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    explicit Base(const fs::path& base = {}) : root(base.empty() ? dir.path() : base) {
        cfg->Filesystem.BaseDirectory = root.string();
        cfg->System.UID = 4242;
        cfg->System.GID = 4243;
        rt->config = cfg;
        ktest::connectTestDocker(*rt, engine, root.string(), "korvane");
    }
    fs::path root;
    fs::path files(const std::string& id) const { return root / id / "serverfiles"; }
    void put(const std::string& id, const std::string& rel, const std::string& content) const {
        auto p = files(id) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    fs::path archive(const std::string& id, const std::string& name) const {
        return root / "backups" / id / (name + ".tar.gz");
    }
    // Plants a hand-made archive as the backup name of id.
    void plant(const std::string& id, const std::string& name, const std::string& tar) const {
        fs::create_directories(root / "backups" / id);
        writeGz(archive(id, name), tar);
    }
};

}  // namespace

// Archives the daemon did not pack: one reader decides where each member ends
// and what is made (a folder's declared body is read as the next header, as
// GNU tar reads it, so the hidden device is seen and refused), and a refused
// archive leaves the server's files as they were.
TEST(Archive, CraftedArchivesNeverMakeDevicesAndRefusalsLeaveTheFilesAlone) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        const char* refusal;  // part of the error; nullptr: the restore succeeds
    } cases[] = {
        {"folder header that declares a size, a device in its data",
         {{"./d/", '5', kDisk, "", 0755}, {"./after.txt", '0', "x"}}, "ist ein Gerät"},
        {"pax size on a folder, a device in its data",
         {{"./PaxHeaders/d", 'x', pax("size", "512")}, {"./d/", '5', "", "", 0755}, {"./raw", '0', kDisk, "", 0644, 0}},
         "ist ein Gerät"},
        {"\"name/\" as a regular entry with a device in its data", {{"./d/", '0', kDisk, "", 0755}}, "ist ein Gerät"},
        {"plain device member", {{"./ok.txt", '0', "fine"}, {"./disk", '3', "", "", 0666, 0, 1, 3}},
         "ist ein Gerät"},
        {"block device member", {{"./sda", '4', "", "", 0666, 0, 8, 0}}, "ist ein Gerät"},
        {"fifo member (skipped)", {{"./p", '6'}, {"./ok.txt", '0', "fine"}}, nullptr},
        {"hard link out", {{"./h", '1', "", "../x"}}, "verweist aus dem Ziel heraus"},
        {"absolute hard link", {{"./h", '1', "", "/etc/passwd"}}, "verweist aus dem Ziel heraus"},
        {"hard link onto a link", {{"./l", '2', "", "/etc/passwd"}, {"./h", '1', "", "./l"}},
         "verweist auf keine schon entpackte Datei"},
        {"hard link onto nothing made", {{"./h", '1', "", "./nope"}}, "verweist auf keine schon entpackte Datei"},
        {"dot-dot name", {{"./ok.txt", '0', "fine"}, {"./a/../../x", '0', "bad"}}, "führt aus dem Ziel heraus"},
        {"absolute name", {{"/etc/passwd", '0', "x"}}, "führt aus dem Ziel heraus"},
        {"member below a link", {{"./l", '2', "", "/tmp"}, {"./l/x", '0', "bad"}}, "liegt unter einem Link"},
        {"volume label (nothing to make)", {{"./v", 'V', ""}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Base b;
        b.put("7", "keep.txt", "mine");
        b.plant("7", "crafted", tarOf(c.members));
        auto st = RestoreGameserver(b.mgr, Context::background(), "7", "crafted");
        EXPECT_EQ(specialFiles(b.root), std::vector<std::string>{});
        if (c.refusal) {
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().text().find(c.refusal), std::string::npos) << st.error().text();
            EXPECT_TRUE(st.error().text().starts_with("backup-archiv ungültig: ")) << st.error().text();
            EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "mine");
            EXPECT_FALSE(fs::exists(b.files("7") / "ok.txt"));
        } else {
            EXPECT_TRUE(st) << st.error().text();
        }
        EXPECT_FALSE(fs::exists(b.root / "7" / "x"));
        EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});  // no copy left
    }
}

TEST(Archive, DamagedArchivesAreRefusedBeforeAnythingIsSwapped) {
    Base b;
    b.put("7", "a.txt", std::string(200000, 'a'));
    b.put("7", "b/c.txt", "c");
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "real"));
    const std::string bytes = slurp(b.archive("7", "real"));
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"trailer cut", bytes.substr(0, bytes.size() - 4)},
        {"flipped byte", [&] { auto x = bytes; x[x.size() / 2] ^= 0x55; return x; }()},
        {"plain tar", tarOf({{"./f", '0', "x"}})},
        {"empty file", ""},
    };
    b.put("7", "a.txt", "now");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(b.archive("7", "bad"), std::ios::binary | std::ios::trunc) << c.data;
        auto st = RestoreGameserver(b.mgr, Context::background(), "7", "bad");
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with("backup-archiv ungültig: ")) << st.error().text();
        EXPECT_EQ(slurp(b.files("7") / "a.txt"), "now");
        EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});
    }
}

TEST(Backup, RoundTripRestoresFilesHandsThemToTheRuntimeUserAndStripsSetuid) {
    Base b;
    b.put("7", "game/server.cfg", "v1");
    b.put("7", "bin/run", "#!/bin/sh");
    fs::create_symlink("game/server.cfg", b.files("7") / "cfg-link");
    ::chmod((b.files("7") / "bin/run").c_str(), 04755);

    auto res = BackupGameserver(b.mgr, Context::background(), "7", "nightly");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->FilePath, (b.dir / "backups/7/nightly.tar.gz").string());
    EXPECT_EQ(res->SizeBytes, static_cast<std::int64_t>(fs::file_size(res->FilePath)));
    EXPECT_TRUE(res->Duration.ends_with("ms") || res->Duration.ends_with("s"));
    EXPECT_EQ((fs::status(b.dir / "backups/7").permissions() & fs::perms::all), fs::perms(0750));

    b.put("7", "game/server.cfg", "v2");
    b.put("7", "game/new.txt", "later");
    ::chmod(b.files("7").c_str(), 0711);
    ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "nightly"));

    EXPECT_EQ(slurp(b.files("7") / "game/server.cfg"), "v1");
    EXPECT_FALSE(fs::exists(b.files("7") / "game/new.txt"));
    EXPECT_EQ(fs::read_symlink(b.files("7") / "cfg-link"), "game/server.cfg");
    struct stat st{};
    ASSERT_EQ(::stat((b.files("7") / "bin/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
    ASSERT_EQ(::stat(b.files("7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);  // the folder keeps its mode
    // Nothing left beside the folder.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(b.dir / "7")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Backup, FailuresLeaveArchivesAndFilesAsTheyWere) {
    Base b;
    b.put("7", "f.txt", "old");
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "keep"));
    const auto archive = b.dir / "backups/7/keep.tar.gz";
    const std::string before = slurp(archive);

    // A backup that does not finish never removes the earlier archive.
    auto cancelled = Context::background().with_cancel();
    cancelled.cancel();
    b.put("7", "f.txt", "new");
    EXPECT_FALSE(BackupGameserver(b.mgr, cancelled, "7", "keep"));
    EXPECT_EQ(slurp(archive), before);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(b.dir / "backups/7")) ++entries;
    EXPECT_EQ(entries, 1);

    // A damaged archive is refused before the server's files are touched.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << before.substr(0, before.size() / 2);
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "keep");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("backup-archiv ungültig: ")) << st.error().text();
    EXPECT_EQ(slurp(b.files("7") / "f.txt"), "new");

    // A member leading outside stops the restore; what came before it never reaches the folder.
    writeGz(archive, tarOf({{"./ok.txt", '0', "fine"}, {"./../escaped.txt", '0', "bad"}}));
    auto out = RestoreGameserver(b.mgr, Context::background(), "7", "keep");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("führt aus dem Ziel heraus"), std::string::npos) << out.error().text();
    EXPECT_FALSE(fs::exists(b.dir / "7/escaped.txt"));
    EXPECT_FALSE(fs::exists(b.files("7") / "ok.txt"));
    EXPECT_EQ(slurp(b.files("7") / "f.txt"), "new");
    int beside = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(b.dir / "7")) ++beside;
    EXPECT_EQ(beside, 1);

    auto missing = RestoreGameserver(b.mgr, Context::background(), "7", "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "backup-archiv nicht gefunden: " + (b.dir / "backups/7/nope.tar.gz").string());

    EXPECT_TRUE(DeleteBackupArchive(b.mgr, "7", "keep"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(DeleteBackupArchive(b.mgr, "7", "keep"));  // already gone
}

TEST(Backup, NamesThatAreNoPlainNamesAreRefusedBeforeAnythingIsTouched) {
    Base b;
    b.put("7", "f.txt", "x");
    for (std::string bad : {"../x", "a/b", "", ".", ".."}) {
        EXPECT_FALSE(BackupGameserver(b.mgr, Context::background(), "7", bad)) << bad;
        EXPECT_FALSE(BackupGameserver(b.mgr, Context::background(), bad, "n")) << bad;
        EXPECT_FALSE(RestoreGameserver(b.mgr, Context::background(), "7", bad)) << bad;
        EXPECT_FALSE(DeleteBackupArchive(b.mgr, bad, "n")) << bad;
    }
    EXPECT_FALSE(fs::exists(b.dir / "backups"));
    EXPECT_FALSE(fs::exists(b.dir / "x.tar.gz"));
}

TEST(Migration, PathsOutsideTheBaseAreRefused) {
    Base b;
    b.put("7", "f.txt", "x");
    fs::create_directories(b.dir / "7/serverfiles/out");
    ktest::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), b.dir / "7/serverfiles/out/link");
    const std::string base = b.dir.path().string();
    for (std::string bad : {std::string("/etc/x.tar.gz"), base + "/../x.tar.gz", base + "-sibling/x.tar.gz",
                            std::string("relative/x.tar.gz"), base, base + "/7/serverfiles/out/link/x.tar.gz"}) {
        EXPECT_FALSE(CreateMigrationBackup(b.mgr, Context::background(), "7", bad)) << bad;
        EXPECT_FALSE(ReadMigrationBackup(b.mgr, Context::background(), bad)) << bad;
        EXPECT_FALSE(WriteMigrationBackup(b.mgr, Context::background(), "eA==", bad)) << bad;
        EXPECT_FALSE(CleanupMigrationBackup(b.mgr, Context::background(), bad)) << bad;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(Migration, ChecksumsAgreeAcrossPackReadWriteAndRestore) {
    Base src, dst;
    src.put("7", "world/level.dat", std::string(5000, 'w'));
    const std::string arc = (src.dir / "migrate/7.tar.gz").string();
    auto made = CreateMigrationBackup(src.mgr, Context::background(), "7", arc);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->SizeBytes, static_cast<std::int64_t>(fs::file_size(arc)));

    auto read = ReadMigrationBackup(src.mgr, Context::background(), arc);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Checksum, made->Checksum);
    // Too large for one frame: a clear error instead of a huge frame.
    auto capped = ReadMigrationBackup(src.mgr, Context::background(), arc, 10);
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().text().find("zu groß"), std::string::npos);

    const std::string target = (dst.dir / "incoming/new/7.tar.gz").string();
    auto wrote = WriteMigrationBackup(dst.mgr, Context::background(), read->Base64, target);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, made->Checksum);
    EXPECT_EQ((fs::status(dst.dir / "incoming/new").permissions() & fs::perms::all), fs::perms(0750));
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms(0644));

    // A wrong checksum is caught before anything is unpacked.
    dst.put("7", "keep.txt", "mine");
    auto wrong = RestoreMigrationBackup(dst.mgr, Context::background(), "7", target, std::string(64, '0'));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(fs::exists(dst.files("7") / "keep.txt"));

    ASSERT_TRUE(RestoreMigrationBackup(dst.mgr, Context::background(), "7", target, made->Checksum));
    EXPECT_EQ(slurp(dst.files("7") / "world/level.dat"), std::string(5000, 'w'));
    EXPECT_FALSE(fs::exists(dst.files("7") / "keep.txt"));

    EXPECT_TRUE(CleanupMigrationBackup(dst.mgr, Context::background(), target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(CleanupMigrationBackup(dst.mgr, Context::background(), target));  // already gone
}

TEST(Migration, BadBase64WritesNothing) {
    Base b;
    const std::string target = (b.dir / "in/x.tar.gz").string();
    auto r = WriteMigrationBackup(b.mgr, Context::background(), "not base64!", target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("base64 dekodieren fehlgeschlagen: "));
    EXPECT_FALSE(fs::exists(b.dir / "in"));
    // Line breaks inside the text are skipped.
    auto ok = WriteMigrationBackup(b.mgr, Context::background(), "aGVs\r\nbG8=", target);
    ASSERT_TRUE(ok);
    EXPECT_EQ(slurp(target), "hello");
    EXPECT_EQ(*ok, security::Sha256Hex("hello"));
}

namespace {

// A tree as SteamCMD and a game leave it: files, nested folders, an absolute
// link into the container's own paths, relative links in and out, a FIFO, a
// socket, a hard-linked pair and a 64 MiB file that is all hole but one block.
void steamTree(const Base& b, const std::string& id) {
    const fs::path r = b.files(id);
    b.put(id, "game/bin/server", "ELF");
    b.put(id, "game/cfg/server.cfg", "hostname x");
    b.put(id, "steamcmd/linux64/steamclient.so", "so");
    fs::create_directories(r / ".steam");
    fs::create_symlink("/home/container/steamcmd/linux64", r / ".steam/sdk64");
    fs::create_symlink("../game/cfg", r / "steamcmd/cfg");
    fs::create_symlink("../shared", r / "shared");
    ASSERT_EQ(::mkfifo((r / "game/console.pipe").c_str(), 0600), 0);
    ASSERT_EQ(::link((r / "game/bin/server").c_str(), (r / "game/bin/server.hard").c_str()), 0);
    UniqueFd sparse(::open((r / "game/world.db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sparse);
    ASSERT_EQ(::pwrite(sparse.get(), "data", 4, 32 << 20), 4);
    ASSERT_EQ(::ftruncate(sparse.get(), 64 << 20), 0);
}

}  // namespace

TEST(Backup, SteamShapedTreeRoundTripsWithLinksAsLinksHolesAsHolesAndTheFifoNamed) {
    Base b;
    steamTree(b, "7");
    auto res = BackupGameserver(b.mgr, Context::background(), "7", "steam");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Skipped, (std::vector<std::string>{"./game/console.pipe (FIFO)"}));
    EXPECT_LT(res->SizeBytes, 1 << 20);  // the hole is not packed as zeros
    // What GNU tar reads of it is the same tree.
    auto listed = run_process(Context::background(), {"tar", "-tzf", res->FilePath});
    ASSERT_TRUE(listed && listed->success()) << (listed ? listed->error_output : listed.error().text());
    EXPECT_NE(listed->output.find("./game/world.db"), std::string::npos) << listed->output;

    fs::remove_all(b.files("7") / "game");
    b.put("7", "game/new.txt", "later");
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "steam");
    ASSERT_TRUE(st) << st.error().text();
    const fs::path r = b.files("7");
    EXPECT_EQ(fs::read_symlink(r / ".steam/sdk64"), "/home/container/steamcmd/linux64");
    EXPECT_EQ(fs::read_symlink(r / "steamcmd/cfg"), "../game/cfg");
    EXPECT_EQ(fs::read_symlink(r / "shared"), "../shared");
    EXPECT_EQ(slurp(r / "game/cfg/server.cfg"), "hostname x");
    EXPECT_FALSE(fs::exists(r / "game/new.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r / "game/console.pipe")));
    struct stat a{}, h{}, w{}, l{};
    ASSERT_EQ(::stat((r / "game/bin/server").c_str(), &a), 0);
    ASSERT_EQ(::stat((r / "game/bin/server.hard").c_str(), &h), 0);
    EXPECT_EQ(a.st_ino, h.st_ino);
    ASSERT_EQ(::stat((r / "game/world.db").c_str(), &w), 0);
    EXPECT_EQ(w.st_size, 64 << 20);
    EXPECT_LT(w.st_blocks * 512, 1 << 20) << "holes became data";
    ASSERT_EQ(::lstat((r / ".steam/sdk64").c_str(), &l), 0);
    EXPECT_EQ(l.st_uid, 4242u);  // links are handed over too, as they are made
    EXPECT_EQ(specialFiles(b.root), std::vector<std::string>{});
}

TEST(Backup, TreesOfAnyDepthBackUpAndRestore) {
    Base b;
    b.put("7", "top.txt", "t");
    UniqueFd cur(::open(b.files("7").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 601; ++i) {
        ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
        cur = UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cur);
    }
    ASSERT_TRUE(write_file_atomic_at(cur.get(), "bottom.txt", "deep", {}, "bottom.txt"));
    cur = UniqueFd();
    auto res = BackupGameserver(b.mgr, Context::background(), "7", "deep");
    ASSERT_TRUE(res) << res.error().text();
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "deep");
    ASSERT_TRUE(st) << st.error().text();
    std::string rel;
    for (int i = 0; i < 601; ++i) rel += "d/";
    UniqueFd root(::open(b.files("7").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto fd = open_beneath(root.get(), rel + "bottom.txt", O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(read_fd(fd->get(), "bottom.txt").value(), "deep");
    // (The old 601-level tree is removed after the swap by remove_tree_at;
    // until that walks any depth a copy of it may stay beside, logged.)
}

TEST(Backup, UnpackingStopsAtTheDiskLimitAndLeavesTheFilesAsTheyWere) {
    Base b;
    b.put("7", "keep.txt", "mine");
    b.plant("7", "big", tarOf({{"./a.bin", '0', std::string(6000, 'a')}, {"./b.bin", '0', std::string(6000, 'b')}}));
    UniqueFd in(::open(b.archive("7", "big").c_str(), O_RDONLY | O_CLOEXEC));
    UnpackOptions opts;
    opts.limit_bytes = 10000;
    auto st = UnpackReplacing(Context::background(), in.get(), b.files("7").string(), Owner{4242, 4243},
                              RestoreLog{"Restore"}, opts);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("überschreitet die Platzgrenze des Servers (10000 Bytes)"), std::string::npos)
        << st.error().text();
    EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "mine");
    EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});
    opts.limit_bytes = 12000;
    EXPECT_TRUE(UnpackReplacing(Context::background(), in.get(), b.files("7").string(), Owner{4242, 4243},
                                RestoreLog{"Restore"}, opts));
}

TEST(Backup, ArchivesOfTheHostsTarStillRestore) {
    Base b;
    steamTree(b, "7");
    fs::remove(b.files("7") / "game/console.pipe");
    const fs::path arc = b.archive("7", "old");
    fs::create_directories(arc.parent_path());
    auto r = run_process(Context::background(), {"tar", "-czf", arc.string(), "-C", b.files("7").string(), "."});
    ASSERT_TRUE(r && r->success());
    fs::remove_all(b.files("7"));
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "old");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(fs::read_symlink(b.files("7") / ".steam/sdk64"), "/home/container/steamcmd/linux64");
    EXPECT_EQ(slurp(b.files("7") / "game/bin/server.hard"), "ELF");
    EXPECT_EQ(fs::file_size(b.files("7") / "game/world.db"), 64u << 20);
    struct stat st2{};
    ASSERT_EQ(::stat(b.files("7").c_str(), &st2), 0);
    EXPECT_EQ(st2.st_uid, 4242u);
}

TEST(Backup, RestoresAreRefusedWhileTheServersContainerRuns) {
    Base b;
    b.put("7", "keep.txt", "mine");
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "n"));
    const std::string arc = (b.root / "migrate.tar.gz").string();
    ASSERT_TRUE(CreateMigrationBackup(b.mgr, Context::background(), "7", arc));
    b.put("7", "keep.txt", "newer");
    b.engine->list = [] { return Result<nlohmann::json>(nlohmann::json::array({ktest::FakeEngine::container("c0ffee", "7", "running")})); };
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "server 7 läuft noch (container c0ffee): erst stoppen, dann wiederherstellen");
    auto mig = RestoreMigrationBackup(b.mgr, Context::background(), "7", arc);
    ASSERT_FALSE(mig);
    EXPECT_NE(mig.error().text().find("läuft noch"), std::string::npos);
    EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "newer");
    // A stopped container is no obstacle.
    b.engine->list = [] { return Result<nlohmann::json>(nlohmann::json::array({ktest::FakeEngine::container("c0ffee", "7", "exited")})); };
    ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "n"));
    EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "mine");
}

// A restore and an install or update of one server never overlap: the swap
// would replace the tree the install fills, and its files would be lost.
TEST(Backup, RestoresInstallsAndBackupsOfOneServerExcludeEachOther) {
    Base b;
    b.put("7", "keep.txt", "mine");
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "n"));
    const std::string arc = (b.root / "migrate.tar.gz").string();
    ASSERT_TRUE(CreateMigrationBackup(b.mgr, Context::background(), "7", arc));
    b.put("7", "keep.txt", "newer");

    ASSERT_TRUE(b.mgr.BeginInstall("7"));
    const std::string refused = "server 7 wird gerade installiert oder aktualisiert: erst abwarten, dann wiederherstellen";
    auto st = RestoreGameserver(b.mgr, Context::background(), "7", "n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), refused);
    auto mig = RestoreMigrationBackup(b.mgr, Context::background(), "7", arc);
    ASSERT_FALSE(mig);
    EXPECT_EQ(mig.error().text(), refused);
    EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "newer");
    // Nor is a tree packed that an install fills meanwhile.
    const std::string notNow = "server 7 wird gerade installiert oder aktualisiert: erst abwarten, dann sichern";
    auto packed = BackupGameserver(b.mgr, Context::background(), "7", "during");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().text(), notNow);
    auto migrated = CreateMigrationBackup(b.mgr, Context::background(), "7", arc);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().text(), notNow);
    EXPECT_FALSE(fs::exists(b.archive("7", "during")));
    b.mgr.EndInstall("7");

    // An install that comes while the restore runs (the engine is asked meanwhile)
    // is refused; so is a second restore.
    std::optional<Status> install, second;
    b.engine->list = [&] {
        if (!install) {
            install = InstallGameserverViaDocker(b.mgr, Context::background(), {.ServerID = "7"});
            second = RestoreGameserver(b.mgr, Context::background(), "7", "n");
        }
        return Result<nlohmann::json>(nlohmann::json::array());
    };
    ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "n"));
    ASSERT_TRUE(install && second);
    ASSERT_FALSE(*install);
    EXPECT_EQ(install->error().text(), "server 7 wird gerade wiederhergestellt: erst abwarten");
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().text(), "server 7 wird gerade wiederhergestellt: erst abwarten");
    EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "mine");
    EXPECT_FALSE(b.mgr.IsInstalling("7"));  // the restore's mark went with it
}

// On a file system with project ids the copy carries the project of the
// folder it replaces before anything is unpacked into it.
TEST(Backup, TheRestoredTreeKeepsTheServersProjectId) {
    ktest::TempDir t;
    const fs::path img = t / "xfs.img", mnt = t / "mnt";
    fs::create_directories(mnt);
    { std::ofstream(img).close(); }
    fs::resize_file(img, 320ll << 20);
    auto mk = run_process(Context::background(), {"mkfs.xfs", "-q", img.string()});
    if (!mk || !mk->success()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: mkfs.xfs nicht möglich";
    auto mt = run_process(Context::background(), {"mount", "-o", "loop", img.string(), mnt.string()});
    if (!mt || !mt->success()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: kein Loop-Mount möglich: " << (mt ? mt->output : mt.error().text());
    struct Unmount {
        fs::path p;
        ~Unmount() { (void)run_process(Context::background(), {"umount", p.string()}); }
    } unmount{mnt};
    {
        Base b(mnt / "base");
        b.put("7", "game/a.txt", "a");
        auto xfs = run_process(Context::background(),
                               {"xfs_io", "-c", "chproj -R 77", "-c", "chattr -R +P", b.files("7").string()});
        ASSERT_TRUE(xfs && xfs->success()) << (xfs ? xfs->output : xfs.error().text());
        ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "n"));
        ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "n"));
        for (const char* rel : {"", "game", "game/a.txt"}) {
            UniqueFd fd(::open((b.files("7") / rel).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd) << rel;
            fsxattr fa{};
            ASSERT_EQ(::ioctl(fd.get(), FS_IOC_FSGETXATTR, &fa), 0);
            EXPECT_EQ(fa.fsx_projid, 77u) << rel;
        }
    }
}

namespace {

// mib MiB that gzip cannot shrink: one random MiB again and again (its
// window is far shorter), so packing takes its time on every machine.
void incompressible(const fs::path& p, int mib) {
    std::mt19937 rng(7);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream f(p, std::ios::binary);
    for (int i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// A file of size bytes that is hole but for data written at data_at; false
// where the file system takes no file that large.
bool sparseFile(const fs::path& p, off_t size, std::optional<off_t> data_at = std::nullopt,
                const std::string& data = "") {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), size) != 0) return false;
    return !data_at || ::pwrite(fd.get(), data.data(), data.size(), *data_at) == static_cast<ssize_t>(data.size());
}

constexpr off_t kTiB = off_t{1} << 40;

}  // namespace

// A file rewritten, grown or only re-moded (its change time alone moves)
// while it is read: the backup fails naming it and the earlier archive of
// that name stays as it was; the migration archive is made, with headers
// that still hold (GNU tar reads it whole), and names it.
TEST(Backup, AFileChangedWhileReadFailsTheBackupAndIsNamedByTheMigrationArchive) {
    struct Case {
        const char* what;
        std::function<void(int fd, int round)> touch;
    } cases[] = {
        {"rewritten in place", [](int fd, int round) { ASSERT_EQ(::pwrite(fd, &round, 1, 4096), 1); }},
        {"grown",
         [](int fd, int) {
             struct stat st{};
             ASSERT_EQ(::fstat(fd, &st), 0);
             ASSERT_EQ(::pwrite(fd, "g", 1, st.st_size), 1);
         }},
        {"mode changed", [](int fd, int round) { ASSERT_EQ(::fchmod(fd, round % 2 ? 0600 : 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Base b;
        b.put("7", "cfg.txt", "c");
        incompressible(b.files("7") / "world.bin", 8);
        ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "keep"));
        const std::string before = slurp(b.archive("7", "keep"));
        const std::string arc = (b.root / "migrate/7.tar.gz").string();

        UniqueFd fd(::open((b.files("7") / "world.bin").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::jthread meddler([&](std::stop_token stop) {
            for (int round = 0; !stop.stop_requested(); ++round) {
                c.touch(fd.get(), round);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto res = BackupGameserver(b.mgr, Context::background(), "7", "keep");
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().text().starts_with("tar fehlgeschlagen: ./world.bin beim Lesen geändert"))
            << res.error().text();
        EXPECT_EQ(slurp(b.archive("7", "keep")), before);
        EXPECT_EQ(entriesOf(b.root / "backups/7"), std::vector<std::string>{"keep.tar.gz"});

        ktest::LogCapture cap;
        auto mig = CreateMigrationBackup(b.mgr, Context::background(), "7", arc);
        meddler = {};
        ASSERT_TRUE(mig) << mig.error().text();
        EXPECT_TRUE(cap.has("⚠️  [Migration-Backup] tar-Warnung (Exit 1) — Archiv trotzdem erstellt: " + arc))
            << cap.text();
        EXPECT_EQ(mig->SizeBytes, static_cast<std::int64_t>(fs::file_size(arc)));
        EXPECT_EQ(mig->Changed, std::vector<std::string>{"./world.bin (geändert)"});
        auto listed = run_process(Context::background(), {"tar", "-tzf", arc});
        ASSERT_TRUE(listed && listed->success()) << (listed ? listed->error_output : listed.error().text());
        EXPECT_NE(listed->output.find("./world.bin"), std::string::npos);
    }
}

// Only a sparse file's data regions are read and packed: terabytes of hole
// cost nothing, data behind them lands at its offset again, a hard link
// counts once, and a tree whose file sizes pass the limit is refused before
// it is packed, leaving the earlier archive.
TEST(Backup, HolesAreSteppedOverAndTheApparentSizeOfATreeIsBounded) {
    Base b;
    const fs::path r = b.files("7");
    fs::create_directories(r);
    if (!sparseFile(r / "empty.db", 3 * kTiB))
        GTEST_SKIP() << "*** ÜBERSPRUNGEN: das Dateisystem nimmt keine Datei von 3 TiB";
    ASSERT_TRUE(sparseFile(r / "tail.db", kTiB / 2 + 4, kTiB / 2, "tail"));
    ASSERT_EQ(::link((r / "empty.db").c_str(), (r / "empty.hard").c_str()), 0);

    auto res = BackupGameserver(b.mgr, Context::background(), "7", "sparse");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_LT(res->SizeBytes, 64 << 10);
    auto listed = run_process(Context::background(), {"tar", "-tvzf", res->FilePath});
    ASSERT_TRUE(listed && listed->success()) << (listed ? listed->error_output : listed.error().text());
    EXPECT_NE(listed->output.find(std::to_string(3 * kTiB)), std::string::npos) << listed->output;

    fs::remove(r / "empty.hard");
    ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "sparse"));
    struct stat e{}, h{}, t{};
    ASSERT_EQ(::stat((r / "empty.db").c_str(), &e), 0);
    ASSERT_EQ(::stat((r / "empty.hard").c_str(), &h), 0);
    ASSERT_EQ(::stat((r / "tail.db").c_str(), &t), 0);
    EXPECT_EQ(e.st_size, 3 * kTiB);
    EXPECT_EQ(e.st_ino, h.st_ino);
    EXPECT_EQ(t.st_size, kTiB / 2 + 4);
    EXPECT_LT((e.st_blocks + t.st_blocks) * 512, 1 << 20) << "holes became data";
    UniqueFd tf(::open((r / "tail.db").c_str(), O_RDONLY | O_CLOEXEC));
    char got[5] = {};
    ASSERT_EQ(::pread(tf.get(), got, 4, kTiB / 2), 4);
    EXPECT_STREQ(got, "tail");

    // 3 TiB + 1 TiB is the limit itself; one byte more is refused at that file.
    const std::string before = slurp(b.archive("7", "sparse"));
    ASSERT_TRUE(sparseFile(r / "more.db", kTiB + 1));
    auto over = BackupGameserver(b.mgr, Context::background(), "7", "sparse");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), fmt::format("tar fehlgeschlagen: scheinbare Größe der Dateien überschreitet die "
                                               "Grenze von 4 TiB ({} Bytes) bei ./more.db",
                                               kMaxApparentBytes));
    EXPECT_EQ(slurp(b.archive("7", "sparse")), before);
    EXPECT_EQ(entriesOf(b.root / "backups/7"), std::vector<std::string>{"sparse.tar.gz"});
}

// A cancel reaches a backup in the middle of a large file: it ends long
// before the file could have been packed, and the earlier archive stays.
TEST(Backup, ACancelStopsABackupInsideAFile) {
    Base b;
    b.put("7", "cfg.txt", "c");
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "keep"));
    const std::string before = slurp(b.archive("7", "keep"));
    incompressible(b.files("7") / "world.bin", 512);  // packs for far longer than the bound below

    auto ctx = Context::background().with_cancel();
    std::chrono::steady_clock::time_point cancelled;
    std::uintmax_t packedAtCancel = 0;
    const auto began = std::chrono::steady_clock::now();
    std::jthread canceller([&] {
        // Once the packer is inside the big file (its archive has begun to grow).
        ktest::eventually(
            [&] {
                std::error_code ec;
                for (auto& e : fs::directory_iterator(b.root / "backups/7", ec)) {
                    if (e.path().filename() == "keep.tar.gz") continue;
                    const auto size = e.file_size(ec);
                    if (!ec && size > (1 << 20)) {
                        packedAtCancel = size;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(5));
        cancelled = std::chrono::steady_clock::now();
        ctx.cancel();
    });
    auto res = BackupGameserver(b.mgr, ctx, "7", "keep");
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find("context canceled"), std::string::npos) << res.error().text();
    // Measured against this run's own packing speed, so that a loaded machine
    // does not pass for a packer that ignores the cancel: packing the rest of
    // the file would have taken restOfFile; the end must come well before.
    ASSERT_GT(packedAtCancel, 0u);
    const double rate = static_cast<double>(packedAtCancel) / std::chrono::duration<double>(cancelled - began).count();
    const auto restOfFile = std::chrono::duration<double>(static_cast<double>((512u << 20) - packedAtCancel) / rate);
    const auto bound = std::max<std::chrono::duration<double>>(std::chrono::seconds(2), restOfFile / 2);
    EXPECT_LT(std::chrono::duration<double>(ended - cancelled), bound)
        << "the rest of the file was packed after the cancel";
    EXPECT_EQ(slurp(b.archive("7", "keep")), before);
    EXPECT_EQ(entriesOf(b.root / "backups/7"), std::vector<std::string>{"keep.tar.gz"});
}

namespace {

// Random bytes of one file, seeded per file so that no two files repeat.
void randomFile(const fs::path& p, std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(bytes, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Takes all free space of the file system of dir but about leave bytes (never more).
void fillLeaving(const fs::path& dir, std::uint64_t leave) {
    struct statvfs v{};
    ASSERT_EQ(::statvfs(dir.c_str(), &v), 0);
    const std::uint64_t avail = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    ASSERT_GT(avail, leave) << "the layout does not fit the test's file system";
    UniqueFd f(::open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    ASSERT_EQ(::fallocate(f.get(), 0, 0, static_cast<off_t>(avail - leave)), 0) << std::strerror(errno);
}

}  // namespace

// Every way an archive is written or unpacked meets a disk that fills while
// it works: each fails with the disk's own error (and under the sanitizers
// without touching freed memory as the writer is torn down), the archive
// kept under that name stays as it was, no temporary file or copy is left,
// and the server's files stay as they were.
TEST(Archive, AFullDiskFailsEveryArchiveWriteAndLeavesWhatWasThere) {
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Layout {
        const char* what;
        std::function<void(const fs::path& files)> tree;
        // The space left, given the size of the archive of the tree.
        std::function<std::uint64_t(std::uint64_t archive)> leave;
    } layouts[] = {
        {"one 6 MB file, nothing left", [](const fs::path& f) { randomFile(f / "world.bin", 6 * kMiB, 1); },
         [](std::uint64_t) { return 0; }},
        {"one 6 MB file, full inside it", [](const fs::path& f) { randomFile(f / "world.bin", 6 * kMiB, 2); },
         [](std::uint64_t) { return 2 * kMiB; }},
        {"one 6 MB file, full in the archive's last blocks",
         [](const fs::path& f) { randomFile(f / "world.bin", 6 * kMiB, 3); },
         [](std::uint64_t archive) { return archive - 12 * 1024; }},
        {"1500 small files in folders, full between headers",
         [](const fs::path& f) {
             for (unsigned i = 0; i < 1500; ++i)
                 randomFile(f / fmt::format("d{}/e{}/f{}.dat", i % 7, i % 13, i), 4000, 100 + i);
         },
         [](std::uint64_t) { return 1 * kMiB; }},
        {"data behind a hole, full inside it",
         [](const fs::path& f) {
             randomFile(f / "cfg.txt", 1000, 4);
             randomFile(f / "tail.bin", 1, 5);
             std::mt19937 rng(6);
             std::string data(5 * kMiB, '\0');
             for (auto& c : data) c = static_cast<char>(rng());
             UniqueFd fd(::open((f / "sparse.db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             ASSERT_TRUE(fd);
             ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 256 * kMiB), static_cast<ssize_t>(data.size()));
         },
         [](std::uint64_t) { return 1 * kMiB; }},
    };
    const std::string enospc = std::strerror(ENOSPC);
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        ktest::LoopMount disk("tmpfs", "size=48m");
        if (!disk.why.empty()) GTEST_SKIP() << "*** ÜBERSPRUNGEN: kein tmpfs für die volle Platte: " << disk.why;
        Base b(disk.dir() / "base");
        fs::create_directories(b.files("7"));
        l.tree(b.files("7"));
        if (HasFatalFailure()) return;
        // What is kept: a backup and a migration archive made while there was room.
        auto kept = BackupGameserver(b.mgr, Context::background(), "7", "keep");
        ASSERT_TRUE(kept) << kept.error().text();
        const std::string migration = (b.root / "migrate/7.tar.gz").string();
        ASSERT_TRUE(CreateMigrationBackup(b.mgr, Context::background(), "7", migration));
        const std::string keptBackup = slurp(b.archive("7", "keep")), keptMigration = slurp(migration);
        b.put("7", "cfg.txt", "newer");
        fillLeaving(disk.dir(), l.leave(static_cast<std::uint64_t>(kept->SizeBytes)));
        if (HasFatalFailure()) return;

        auto backup = BackupGameserver(b.mgr, Context::background(), "7", "keep");
        ASSERT_FALSE(backup);
        EXPECT_EQ(backup.error().text(), "tar fehlgeschlagen: write archiv: " + enospc);
        EXPECT_EQ(slurp(b.archive("7", "keep")), keptBackup);
        EXPECT_EQ(entriesOf(b.root / "backups/7"), std::vector<std::string>{"keep.tar.gz"});

        auto packed = CreateMigrationBackup(b.mgr, Context::background(), "7", migration);
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().text(), "tar fehlgeschlagen: write archiv: " + enospc);
        EXPECT_EQ(slurp(migration), keptMigration);
        EXPECT_EQ(entriesOf(b.root / "migrate"), std::vector<std::string>{"7.tar.gz"});

        auto upload = WriteMigrationBackup(b.mgr, Context::background(), base64_encode(keptBackup), migration);
        ASSERT_FALSE(upload);
        EXPECT_TRUE(upload.error().text().starts_with("backup-datei schreiben fehlgeschlagen: ")) << upload.error().text();
        EXPECT_NE(upload.error().text().find(enospc), std::string::npos) << upload.error().text();
        EXPECT_EQ(slurp(migration), keptMigration);
        EXPECT_EQ(entriesOf(b.root / "migrate"), std::vector<std::string>{"7.tar.gz"});

        auto restore = RestoreGameserver(b.mgr, Context::background(), "7", "keep");
        ASSERT_FALSE(restore);
        EXPECT_NE(restore.error().text().find(enospc), std::string::npos) << restore.error().text();
        auto migrated = RestoreMigrationBackup(b.mgr, Context::background(), "7", migration);
        ASSERT_FALSE(migrated);
        EXPECT_NE(migrated.error().text().find(enospc), std::string::npos) << migrated.error().text();
        EXPECT_EQ(slurp(b.files("7") / "cfg.txt"), "newer");
        EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});

        // With room again the same archives are made and restored.
        fs::remove(disk.dir() / "fill");
        ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "keep"));
        ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "keep"));
        EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});
    }
}

namespace {

// The modification time of every folder and regular file below dir, by relative path ("" the folder itself).
std::map<std::string, std::pair<time_t, long>> timesBelow(const fs::path& dir) {
    std::map<std::string, std::pair<time_t, long>> out;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0) out[""] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
        out[fs::relative(it->path(), dir).string()] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return out;
}

}  // namespace

// A restore gives every folder the time the archive has for it, the top
// folder included, as GNU tar does with the same archive: folders written
// into after their own entry (deep ones, empty ones, one that the archive
// names again) too. A fresh target takes the mode of the archive's top
// folder; an existing one keeps its own owner and mode.
TEST(Backup, RestoresGiveFoldersTheArchivesTimesAndAFreshTargetTheTopFoldersMode) {
    Base b;
    const fs::path r = b.files("7");
    b.put("7", "game/cfg/server.cfg", "cfg");
    b.put("7", "game/maps/a.map", "a");
    b.put("7", "top.txt", "t");
    fs::create_directories(r / "empty");
    fs::create_symlink("game/cfg", r / "cfg");
    std::string deep = "game";
    for (int i = 0; i < 40; ++i) deep += "/d";
    b.put("7", deep + "/bottom.txt", "deep");
    // Distinct whole-second times (tar's own format keeps no fraction) on
    // every folder and file; setting one moves no other.
    std::vector<fs::path> entries{r};
    for (auto& e : fs::recursive_directory_iterator(r))
        if (!e.is_symlink()) entries.push_back(e.path());
    time_t t = 1'000'000'000;
    for (const auto& f : entries) {
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        t += 86'400;
    }
    ASSERT_EQ(::chmod(r.c_str(), 0775), 0);
    const auto packedTimes = timesBelow(r);

    // The daemon's own archive and one of GNU tar, each unpacked by GNU tar for comparison.
    ASSERT_TRUE(BackupGameserver(b.mgr, Context::background(), "7", "own"));
    const fs::path gnu = b.archive("7", "gnu");
    auto made = run_process(Context::background(), {"tar", "-czf", gnu.string(), "-C", r.string(), "."});
    ASSERT_TRUE(made && made->success());
    // An incremental archive names every folder first and what lies in them after.
    const fs::path incremental = b.archive("7", "incremental");
    made = run_process(Context::background(), {"tar", "--listed-incremental=" + (b.root / "snapshot").string(), "-czf", incremental.string(),
                                               "-C", r.string(), "."});
    ASSERT_TRUE(made && made->success());
    const std::string migration = (b.root / "migrate/7.tar.gz").string();
    ASSERT_TRUE(CreateMigrationBackup(b.mgr, Context::background(), "7", migration));
    for (const fs::path& arc : {b.archive("7", "own"), gnu}) {
        ktest::TempDir by;
        auto x = run_process(Context::background(), {"tar", "-xzf", arc.string(), "-C", by.path().string()});
        ASSERT_TRUE(x && x->success());
        EXPECT_EQ(timesBelow(by.path()), packedTimes) << arc;
    }

    struct Case {
        const char* what;
        bool fresh;
        std::function<Status()> restore;
    } cases[] = {
        {"restore onto the old tree", false, [&] { return RestoreGameserver(b.mgr, Context::background(), "7", "own"); }},
        {"restore into a fresh folder", true, [&] { return RestoreGameserver(b.mgr, Context::background(), "7", "own"); }},
        {"restore of GNU tar's archive", true, [&] { return RestoreGameserver(b.mgr, Context::background(), "7", "gnu"); }},
        {"restore of GNU tar's incremental archive", true,
         [&] { return RestoreGameserver(b.mgr, Context::background(), "7", "incremental"); }},
        {"migration restore onto the old tree", false,
         [&] { return RestoreMigrationBackup(b.mgr, Context::background(), "7", migration); }},
        {"migration restore into a fresh folder", true,
         [&] { return RestoreMigrationBackup(b.mgr, Context::background(), "7", migration); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fresh) {
            fs::remove_all(r);
        } else {
            fs::create_directories(r);
            b.put("7", "game/new.txt", "later");
            ASSERT_EQ(::chmod(r.c_str(), 0711), 0);
            ASSERT_EQ(::chown(r.c_str(), 5000, 5001), 0);
        }
        auto st = c.restore();
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(timesBelow(r), packedTimes);
        EXPECT_EQ(ktest::mode_of(r), c.fresh ? 0775u : 0711u);
        struct stat top{};
        ASSERT_EQ(::stat(r.c_str(), &top), 0);
        EXPECT_EQ(top.st_uid, c.fresh ? 4242u : 5000u);
        EXPECT_EQ(top.st_gid, c.fresh ? 4243u : 5001u);
        EXPECT_EQ(slurp(r / deep / "bottom.txt"), "deep");
        EXPECT_FALSE(fs::exists(r / "game/new.txt"));
    }

    // An archive that names a folder only after what lies in it, or not at
    // all, or long before (breadth first): the folder's entry still sets its
    // time; a folder made on the way has the time its last entry gave it.
    b.plant("7", "crafted",
            tarOf({{.name = "./a/f", .data = "f", .mtime = 1000},
                   {.name = "./a/", .type = '5', .mode = 0755, .mtime = 2000},
                   {.name = "./d/", .type = '5', .mode = 0755, .mtime = 6000},
                   {.name = "./b/c/", .type = '5', .mode = 0755, .mtime = 3000},
                   {.name = "./b/c/x", .data = "x", .mtime = 4000},
                   {.name = "./d/y", .data = "y", .mtime = 7000},
                   {.name = "./", .type = '5', .mode = 0750, .mtime = 5000}}));
    fs::remove_all(r);
    ASSERT_TRUE(RestoreGameserver(b.mgr, Context::background(), "7", "crafted"));
    auto got = timesBelow(r);
    EXPECT_EQ(got[""].first, 5000);
    EXPECT_EQ(got["a"].first, 2000);
    EXPECT_EQ(got["a/f"].first, 1000);
    EXPECT_EQ(got["b/c"].first, 3000);
    EXPECT_EQ(got["b/c/x"].first, 4000);
    EXPECT_EQ(got["d"].first, 6000);
    EXPECT_EQ(got["d/y"].first, 7000);
    EXPECT_GT(got["b"].first, 1'000'000'000);  // made on the way: its own time
    EXPECT_EQ(ktest::mode_of(r), 0750u);
}

// A restore takes a tree only up to the bound a backup packs: a sparse file of
// the bound itself restores (as holes), one byte more is refused at that member
// before anything is swapped.
TEST(Backup, RestoresRefuseTreesPastTheApparentSizeBound) {
    struct Case {
        const char* what;
        off_t size;
        bool restores;
    } cases[] = {{"at the bound", kMaxApparentBytes, true}, {"one byte past it", kMaxApparentBytes + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Base b;
        ktest::TempDir packed;
        // 1 byte of configuration, the rest hole.
        std::ofstream(packed / "cfg.txt") << "c";
        if (!sparseFile(packed / "huge.db", c.size - 1))
            GTEST_SKIP() << "*** ÜBERSPRUNGEN: das Dateisystem nimmt keine Datei von 4 TiB";
        // Packed by the host's tar, which has no such bound.
        fs::create_directories(b.archive("7", "huge").parent_path());
        auto made = run_process(Context::background(), {"tar", "--sort=name", "-cSzf", b.archive("7", "huge").string(),
                                                        "-C", packed.path().string(), "."});
        ASSERT_TRUE(made && made->success()) << (made ? made->error_output : made.error().text());
        b.put("7", "keep.txt", "mine");

        auto st = RestoreGameserver(b.mgr, Context::background(), "7", "huge");
        if (c.restores) {
            ASSERT_TRUE(st) << st.error().text();
            struct stat h{};
            ASSERT_EQ(::stat((b.files("7") / "huge.db").c_str(), &h), 0);
            EXPECT_EQ(h.st_size, c.size - 1);
            EXPECT_LT(h.st_blocks * 512, 1 << 20) << "holes became data";
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), fmt::format("backup-archiv ungültig: scheinbare Größe der Dateien überschreitet die "
                                                 "Grenze von 4 TiB ({} Bytes) bei ./huge.db",
                                                 kMaxApparentBytes));
        EXPECT_EQ(slurp(b.files("7") / "keep.txt"), "mine");
        EXPECT_EQ(entriesOf(b.root / "7"), std::vector<std::string>{"serverfiles"});
    }
}
