// The file commands and the apply command through the fake dashboard.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/fs.hpp"
#include "gameserver/files.hpp"
#include "harness.hpp"
#include "protocol/message.hpp"
#include "websocket/handlers_config.hpp"
#include "websocket/handlers_files.hpp"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// Gives each test a connected client and an empty file root for server "s1". GoogleTest builds a
// new fixture object per test, so files, ids and connection do not carry over.
struct FilesFixture : ::testing::Test {
    Harness h;
    fs::path root;
    int n = 0;
    // make() must come before the handlers, which take the client by reference, and start() after
    // them. The check for the connection can be an ASSERT here because SetUp is an ordinary void
    // function.
    void SetUp() override {
        h.services->config = std::make_shared<korvane::config::Config>(h.cfg);
        root = fs::path(h.cfg.Filesystem.BaseDirectory) / "s1" / "serverfiles";
        fs::create_directories(root);
        h.make();
        h.add<ws::FileHandlers>(*h.client, h.manager);
        h.add<ws::ConfigHandlers>(*h.client, h.manager);
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }
    // Returns the whole response frame, not only its payload, so tests can look at the type too.
    // If no answer comes within kWait the result is a null json.
    json call(const std::string& name, json payload) {
        std::string id = "c" + std::to_string(++n);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        auto r = h.fake.wait_response(id, kWait);
        return r ? *r : json();
    }
    // The error text of a command, "" on success.
    std::string err(const std::string& name, json payload) {
        auto r = call(name, std::move(payload));
        // After a timeout "success" is null and get<bool>() throws, so a lost reply fails the test
        // instead of passing for a success.
        return r["payload"]["success"].get<bool>() ? "" : r["payload"]["error"].get<std::string>();
    }
    void put(const std::string& rel, const std::string& content) {
        fs::create_directories((root / rel).parent_path());
        // A failing ASSERT leaves only this helper, not the test that called it; the test is still
        // marked as failed.
        ASSERT_TRUE(korvane::write_file_atomic(root / rel, content));
    }
};

TEST_F(FilesFixture, ListAndReadReplies) {
    put("cfg/a.txt", "hello");
    fs::create_directories(root / "empty");
    auto r = call("gameserver.files.list", {{"server_id", "s1"}});
    const auto& p = r["payload"];
    EXPECT_EQ(r["type"], "command_response");
    EXPECT_FALSE(p.contains("error"));
    // Without a path the root is listed, and the reply names it "/".
    EXPECT_EQ(p["data"]["path"], "/");
    ASSERT_EQ(p["data"]["files"].size(), 2u);
    EXPECT_EQ(p["data"]["files"][0]["name"], "cfg");
    EXPECT_EQ(p["data"]["files"][0]["is_dir"], true);
    EXPECT_EQ(p["data"]["files"][0]["mode"].get<std::string>()[0], 'd');
    // An empty folder comes back as null, not as an empty array.
    EXPECT_EQ(call("gameserver.files.list", {{"server_id", "s1"}, {"path", "empty"}})["payload"]["data"]["files"], nullptr);

    // Four spellings of one file. A ".." behind a leading slash stops at the root, so
    // "/../cfg/a.txt" is valid, while the relative "../a" in the next test is refused. The reply
    // repeats the path as it was sent, not in cleaned form.
    for (const char* path : {"/cfg/a.txt", "cfg/a.txt", "./cfg//a.txt", "/../cfg/a.txt"}) {
        auto rr = call("gameserver.files.read", {{"server_id", "s1"}, {"path", path}});
        EXPECT_EQ(rr["payload"]["data"]["content"], "aGVsbG8=") << path;
        EXPECT_EQ(rr["payload"]["data"]["path"], path);
    }
    // 10485760 is 10 * 1024 * 1024, the largest size still accepted.
    std::string big(10485760, 'x');
    put("big", big);
    // The file at the limit is read (checked below the connection: its
    // 14 MB reply frame says nothing about the limit).
    auto atLimit = korvane::gameserver::HandleFileRead(h.manager, "s1", "big");
    ASSERT_TRUE(atLimit) << atLimit.error().text();
    // Base64 turns each started group of 3 bytes into 4 characters: 10485760 / 3 rounds up to
    // 3495254, times 4 gives 13981016.
    EXPECT_EQ(atLimit->size(), 13981016u);
    put("big", big + "x");
    // One byte over the limit is enough. The message still shows 10.00 MB because the extra byte
    // vanishes in the rounding.
    EXPECT_EQ(err("gameserver.files.read", {{"server_id", "s1"}, {"path", "big"}}), "datei zu groß (max 10MB): 10.00 MB");
    put("zero", "");
    // An empty file gives an empty string, in contrast to the null of an empty folder.
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", "s1"}, {"path", "zero"}})["payload"]["data"]["content"], "");
    // Opening a FIFO for reading normally blocks until a writer appears. A command that did so
    // would hang, so the file type has to be checked.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(err("gameserver.files.read", {{"server_id", "s1"}, {"path", "fifo"}}),
              "datei ist keine reguläre datei: fifo");
    EXPECT_EQ(err("gameserver.files.read", {{"server_id", "s1"}, {"path", "cfg"}}), "path ist ein verzeichnis: cfg");
    EXPECT_EQ(err("gameserver.files.list", {{"server_id", "s1"}, {"path", "nope"}}), "verzeichnis nicht gefunden: nope");
}

TEST_F(FilesFixture, PathsThatLeaveTheRootAreRefused) {
    // A sibling whose name begins with the name of the root. Comparing the paths as plain text
    // prefixes would take serverfiles2 for a part of serverfiles.
    fs::create_directories(root.parent_path() / "serverfiles2");
    ktest::TempDir outside;
    outside.write("secret", "s");
    // One link to a folder and one to a file, both leading out of the root, so that the link
    // itself and paths through it can be tried.
    fs::create_symlink(outside.path(), root / "out");
    fs::create_symlink(outside.path() / "secret", root / "sec");
    struct Case { std::string cmd; json payload; std::string error; };
    const std::string trav = "path-validation fehlgeschlagen: path traversal detected: ";
    // The embedded zero byte survives only because the string is built with its length of 3. In
    // the rename and mv rows the source "sec" is itself a link to the outside, yet the error
    // concerns the destination: moving a link does not need its target to lie inside the root.
    for (const auto& c : std::vector<Case>{
             {"gameserver.files.read", {{"path", "../a"}}, trav + "../a"},
             {"gameserver.files.read", {{"path", "../serverfiles2/a"}}, trav + "../serverfiles2/a"},
             {"gameserver.files.list", {{"path", "out"}}, trav + "out"},
             {"gameserver.files.read", {{"path", "sec"}}, trav + "sec"},
             {"gameserver.files.read", {{"path", "out/secret"}}, trav + "out/secret"},
             {"gameserver.files.write", {{"path", "out/new"}, {"content", "eA=="}}, trav + "out/new"},
             {"gameserver.files.write", {{"path", "sec"}, {"content", "eA=="}}, trav + "sec"},
             {"gameserver.files.mkdir", {{"path", "out/d"}}, trav + "out/d"},
             {"gameserver.files.read", {{"path", std::string("a\0b", 3)}}, trav + std::string("a\0b", 3)},
             {"gameserver.files.rename", {{"path", "sec"}, {"new_name", "../../x"}}, "path traversal detected"},
             {"gameserver.files.mv", {{"source_path", "sec"}, {"dest_path", "../x"}},
              "ziel-path-validation fehlgeschlagen: path traversal detected: ../x"},
             {"gameserver.files.read", {{"server_id", ".."}, {"path", "a"}}, "ungültige server_id: \"..\""},
             {"gameserver.files.list", {{"server_id", ""}}, "ungültige server_id: \"\""},
             {"gameserver.files.delete", {{"server_id", "a/b"}, {"path", "x"}}, "ungültige server_id: \"a/b\""},
         }) {
        json p = c.payload;
        // Rows that do not test the server id leave it out and get the valid "s1" here.
        if (!p.contains("server_id")) p["server_id"] = "s1";
        EXPECT_EQ(err(c.cmd, p), c.error) << c.cmd << " " << p.dump();
    }
    // Every refused command must also have had no effect outside: the old file is unchanged and
    // neither "new" nor "d" was made.
    EXPECT_EQ(korvane::read_file(outside / "secret").value(), "s");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "d"));
    // Deleting a link removes the link only, also one to a folder outside.
    EXPECT_EQ(err("gameserver.files.delete", {{"server_id", "s1"}, {"path", "out"}}), "");
    // rmdir resolves the link and refuses it, while delete above works on the entry itself.
    EXPECT_EQ(err("gameserver.files.rmdir", {{"server_id", "s1"}, {"path", "sec"}}),
              "path-validation fehlgeschlagen: path traversal detected: sec");
    // is_symlink looks at the entry without following it, so it tells whether the link itself is
    // gone.
    EXPECT_FALSE(fs::is_symlink(root / "out"));
    EXPECT_EQ(korvane::read_file(outside / "secret").value(), "s");
}

TEST_F(FilesFixture, WriteDeleteAndFolders) {
    // Sends the content as given, already in base64, so malformed text can be tried as well.
    auto write = [&](const std::string& path, const std::string& b64) {
        return err("gameserver.files.write", {{"server_id", "s1"}, {"path", path}, {"content", b64}});
    };
    EXPECT_EQ(write("a.cfg", "b25l"), "");  // "one"
    EXPECT_EQ(write("a.cfg", "dH\ndv"), "");  // "two", line breaks skipped
    EXPECT_EQ(korvane::read_file(root / "a.cfg").value(), "two");
    // Each write first keeps the previous content beside the file under ".bak", so the copy is
    // always one write behind.
    EXPECT_EQ(korvane::read_file(root / "a.cfg.bak").value(), "one");
    // A missing content key is not an error but writes an empty file, and "two" moves into the
    // copy.
    EXPECT_EQ(err("gameserver.files.write", {{"server_id", "s1"}, {"path", "a.cfg"}}), "");
    EXPECT_EQ(korvane::read_file(root / "a.cfg").value(), "");
    EXPECT_EQ(korvane::read_file(root / "a.cfg.bak").value(), "two");
    // The copy sits beside the full path, whatever trailing parts the path had.
    for (const char* p : {"a.cfg/", "a.cfg/."}) {
        // The first pass replaces the empty content and the second replaces "one", which is why
        // the copy holds "one" after the loop.
        EXPECT_EQ(write(p, "b25l"), "") << p;
        EXPECT_FALSE(fs::exists(root / "a.cfg" / ".bak")) << p;
    }
    EXPECT_EQ(korvane::read_file(root / "a.cfg.bak").value(), "one");
    EXPECT_EQ(write("a.cfg", ""), "");
    // "b25" lacks the fourth character of its group, and "b2!l" contains one outside the alphabet.
    // Both have to be rejected before the file is touched.
    EXPECT_TRUE(write("a.cfg", "b25").starts_with("base64-dekodierung fehlgeschlagen: "));
    EXPECT_TRUE(write("a.cfg", "b2!l").starts_with("base64-dekodierung fehlgeschlagen: "));
    // A write does not create missing folders, unlike mkdir and mv.
    EXPECT_TRUE(write("nodir/a.cfg", "b25l").starts_with("datei schreiben fehlgeschlagen: "));
    EXPECT_FALSE(fs::exists(root / "nodir"));
    // Protection goes by the last name of the cleaned path, at any depth. It also holds here,
    // where neither start.sh nor the folder sub exists, so the name is judged before the disk.
    for (const char* p : {"start.sh", "sub/start.sh", "./start.sh", "start.sh/."})
        EXPECT_EQ(write(p, "b25l"), "datei ist geschützt und kann nicht bearbeitet werden: start.sh") << p;

    // All of these resolve to the root itself, "a/.." even though there is no "a". Deleting one
    // would remove all files of the server.
    for (const char* p : {"/", "", ".", "./", "a/.."})
        EXPECT_EQ(err("gameserver.files.delete", {{"server_id", "s1"}, {"path", p}}),
                  "root-verzeichnis kann nicht gelöscht werden") << p;
    EXPECT_EQ(err("gameserver.files.rmdir", {{"server_id", "s1"}, {"path", "/"}}), "root-verzeichnis kann nicht gelöscht werden");
    // Deleting something that is not there counts as done, whereas rmdir reports a missing folder
    // at the end of this block.
    EXPECT_EQ(err("gameserver.files.delete", {{"server_id", "s1"}, {"path", "ghost"}}), "");
    EXPECT_EQ(err("gameserver.files.delete", {{"server_id", "s1"}, {"path", ".env"}}),
              "datei ist geschützt und kann nicht gelöscht werden: .env");

    EXPECT_EQ(err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "x/y/z"}}), "");
    // Repeating mkdir on an existing folder is a success, so the command can be sent again.
    EXPECT_EQ(err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "x/y/z"}}), "");
    EXPECT_TRUE(err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "a.cfg/sub"}})
                    .starts_with("verzeichnis erstellen fehlgeschlagen: "));
    // Fills the folder, so the rmdir of "x" has to remove a whole tree and not just an empty
    // folder.
    put("x/y/z/f", "1");
    EXPECT_EQ(err("gameserver.files.rmdir", {{"server_id", "s1"}, {"path", "a.cfg"}}), "path ist kein verzeichnis: a.cfg");
    EXPECT_EQ(err("gameserver.files.rmdir", {{"server_id", "s1"}, {"path", "x"}}), "");
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(err("gameserver.files.rmdir", {{"server_id", "s1"}, {"path", "x"}}), "verzeichnis existiert nicht: x");

    // mkdir makes a missing file root on the way, with the folder mode.
    fs::remove_all(root);
    // With the usual mask 022 even a requested 0777 would end up as 0755. A mask of 0 shows the
    // mode that was really asked for.
    const mode_t old = ::umask(0);
    // The result is only stored here and checked after the mask is back, since the mask applies to
    // the whole process.
    const auto made = err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "new/sub"}});
    ::umask(old);
    EXPECT_EQ(made, "");
    for (const auto& d : {root, root / "new", root / "new/sub"}) {
        struct stat st{};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        // 07777 cuts the file type bits from st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
}

TEST_F(FilesFixture, RenameAndMove) {
    put("cfg/a.txt", "a");
    put("cfg/c.txt", "c");
    // The new name is taken relative to the folder of the entry, not to the root: "b.txt" for
    // cfg/a.txt means cfg/b.txt, and "../b.txt" moves it up into the root.
    auto rename = [&](const std::string& p, const std::string& to) {
        return err("gameserver.files.rename", {{"server_id", "s1"}, {"path", p}, {"new_name", to}});
    };
    EXPECT_EQ(rename("cfg/a.txt", "b.txt"), "");
    EXPECT_TRUE(fs::exists(root / "cfg/b.txt"));
    EXPECT_EQ(rename("cfg/b.txt", "../b.txt"), "");
    EXPECT_TRUE(fs::exists(root / "b.txt"));
    EXPECT_EQ(rename("b.txt", "../../x"), "path traversal detected");
    // The root has no valid new name, because one beside it already lies outside.
    EXPECT_EQ(rename("/", "x"), "path traversal detected");
    // An existing target is never overwritten; rename and mv both refuse it.
    EXPECT_EQ(rename("b.txt", "cfg/c.txt"), "ziel existiert bereits: cfg/c.txt");
    EXPECT_TRUE(rename("ghost", "g2").starts_with("umbenennen fehlgeschlagen: "));
    // korvane.pid does not exist in this test, so the protected name is what refuses it, before
    // the disk is asked.
    EXPECT_EQ(rename("korvane.pid", "x"), "datei ist geschützt und kann nicht umbenannt werden: korvane.pid");

    // Here both paths count from the root, and missing folders of the destination are created.
    auto mv = [&](const std::string& s, const std::string& d) {
        return err("gameserver.files.mv", {{"server_id", "s1"}, {"source_path", s}, {"dest_path", d}});
    };
    EXPECT_EQ(mv("b.txt", "deep/er/b.txt"), "");
    EXPECT_TRUE(fs::exists(root / "deep/er/b.txt"));
    EXPECT_EQ(mv("deep/er/b.txt", "cfg/c.txt"), "ziel existiert bereits: cfg/c.txt");
    EXPECT_EQ(mv("ghost", "x"), "quelle existiert nicht: ghost");
    // The prefix tells which of the two paths was refused: "quell" for the source, "ziel" for the
    // destination.
    EXPECT_EQ(mv("../x", "y"), "quell-path-validation fehlgeschlagen: path traversal detected: ../x");
}

// The list reply as it was built before it was written straight from the
// entries: the JSON document of the frame, then the frame encoder.
std::string frameThroughDocument(korvane::gameserver::Manager& m, const std::string& id, const std::string& path,
                                 long long timestamp) {
    using ojson = nlohmann::ordered_json;
    // Takes the entries from the same listing function as the real reply, so a difference in the
    // comparison can only come from the encoding. The ordered document keeps keys in the order
    // they are added; the plain one would sort them and change the bytes.
    auto r = korvane::gameserver::HandleFileList(m, "s1", path);
    EXPECT_TRUE(r) << r.error().text();
    // Stays null if the listing holds no entries, as the reply for an empty folder demands.
    ojson files = nullptr;
    if (r && *r) {
        files = ojson::array();
        for (const auto& f : **r) {
            ojson e{{"name", f.Name}};
            // A name that is no UTF-8 is flagged, since no command can name it back.
            if (korvane::sanitize_utf8(f.Name) != f.Name) e["name_utf8"] = false;
            e["size"] = f.Size;
            e["is_dir"] = f.IsDir;
            e["mode"] = f.Mode;
            e["mod_time"] = f.ModTime;
            files.push_back(std::move(e));
        }
    }
    ojson data{{"files", std::move(files)}, {"path", path}};
    // The timestamp is passed in, because a second look at the clock would give another value and
    // spoil the comparison.
    ojson payload{{"action", "gameserver.files.list"}, {"server_id", "s1"}, {"success", true}, {"data", std::move(data)},
                  {"timestamp", timestamp}};
    return korvane::protocol::EncodeFrame(ojson{{"type", "command_response"}, {"id", id}, {"payload", std::move(payload)}});
}

TEST_F(FilesFixture, ListReplyKeepsTheBytesOfTheDocumentForm) {
    // Names a game can give its files: quotes, backslashes, control
    // characters, invalid UTF-8 (lone, truncated, overlong, surrogate) and
    // other scripts; the listed folder's own name is odd too.
    const std::string odd = "odd \"\\ \xc3\xa4", bad = "x\xff";
    const std::vector<std::string> names = {
        "q\"uote", "back\\slash", "ctl\x01\x1f", "nl\nline\r", "tab\t\b\f", "del\x7f", "bad\xff\xfe", "trunc\xc3",
        "trunc3\xe2\x82", "overlong\xc0\xaf", "surrogate\xed\xa0\x80", "\xc3\xbcmlaut", "\xe6\x97\xa5\xe6\x9c\xac",
        "emoji\xf0\x9f\x98\x80", "sep\xe2\x80\xa8", std::string(255, 'n'), "<html>&amp;", "slash\\u0041"};
    fs::create_directories(root / odd);
    // Each file contains its own name, so the sizes differ and a mix-up of entries would show.
    for (const auto& n : names) std::ofstream(root / odd / n) << n;
    put(bad + "/y\xfe", "y");
    fs::create_directories(root / odd / "sub dir");
    fs::create_symlink("q\"uote", root / odd / "link\xff");
    ASSERT_EQ(::mkfifo((root / odd / "fifo").c_str(), 0600), 0);
    // UTIME_OMIT leaves the access time alone. The two files get modification times with no
    // fraction and with 0.12 seconds, so both forms of the time text are compared.
    struct timespec whole[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / odd / "q\"uote").c_str(), whole, 0), 0);
    struct timespec frac[2] = {{0, UTIME_OMIT}, {1700000000, 120000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / odd / "tab\t\b\f").c_str(), frac, 0), 0);
    fs::create_directories(root / "empty");

    struct Case { std::string id, path; };
    // The second id carries a quote, a backslash, a control character and an invalid byte, because
    // the id is escaped into the frame as well. The same folder is listed with and without a
    // leading slash, since the path is repeated as sent.
    for (const auto& c : std::vector<Case>{{"c1", "/" + odd}, {"id \"\\\x01\xff", odd}, {"c3", "/"}, {"c4", "empty"}, {"c5", bad}}) {
        auto text = ws::fileListFrame(h.manager, c.id, "s1", c.path);
        ASSERT_TRUE(text) << text.error().text();
        // The parser rejects invalid UTF-8, so getting past this line already shows that the odd
        // names were made presentable.
        auto parsed = json::parse(*text);
        // The time comes from the frame under test and goes into the reference, so it is the one
        // value not checked independently.
        const auto ts = parsed["payload"]["timestamp"].get<long long>();
        EXPECT_EQ(*text, frameThroughDocument(h.manager, c.id, c.path, ts)) << c.path;
        if (c.path == "empty") {
            EXPECT_TRUE(parsed["payload"]["data"]["files"].is_null());
        }
        if (c.path == odd) {
            // The three extra entries are the folder "sub dir", the link and the FIFO.
            EXPECT_EQ(parsed["payload"]["data"]["files"].size(), names.size() + 3);
        }
    }
    // Through the handler the dashboard gets that frame as it is.
    auto r = call("gameserver.files.list", {{"server_id", "s1"}, {"path", "/" + odd}});
    EXPECT_EQ(r["payload"]["data"]["files"].size(), names.size() + 3);
    // "<" comes before every letter in byte order, so this name leads the sorted list.
    EXPECT_EQ(r["payload"]["data"]["files"][0]["name"], "<html>&amp;");
}

// start.sh is protected and reachable in three other ways: through a link, through a second hard
// link, and through a link lying where the copy of a.cfg belongs. Each write has to leave its
// content alone.
TEST_F(FilesFixture, WritesReachOnlyTheEntryNamed) {
    const std::string start = "#!/bin/sh\necho game\n";
    put("start.sh", start);
    put("a.cfg", "old");
    fs::create_symlink("start.sh", root / "notes.txt");
    fs::create_hard_link(root / "start.sh", root / "hard.txt");
    fs::create_symlink("start.sh", root / "a.cfg.bak");
    fs::create_directories(root / "sub");
    fs::create_symlink("sub", root / "subl");
    auto write = [&](const std::string& path, const std::string& b64) {
        return err("gameserver.files.write", {{"server_id", "s1"}, {"path", path}, {"content", b64}});
    };
    // A link is refused, not followed and not replaced.
    EXPECT_EQ(write("notes.txt", "eA=="), "datei schreiben fehlgeschlagen: " + (root / "notes.txt").string() +
                                              " ist ein symbolischer Link");
    EXPECT_TRUE(fs::is_symlink(root / "notes.txt"));
    // symlink_status does not follow links, so a dangling link left as a copy would be noticed
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "notes.txt.bak")));
    // A hard link gets a file of its own; the copy beside it replaces a link
    // there as the link it is.
    EXPECT_EQ(write("hard.txt", "eA=="), "");
    // Writing into the shared file would have changed start.sh with it. The new content therefore
    // sits in a separate file, while the copy keeps the old script.
    EXPECT_EQ(korvane::read_file(root / "hard.txt").value(), "x");
    EXPECT_EQ(korvane::read_file(root / "hard.txt.bak").value(), start);
    EXPECT_EQ(write("a.cfg", "eA=="), "");
    // Following the link would have written "old" into start.sh; instead the link gives way to a
    // regular file.
    EXPECT_FALSE(fs::is_symlink(root / "a.cfg.bak"));
    EXPECT_EQ(korvane::read_file(root / "a.cfg.bak").value(), "old");
    EXPECT_EQ(korvane::read_file(root / "start.sh").value(), start);
    EXPECT_EQ(err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "subl"}}),
              "verzeichnis erstellen fehlgeschlagen: " + (root / "subl").string() + " ist ein symbolischer Link");
    // A link inside the root is fine as a folder on the way, and the new folder appears at its
    // target; only as the last part of the path is it refused.
    EXPECT_EQ(err("gameserver.files.mkdir", {{"server_id", "s1"}, {"path", "subl/new"}}), "");  // a folder on the way
    EXPECT_TRUE(fs::is_directory(root / "sub/new"));

    // Mode and owner of the file and of an older copy stay; new ones get
    // 0644 and 0666 before the umask. No temporary file is left.
    put("own.cfg", "1");
    ASSERT_EQ(::chmod((root / "own.cfg").c_str(), 0640), 0);
    // Giving a file to another user needs elevated rights. Without them the test ends here as
    // failed.
    ASSERT_EQ(::chown((root / "own.cfg").c_str(), 4321, 4322), 0);
    // lstat describes the entry itself, so a link could not pass on the mode of its target.
    auto statOf = [&](const std::string& rel) {
        struct stat st{};
        EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
        return st;
    };
    // Mask 027 turns the 0644 of a new file into 0640, which is what fresh.cfg is checked for
    // below.
    const mode_t mask = ::umask(027);
    EXPECT_EQ(write("own.cfg", "Mg=="), "");
    EXPECT_EQ(write("fresh.cfg", "Mg=="), "");
    // Gives the existing copy a mode that no default would produce. The next write fills it with
    // "2" and has to leave 0604 in place.
    ASSERT_EQ(::chmod((root / "own.cfg.bak").c_str(), 0604), 0);
    EXPECT_EQ(write("own.cfg", "Mw=="), "");
    ::umask(mask);
    EXPECT_EQ(statOf("own.cfg").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf("own.cfg").st_uid, 4321u);
    EXPECT_EQ(statOf("own.cfg").st_gid, 4322u);
    EXPECT_EQ(statOf("own.cfg.bak").st_mode & 07777, 0604u);
    EXPECT_EQ(korvane::read_file(root / "own.cfg.bak").value(), "2");
    EXPECT_EQ(statOf("fresh.cfg").st_mode & 07777, 0640u);
    EXPECT_EQ(write("fresh.cfg", "Mw=="), "");
    // This copy is made after the old mask is back, so the expected mode is worked out from that
    // mask.
    EXPECT_EQ(statOf("fresh.cfg.bak").st_mode & 07777, 0666u & ~mask);
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Holds every descriptor the process may still open (under a lowered
// limit) while it lives.
struct NoFreeDescriptors {
    rlimit old{};
    std::vector<int> held;
    // Lowers the limit to just above the highest descriptor in use and then duplicates stderr
    // until that fails. Without the lowered limit the loop might need a very large number of
    // copies.
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &old);
        int highest = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        rlimit low = old;
        // Only the soft limit is lowered; the hard one stays, so the destructor can raise it again
        // without special rights.
        low.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &low);
        // dup returns the lowest free number, so gaps below the highest descriptor are filled as
        // well.
        for (int fd; (fd = ::dup(2)) >= 0;) held.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
    }
};

// Runs the file functions directly while no descriptor is free. Each must name the system call,
// the path and the real cause, rather than claim that the file is missing.
TEST_F(FilesFixture, FailedOpensReportTheirOwnCause) {
    namespace gs = korvane::gameserver;
    put("cfg/a.txt", "a");
    const std::string r = root.string(), emfile = ": Too many open files";
    // The functions return different types, so each call is wrapped to give a plain status.
    struct Case { std::function<korvane::Status()> op; std::string error; };
    // Drops the value of a result and keeps its error, so listing and reading fit the same table.
    auto status = [](auto res) { return res ? korvane::Status() : korvane::Status(std::unexpected(res.error())); };
    auto& m = h.manager;
    // The path in each text shows how far the call got. Rename fails on cfg/b.txt, since its new
    // name counts from the source's folder, while move already fails on its source.
    const std::vector<Case> cases = {
        {[&] { return status(gs::HandleFileList(m, "s1", "cfg")); }, "stat fehlgeschlagen: stat " + r + "/cfg" + emfile},
        {[&] { return status(gs::HandleFileRead(m, "s1", "cfg/a.txt")); },
         "stat fehlgeschlagen: stat " + r + "/cfg/a.txt" + emfile},
        {[&] { return gs::HandleFileWrite(m, "s1", "cfg/a.txt", "eA=="); },
         "datei schreiben fehlgeschlagen: open " + r + "/cfg/a.txt" + emfile},
        {[&] { return gs::HandleFileDelete(m, "s1", "cfg/a.txt"); },
         "löschen fehlgeschlagen: open " + r + "/cfg/a.txt" + emfile},
        {[&] { return gs::HandleFileCreateDir(m, "s1", "new"); },
         "verzeichnis erstellen fehlgeschlagen: mkdir " + r + "/new" + emfile},
        {[&] { return gs::HandleFileRename(m, "s1", "cfg/a.txt", "b.txt"); },
         "umbenennen fehlgeschlagen: lstat " + r + "/cfg/b.txt" + emfile},
        {[&] { return gs::HandleFileRemoveDir(m, "s1", "cfg"); }, "stat fehlgeschlagen: stat " + r + "/cfg" + emfile},
        {[&] { return gs::HandleFileMove(m, "s1", "cfg/a.txt", "b.txt"); },
         "stat source fehlgeschlagen: stat " + r + "/cfg/a.txt" + emfile},
    };
    // The sanitizer's type check needs descriptors of its own the first time it
    // meets a type: meet them once while descriptors are free.
    (void)gs::HandleFileList(m, "s1", "cfg");
    (void)gs::HandleFileRead(m, "s1", "cfg/a.txt");
    (void)gs::HandleFileMove(m, "s1", "cfg/missing", "b.txt");
    (void)gs::HandleFileRename(m, "s1", "cfg/missing", "b.txt");
    (void)gs::HandleFileDelete(m, "s1", "cfg/missing");
    // Messages are only collected while descriptors are used up and compared afterwards, since
    // reporting a failure could need a descriptor itself.
    std::vector<std::string> got;
    {
        NoFreeDescriptors full;
        // Makes sure that the limit took effect; otherwise the calls would simply succeed.
        ASSERT_FALSE(full.held.empty());
        for (const auto& c : cases) {
            auto st = c.op();
            // A call that succeeds against expectation stores "", which keeps the positions in
            // step with the cases.
            got.push_back(st ? "" : st.error().text());
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].error);
    // None of the failed calls may have changed, moved or removed the file.
    EXPECT_EQ(korvane::read_file(root / "cfg/a.txt").value(), "a");
    EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(FilesFixture, ApplyConfig) {
    put("server.properties", "server-port=1\nquery.port=1\nweb=1\nmotd=x\n");
    auto apply = [&](json payload) { return call("gameserver.apply_config", std::move(payload))["payload"]; };
    // Each placeholder covers one source. SERVER_PORT is 9 in env_variables, but the internal port
    // 25 of "game" wins. "query" has only its default, 26. "web admin" becomes WEB_ADMIN_PORT, and
    // its null internal port falls back to 27. SERVER_IP comes from bind_ip. The number 1000000 is
    // written as 1e+06. The entry for missing.cfg names a file that does not exist and does not
    // spoil the success.
    auto p = apply({{"server_id", "s1"},
                    {"config_files",
                     {{"server.properties",
                       {{"parser", "properties"},
                        {"find", {{"server-port", "{{SERVER_PORT}}"}, {"query.port", "{{QUERY_PORT}}"},
                                  {"web", "{{WEB_ADMIN_PORT}}"}, {"motd", "{{BIG}} {{SERVER_IP}}"}}}}},
                      {"missing.cfg", {{"find", {{"a", "b"}}}}}}},
                    {"env_variables", {{"SERVER_PORT", "9"}, {"BIG", 1000000}}},
                    {"ports",
                     {{"game", {{"internal", 25}, {"default", 30}}},
                      {"query", {{"default", 26}}},
                      {"web admin", {{"internal", nullptr}, {"default", 27}}}}},
                    {"bind_ip", "10.0.0.5"}});
    EXPECT_EQ(p["success"], true);
    // This command puts its message into "error" on success as well, so only "success" tells how
    // it ended.
    EXPECT_EQ(p["error"], "Config-Dateien erfolgreich gepatcht");
    EXPECT_EQ(p["action"], "gameserver.apply_config");
    EXPECT_EQ(korvane::read_file(root / "server.properties").value(),
              "server-port=25\nquery.port=26\nweb=27\nmotd=1e+06 10.0.0.5\n");

    p = apply({{"config_files", {{"a", {}}}}});
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["error"], "server_id erforderlich");
    EXPECT_EQ(p["server_id"], "");
    // Having nothing to patch counts as a success, with a text of its own.
    p = apply({{"server_id", "s1"}, {"config_files", json::object()}});
    EXPECT_EQ(p["success"], true);
    EXPECT_EQ(p["error"], "Keine Config-Dateien definiert");
    // An invalid server id is refused while the base path is worked out, and the reply carries the
    // reason from that step behind its own prefix.
    p = apply({{"server_id", "../x"}, {"config_files", {{"a", {{"find", {{"k", "v"}}}}}}}});
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["error"], "BasePath nicht auflösbar: ungültige server_id: \"../x\"");
}

}  // namespace
