// Backups and migration archives against the host's tar, in a temporary base.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/backup.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/migration.hpp"
#include "registry_fakes.hpp"
#include "security/digest.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {

// One member of a hand-made archive.
struct Member {
    std::string name;
    char type = '0';
    std::string data;
    std::string link;
    unsigned mode = 0644;
};

void octal(char* dst, std::size_t len, unsigned long long v) {
    std::snprintf(dst, len, "%0*llo", static_cast<int>(len - 1), v);
}

std::string tarOf(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) {
        char h[512] = {};
        std::strncpy(h, m.name.c_str(), 100);
        octal(h + 100, 8, m.mode);
        octal(h + 108, 8, 0);
        octal(h + 116, 8, 0);
        octal(h + 124, 12, m.data.size());
        octal(h + 136, 12, 0);
        h[156] = m.type;
        std::strncpy(h + 157, m.link.c_str(), 100);
        std::memcpy(h + 257, "ustar\0" "00", 8);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : std::string(h, 512)) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        out += m.data;
        out.append((512 - m.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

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

Status check(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return CheckArchive(fd.get());
}

// A manager over a temporary base directory with a runtime user of 4242:4243.
struct Base {
    ktest::TempDir dir;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    Manager mgr;
    Base() {
        cfg->Filesystem.BaseDirectory = dir.path().string();
        cfg->System.UID = 4242;
        cfg->System.GID = 4243;
        mgr.SetConfig(cfg);
        mgr.SetDockerClient(engine, "korvane", {}, dir.path().string());
    }
    fs::path files(const std::string& id) const { return dir / id / "serverfiles"; }
    void put(const std::string& id, const std::string& rel, const std::string& content) const {
        dir.write(id + "/serverfiles/" + rel, content);
    }
};

}  // namespace

TEST(Archive, CheckRefusesMembersThatLeaveTheTreeOrAreNoFiles) {
    ktest::TempDir t;
    struct Case {
        const char* what;
        std::vector<Member> members;
        const char* error;  // part of the refusal
    } cases[] = {
        {"absolute name", {{"/etc/passwd", '0', "x"}}, "führt aus dem Ziel heraus"},
        {"dot-dot name", {{"./a/../../x", '0', "x"}}, "führt aus dem Ziel heraus"},
        {"absolute link", {{"./l", '2', "", "/etc"}}, "verweist aus dem Ziel heraus"},
        {"link climbing out", {{"./d/l", '2', "", "../../x"}}, "verweist aus dem Ziel heraus"},
        {"hard link out", {{"./h", '1', "", "../x"}}, "verweist aus dem Ziel heraus"},
        {"device", {{"./dev", '3'}}, "Gerät oder eine FIFO"},
        {"fifo", {{"./p", '6'}}, "Gerät oder eine FIFO"},
    };
    for (const auto& c : cases) {
        auto p = t / "a.tar.gz";
        writeGz(p, tarOf(c.members));
        auto st = check(p);
        ASSERT_FALSE(st) << c.what;
        EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.what << ": " << st.error().text();
    }
    // Links that stay inside are fine.
    auto good = t / "good.tar.gz";
    writeGz(good, tarOf({{"./d/", '5'}, {"./d/f", '0', "data"}, {"./d/l", '2', "", "../d/f"}, {"./h", '1', "", "./d/f"}}));
    EXPECT_TRUE(check(good));
}

TEST(Archive, CheckRefusesArchivesThatDoNotReadWhole) {
    ktest::TempDir t;
    t.write("src/a.txt", std::string(200000, 'a'));
    t.write("src/b/c.txt", "c");
    auto arc = t / "real.tar.gz";
    auto r = run_process(Context::background(), {"tar", "-czf", arc.string(), "-C", (t / "src").string(), "."});
    ASSERT_TRUE(r && r->success());
    ASSERT_TRUE(check(arc));  // what GNU tar writes passes

    std::string bytes = slurp(arc);
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"trailer cut", bytes.substr(0, bytes.size() - 4)},
        {"flipped byte", [&] { auto b = bytes; b[b.size() / 2] ^= 0x55; return b; }()},
        {"plain tar", tarOf({{"./f", '0', "x"}})},
    };
    for (const auto& c : cases) {
        auto p = t / "bad.tar.gz";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.data;
        EXPECT_FALSE(check(p)) << c.what;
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
