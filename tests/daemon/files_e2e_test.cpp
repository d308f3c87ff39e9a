// The file commands, the configuration patch, backups and restores through the daemon binary:
// the handlers are wired at start-up and act on the server folder the daemon
// resolves from its own configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using FilesE2E = ktest::DaemonTest<>;

// The steps share one server folder and build on each other: cfg/new.txt, written early, is what
// the backup packs, the delete removes and the restore brings back, so reordering them changes
// what the later checks prove.
TEST_F(FilesE2E, FileConfigAndBackupCommandsThroughTheDaemon) {
    ktest::FilesDaemon d("91");
    const auto& dir = d.dir;
    const std::string& sid = d.sid;
    const fs::path& root = d.root;
    dir.write("volumes/" + sid + "/serverfiles/server.properties", "# game\nserver-port=1\nmotd=hello\n");
    dir.write("outside.txt", "secret");
    // The link lies inside the server's root but its absolute target lies outside it. The listing
    // has to name it, while reads and writes through it have to fail.
    fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload); };

    auto list = call("gameserver.files.list", {{"server_id", sid}});
    ASSERT_EQ(list["success"], true) << list;
    std::vector<std::string> names;
    for (const auto& f : list["data"]["files"]) names.push_back(f["name"]);
    // Vectors compare in order, so the reply has to be sorted by name and hold nothing else. The
    // link counts as an entry of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "server.properties"}));

    // File content travels as base64: aGk= is "hi". The same write is sent again once mkdir has
    // made cfg, so the missing folder is the sole difference between failure and success.
    EXPECT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "cfg/new.txt"}, {"content", "aGk="}})["success"],
              false);  // its folder does not exist
    ASSERT_EQ(call("gameserver.files.mkdir", {{"server_id", sid}, {"path", "cfg"}})["success"], true);
    ASSERT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "cfg/new.txt"}, {"content", "aGk="}})["success"],
              true);
    EXPECT_EQ(korvane::read_file(root / "cfg" / "new.txt").value(), "hi");
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", sid}, {"path", "cfg/new.txt"}})["data"]["content"], "aGk=");

    // Nothing outside the server's files is read or written.
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", sid}, {"path", "link.txt"}})["success"], false);
    EXPECT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "link.txt"}, {"content", "eA=="}})["success"],
              false);
    EXPECT_EQ(korvane::read_file(dir.path() / "outside.txt").value(), "secret");

    // Each key under find names a property and its value is a template filled from env_variables:
    // server-port gets {{SERVER_PORT}}, which becomes 27015. The comment line, motd and the order
    // of lines have to survive the patch.
    auto applied = call("gameserver.apply_config",
                        {{"server_id", sid},
                         {"config_files", {{"server.properties", {{"parser", "properties"},
                                                                  {"find", {{"server-port", "{{SERVER_PORT}}"}}}}}}},
                         {"env_variables", {{"SERVER_PORT", "27015"}}}});
    EXPECT_EQ(applied["success"], true) << applied;
    EXPECT_EQ(korvane::read_file(root / "server.properties").value(), "# game\nserver-port=27015\nmotd=hello\n");

    // Deleting the link removes the link, not what it points to.
    EXPECT_EQ(call("gameserver.files.delete", {{"server_id", sid}, {"path", "link.txt"}})["success"], true);
    EXPECT_EQ(korvane::read_file(dir.path() / "outside.txt").value(), "secret");

    // Rename, move and folder removal on the daemon's own layout of the base
    // folder (its .passwd and .run folders beside the server's).
    EXPECT_TRUE(fs::is_directory(dir.path() / "volumes" / ".passwd"));
    // The folder goes from old to tmp to cfg/tmp and is then removed. Rename takes a bare new name
    // within the same folder, whereas mv takes two paths relative to the server's root, and cfg
    // has to exist from the earlier mkdir.
    ASSERT_EQ(call("gameserver.files.mkdir", {{"server_id", sid}, {"path", "old"}})["success"], true);
    EXPECT_EQ(call("gameserver.files.rename", {{"server_id", sid}, {"path", "old"}, {"new_name", "tmp"}})["success"], true);
    EXPECT_EQ(call("gameserver.files.mv", {{"server_id", sid}, {"source_path", "tmp"}, {"dest_path", "cfg/tmp"}})["success"],
              true);
    EXPECT_TRUE(fs::is_directory(root / "cfg" / "tmp"));
    EXPECT_EQ(call("gameserver.files.rmdir", {{"server_id", sid}, {"path", "cfg/tmp"}})["success"], true);
    EXPECT_FALSE(fs::exists(root / "cfg" / "tmp"));

    auto backup = call("gameserver.backup", {{"server_id", sid}, {"backup_name", "daily"}});
    ASSERT_EQ(backup["success"], true) << backup;
    EXPECT_TRUE(fs::exists(dir.path() / "volumes" / "backups" / sid / "daily.tar.gz"));
    // The file is deleted after the backup, so the "hi" read further down can come from nowhere
    // but the archive.
    EXPECT_EQ(call("gameserver.files.delete", {{"server_id", sid}, {"path", "cfg/new.txt"}})["success"], true);
    EXPECT_FALSE(fs::exists(root / "cfg" / "new.txt"));
    auto restored = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "daily"}});
    ASSERT_EQ(restored["success"], true) << restored;
    EXPECT_EQ(korvane::read_file(root / "cfg" / "new.txt").value(), "hi");
    EXPECT_EQ(call("gameserver.backup_delete", {{"server_id", sid}, {"backup_name", "daily"}})["success"], true);
    EXPECT_FALSE(fs::exists(dir.path() / "volumes" / "backups" / sid / "daily.tar.gz"));
}

// A raw ustar header; size is what it declares.
std::string header(const std::string& name, char type, std::size_t size, unsigned major = 0, unsigned minor = 0) {
    // Zeroed first, so that bytes no field writes, such as the end of a short name, are NUL.
    char h[512] = {};
    // Writes len - 1 zero-padded octal digits and a closing NUL. A size of 512 in the 12-byte
    // field becomes 00000001000.
    auto octal = [&](int off, int len, unsigned long long v) { std::snprintf(h + off, len, "%0*llo", len - 1, v); };
    std::strncpy(h, name.c_str(), 100);
    octal(100, 8, 0666);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h[156] = type;
    // The literal is split because \000 in one piece would be read as a single NUL. Apart, they
    // give the eight bytes of magic, NUL and version 00.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    octal(329, 8, major);
    octal(337, 8, minor);
    // The checksum is defined over the header with its own field full of spaces, so this has to
    // follow every other field and precede the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned char, since a signed char would subtract bytes above 127.
    for (unsigned char c : std::string(h, 512)) sum += c;
    // Six digits and a NUL fill seven bytes, and the eighth keeps its space. The largest possible
    // sum, 512 * 255 = 130560, is 377000 in octal and fits.
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, 512);
}

// Packs raw bytes as they are, so a test can store archives no tar tool would write. A failed
// assertion here returns from this helper alone and the calling test runs on.
void writeGz(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    gzFile g = gzopen(p.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
}

// Lists device nodes, FIFOs and sockets at any depth below dir. Links to folders are not followed,
// and a folder that cannot be opened ends the walk instead of throwing, which leaves the list
// short or empty.
std::vector<std::string> specialFiles(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        // lstat looks at the entry itself, so a link that points to a device is not counted as
        // one.
        if (::lstat(it->path().c_str(), &st) == 0 &&
            (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            out.push_back(it->path().string());
    }
    return out;
}

// A Steam-shaped tree (links in and out, an absolute link, a FIFO, a 1 GiB
// sparse file, 601 levels of folders) makes the round trip; archives the
// daemon did not pack never make a device and leave the files alone.
TEST_F(FilesE2E, SteamTreesRoundTripAndForeignArchivesMakeNoDevices) {
    ktest::FilesDaemon d("92");
    const auto& dir = d.dir;
    const std::string& sid = d.sid;
    const fs::path base = dir.path() / "volumes";
    const fs::path& root = d.root;
    dir.write("volumes/" + sid + "/serverfiles/game/cfg/server.cfg", "hostname x");
    dir.write("volumes/" + sid + "/serverfiles/steamcmd/linux64/steamclient.so", "so");
    fs::create_directories(root / ".steam");
    // The three links cover an absolute target, a relative one that stays inside the root, and
    // ../shared, which leads out of it. Creating a link does not need its target to exist, and the
    // restore has to return the target text unchanged.
    fs::create_symlink("/home/container/steamcmd/linux64", root / ".steam/sdk64");
    fs::create_symlink("../game/cfg", root / "steamcmd/cfg");
    fs::create_symlink("../shared", root / "shared");
    ASSERT_EQ(::mkfifo((root / "game/console.pipe").c_str(), 0600), 0);
    {
        korvane::UniqueFd f(::open((root / "game/world.db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // One byte at offset 1 << 30 makes the file 1073741825 bytes long while nearly all of it
        // stays unallocated.
        ASSERT_EQ(::pwrite(f.get(), "x", 1, 1 << 30), 1);  // 1 GiB of hole, one block of data
        korvane::UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Each level is made and opened relative to the descriptor of the one above, so no call
        // handles the growing path. After the loop cur stands for the deepest folder, where
        // bottom.txt goes.
        for (int i = 0; i < 601; ++i) {
            ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
            cur = korvane::UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(korvane::write_file_atomic_at(cur.get(), "bottom.txt", "deep", {}, "bottom.txt"));
    }
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto& daemon = d.daemon;
    // Waits up to 120 s instead of the default 20 s, as packing and unpacking have a file of 1 GiB
    // nominal size to get through.
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload, 120s); };

    auto backup = call("gameserver.backup", {{"server_id", sid}, {"backup_name", "steam"}});
    ASSERT_EQ(backup["success"], true) << backup;
    // A FIFO does not make the backup fail. It is left out, and both the reply and the daemon's
    // log have to name it.
    EXPECT_EQ(backup["skipped"], json::array({"./game/console.pipe (FIFO)"})) << backup;
    EXPECT_LT(fs::file_size(base / "backups" / sid / "steam.tar.gz"), 1u << 20);
    EXPECT_TRUE(daemon->wait_for_output("Nicht gesichert: ./game/console.pipe (FIFO)", 5s));

    // With game gone, server.cfg and world.db have to come out of the archive. It also removes the
    // FIFO, which the searches for special files below would otherwise find.
    fs::remove_all(root / "game");
    auto restored = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "steam"}});
    ASSERT_EQ(restored["success"], true) << restored << daemon->output();
    EXPECT_EQ(fs::read_symlink(root / ".steam/sdk64"), "/home/container/steamcmd/linux64");
    EXPECT_EQ(fs::read_symlink(root / "steamcmd/cfg"), "../game/cfg");
    EXPECT_EQ(fs::read_symlink(root / "shared"), "../shared");
    EXPECT_EQ(korvane::read_file(root / "game/cfg/server.cfg").value(), "hostname x");
    struct stat w{};
    ASSERT_EQ(::stat((root / "game/world.db").c_str(), &w), 0);
    EXPECT_EQ(w.st_size, (1ll << 30) + 1);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
    // space really allocated: under 1 MiB for a file that reports over 1 GiB.
    EXPECT_LT(w.st_blocks * 512, 1 << 20) << "holes became data";
    std::string rel;
    for (int i = 0; i < 601; ++i) rel += "d/";
    EXPECT_EQ(korvane::read_file(root / (rel + "bottom.txt")).value(), "deep");

    // Archives the daemon did not pack: a device hidden in a folder header's
    // data, and a plain device member (refused, files untouched).
    std::string hidden = header("./d/", '5', 512) + header("./disk", '3', 0, 1, 3) + std::string(1024, '\0');
    writeGz(base / "backups" / sid / "hidden.tar.gz", hidden);
    // ok.txt stands before the device, so its absence at the end shows that the refusal comes
    // before any member reaches the server's files.
    writeGz(base / "backups" / sid / "device.tar.gz",
            header("./ok.txt", '0', 0) + header("./disk", '3', 0, 1, 3) + std::string(1024, '\0'));
    writeGz(base / "incoming" / "device.tar.gz", header("./disk", '3', 0, 1, 3) + std::string(1024, '\0'));
    auto h = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "hidden"}});
    EXPECT_EQ(h["success"], false) << h;
    EXPECT_NE(h["error"].get<std::string>().find("ist ein Gerät"), std::string::npos) << h;
    // Searches the whole base folder and not just the server's root, so a device left in a folder
    // used for unpacking would show up too.
    EXPECT_EQ(specialFiles(base), std::vector<std::string>{});
    auto dev = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "device"}});
    EXPECT_EQ(dev["success"], false);
    EXPECT_NE(dev["error"].get<std::string>().find("ist ein Gerät"), std::string::npos) << dev;
    // This command takes the archive by its full path instead of a backup name, so the device
    // check has to hold on this way in as well.
    auto mig = call("gameserver.migrate.restore", {{"server_id", sid},
                                                   {"backup_path", (base / "incoming" / "device.tar.gz").string()},
                                                   {"target_path", "/x"}});
    EXPECT_EQ(mig["success"], false) << mig;
    EXPECT_EQ(specialFiles(base), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / "ok.txt"));
    EXPECT_EQ(fs::read_symlink(root / ".steam/sdk64"), "/home/container/steamcmd/linux64");
}

}  // namespace

namespace {

// A folder's entries, hidden ones included.
std::vector<std::string> entriesOf(const fs::path& dir) {
    // The iterator leaves out . and .. but promises no order, hence the sort before callers
    // compare whole vectors.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A name that is no UTF-8 reaches the dashboard flagged, and its delete is not
// told done while the file stays; what a killed write left of a file goes at
// the next write of it.
TEST_F(FilesE2E, NamesThatAreNoUtf8AreFlaggedAndLeftoversOfAKilledWriteGo) {
    ktest::FilesDaemon d("93");
    const std::string& sid = d.sid;
    const fs::path& root = d.root;
    // The byte E9 starts a longer UTF-8 sequence that the following dot breaks off. The daemon
    // shows U+FFFD, the bytes EF BF BD, in its place.
    const std::string latin1 = "caf\xe9.txt", shown = "caf\xEF\xBF\xBD.txt";
    d.dir.write("volumes/" + sid + "/serverfiles/" + latin1, "x");
    d.dir.write("volumes/" + sid + "/serverfiles/server.cfg", "old");
    // What a daemon killed in the middle of writing server.cfg (and its copy) leaves.
    d.dir.write("volumes/" + sid + "/serverfiles/.server.cfg.tmp-files", "half");
    d.dir.write("volumes/" + sid + "/serverfiles/.server.cfg.bak.tmp-files", "ha");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload); };

    auto list = call("gameserver.files.list", {{"server_id", sid}});
    ASSERT_EQ(list["success"], true) << list;
    std::map<std::string, json> byName;
    for (const auto& f : list["data"]["files"]) byName[f["name"]] = f;
    ASSERT_TRUE(byName.contains(shown)) << list;
    // The default of true makes a missing flag fail this check. Names that are valid UTF-8 carry
    // no flag at all, as the next line requires.
    EXPECT_EQ(byName[shown].value("name_utf8", true), false) << list;
    EXPECT_FALSE(byName["server.cfg"].contains("name_utf8")) << list;

    // The shown name is valid UTF-8 but matches no file on disk, and the real name cannot be
    // worked out from it. So the delete has to report that nothing was deleted, unlike the one for
    // gone.txt.
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", sid}, {"path", shown}})["success"], false);
    auto del = call("gameserver.files.delete", {{"server_id", sid}, {"path", shown}});
    EXPECT_EQ(del["success"], false) << del;
    EXPECT_NE(del.value("error", "").find("nichts gelöscht"), std::string::npos) << del;
    EXPECT_TRUE(fs::exists(root / latin1));
    // A missing name that is UTF-8 still counts as removed.
    EXPECT_EQ(call("gameserver.files.delete", {{"server_id", sid}, {"path", "gone.txt"}})["success"], true);

    // bmV3 is "new". The write moves through temporary files and keeps the previous content,
    // "old", as server.cfg.bak.
    ASSERT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "server.cfg"}, {"content", "bmV3"}})["success"],
              true);
    EXPECT_EQ(korvane::read_file(root / "server.cfg").value_or(""), "new");
    EXPECT_EQ(korvane::read_file(root / "server.cfg.bak").value_or(""), "old");
    // The exact list proves that both leftovers are gone and that this write left no temporary
    // file of its own.
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{latin1, "server.cfg", "server.cfg.bak"}));
}
