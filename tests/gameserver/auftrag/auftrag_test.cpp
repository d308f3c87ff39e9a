/*
 * Checks the path from a package document to a job file on disk. The tests parse JSON into a
 * package, have Baue combine it with port, setting and environment tables into a job plus a list
 * of German notes, and have Lege write that job as job.json in a folder named after the server id.
 * Incomplete input mostly produces notes in Baue, while Lege refuses a job that cannot be started
 * or stopped properly. The Lege tests also pin down file modes, ownership, replacement by rename
 * and the handling of symbolic links. The last test covers removal of a leftover agent.sock from
 * such a folder.
 */
#include "gameserver/auftrag/auftrag.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "support/support.hpp"

namespace korvane::gameserver::auftrag {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. After a parse failure the test is marked failed but
// carries on with an empty package.
pkgspec::Paket deute(const std::string& doc) {
    auto p = pkgspec::Deute(doc);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : pkgspec::Paket{};
}

// Mixes forms on purpose: "game" appears under two protocols, one argument form is a list and the
// others are strings, and the last stop step is a bare string instead of an object. The query port
// and the mods content get no value in the test below, so both lead to notes.
const char* kPaket = R"({
  "format": "KXPKG_v1",
  "identity": {"slug": "cs", "version": "2.1"},
  "ports": [{"purpose": "game", "protocol": "tcp"}, {"purpose": "game", "protocol": "udp"}],
  "start": {
    "program": "./srcds_run", "workdir": "/home/container/game",
    "args": [{"key": "port", "form": ["-port", "{{value}}"], "from": "port:game"},
             {"key": "map", "form": "+map {{value}}", "from": "setting:map"},
             {"key": "mods", "form": "-mods={{value}}", "from": "content:mods"}],
    "ready_when": {"port": "game", "log_line": ["VAC secure mode"], "query": true, "timeout_sec": 120},
    "stop": {"sequence": [{"step": "rcon:quit", "timeout_sec": 10}, {"step": "sigterm", "terminates": true},
                          "sigkill"]}
  },
  "management": {"query": {"protocol": "a2s", "port": "query"},
                 "rcon": {"protocol": "source", "port": "rcon", "password_variable": "RCON_PASSWORD"}},
  "console": {"noise": ["^Debug"]}
})";

TEST(Baue, FromPackageAndValues) {
    auto p = deute(kPaket);
    // The tables are, in order, ports, settings, environment and content. Only "game" and "rcon"
    // have ports, and the content table is empty.
    auto g = Baue(&p, "12", {{"game", 27015}, {"rcon", 27020}}, {{"map", "de_dust2"}},
                  {{"RCON_PASSWORD", "x"}, {"TZ", "UTC"}}, {});
    ASSERT_TRUE(g) << g.error().text();
    const protocol::Job& j = g->job;
    EXPECT_EQ(j.format, "KXJOB_v1");
    EXPECT_EQ(j.server_id, "12");
    EXPECT_EQ(j.package.slug, "cs");
    EXPECT_EQ(j.package.version, "2.1");
    EXPECT_EQ(j.program, "./srcds_run");
    EXPECT_EQ(j.workdir, "/home/container/game");
    // A list form yields one argument per element, a string form exactly one argument even with a
    // space inside: "-port" and "27015" are separate, "+map de_dust2" stays whole. The mods
    // argument has no value and is dropped entirely.
    EXPECT_EQ(j.args, (std::vector<std::string>{"-port", "27015", "+map de_dust2"}));
    EXPECT_EQ(j.env.at("TZ"), "UTC");
    EXPECT_EQ(j.ready.port, 27015);
    EXPECT_EQ(j.ready.protocol, "tcp");  // the first entry of that purpose decides
    EXPECT_EQ(j.ready.log_line, std::vector<std::string>{"VAC secure mode"});
    EXPECT_EQ(j.ready.timeout_sec, 120);
    // A query whose port is not assigned stays in the job with port 0; the gap is reported through
    // the notes instead of failing the build.
    ASSERT_TRUE(j.ready.query);
    EXPECT_EQ(j.ready.query->protocol, "a2s");
    EXPECT_EQ(j.ready.query->port, 0);
    ASSERT_TRUE(j.rcon);
    // The package's protocol name "source" is translated to the job's name "srcds".
    EXPECT_EQ(j.rcon->protocol, "srcds");
    EXPECT_EQ(j.rcon->port, 27020);
    EXPECT_EQ(j.rcon->password_env, "RCON_PASSWORD");
    ASSERT_EQ(j.stop.sequence.size(), 3u);
    EXPECT_EQ(j.stop.sequence[0].step, "rcon:quit");
    EXPECT_EQ(j.stop.sequence[0].timeout_sec, 10);
    EXPECT_EQ(j.stop.sequence[1].terminates, true);
    EXPECT_EQ(j.output.noise, std::vector<std::string>{"^Debug"});
    // Compares the whole list, so order and number of notes matter. The "2 von 3" comes from
    // rcon:quit and the bare "sigkill", which leave terminates unset; only sigterm states it.
    EXPECT_EQ(g->hinweise,
              (std::vector<std::string>{
                  "start.args: mods (content:mods): kein Wert vorhanden — der Parameter bleibt weg, statt einen "
                  "Platzhalter an das Spiel zu geben",
                  "management.query.port: Das Paket fragt den Port \"query\" ab, für diesen Server ist aber keiner "
                  "belegt.",
                  "start.stop: Bei 2 von 3 Schritten sagt das Paket nicht, ob sie den Server beenden sollen "
                  "(terminates). kx-init wartet dort vorsichtshalber die volle Frist ab."}));
}

// Each case isolates one gap in a package and expects exactly its notes, so an additional note
// fails the case as well.
TEST(Baue, Notes) {
    struct Fall {
        const char* name;
        std::string doc;
        pkgspec::PortTabelle ports;
        pkgspec::Tabelle env;
        std::vector<std::string> hinweise;
    };
    // Shared by the cases so that the stop sequence is complete: its one step states terminates,
    // which keeps the start.stop note out of the expected lists.
    const std::string stop = R"("stop":{"sequence":[{"step":"sigkill","terminates":true}]})";
    const std::vector<Fall> faelle = {
        {"ready port missing",
         R"({"format":"KXPKG_v1","start":{"ready_when":{"port":"game"},)" + stop + "}}",
         {},
         {},
         {"ready_when.port: Das Paket wartet auf den Port \"game\", für diesen Server ist aber keiner belegt. Die "
          "Bereitschaft fällt auf den Prozess zurück."}},
        {"query without management.query",
         R"({"format":"KXPKG_v1","start":{"ready_when":{"query":true},)" + stop + "}}",
         {},
         {},
         {"ready_when.query ist gesetzt, aber management.query fehlt — ohne Protokoll und Port wird die Abfrage "
          "nicht geraten."}},
        {"rcon port and variable missing",
         R"({"format":"KXPKG_v1","start":{)" + stop +
             R"(},"management":{"rcon":{"protocol":"rest","port":"rcon","password_variable":"ADMIN_PW"}}})",
         {},
         {},
         {"management.rcon.port: Die Fernsteuerung soll auf \"rcon\" laufen, für diesen Server ist aber kein solcher "
          "Port belegt.",
          "management.rcon.password_variable nennt \"ADMIN_PW\", aber diese Variable steht nicht in der Umgebung des "
          "Servers. Eine Einstellung muss sie dorthin schreiben (apply mit target env)."}},
        {"rcon variable empty",
         R"({"format":"KXPKG_v1","start":{)" + stop + R"(},"management":{"rcon":{"port":"rcon"}}})",
         {{"rcon", 25575}},
         {},
         {"management.rcon.password_variable fehlt — ohne sie weiß kx-rcon nicht, aus welcher Umgebungsvariablen es "
          "das Passwort lesen soll. Die Fernsteuerung bleibt unbenutzbar; welche Einstellung gemeint ist, wird nicht "
          "geraten."}},
    };
    // The name is streamed into each check because the cases share these lines and a failure would
    // otherwise not show which one broke.
    for (const auto& f : faelle) {
        auto p = deute(f.doc);
        auto g = Baue(&p, "1", f.ports, {}, f.env, {});
        ASSERT_TRUE(g) << f.name;
        EXPECT_EQ(g->hinweise, f.hinweise) << f.name;
    }
}

TEST(Baue, Errors) {
    auto p = deute(kPaket);
    auto a = Baue(nullptr, "1", {}, {}, {}, {});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "kein Paket übergeben");
    // An id made only of whitespace counts as missing, not just an empty one.
    auto b = Baue(&p, " \t", {}, {}, {}, {});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "ohne server_id lässt sich keine Meldung zuordnen");
}

TEST(Baue, ProtocolTranslationAndUdpDefault) {
    auto p = deute(R"({"format":"KXPKG_v1","ports":[{"purpose":"game","protocol":"TCP"}],
        "start":{"ready_when":{"port":"game"}},"management":{"rcon":{"protocol":"rest"}}})");
    auto g = Baue(&p, "1", {{"game", 8211}}, {}, {}, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->job.ready.protocol, "udp");  // only the exact "tcp" counts as TCP
    EXPECT_EQ(g->job.rcon->protocol, "palworld_rest");
    // A protocol without a translation passes through unchanged. This second build also gets no
    // ports, yet rcon is still present in the job.
    p.management.rcon->protocol = "telnet";
    EXPECT_EQ(Baue(&p, "1", {}, {}, {}, {})->job.rcon->protocol, "telnet");
}

// ---- Lege ----

protocol::Job gueltigerJob(std::string id = "42") {
    protocol::Job j;
    j.format = "KXJOB_v1";
    j.server_id = std::move(id);
    j.program = "./g";
    j.ready.log_line = {"up"};
    j.stop.sequence = {{"sigkill", 0, true}};
    return j;
}

// A file that cannot be opened reads as an empty string, so comparing the result with an encoded
// job also fails when the file is missing.
std::string lies(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Lege, WritesJobWithModesAndOwner) {
    ktest::TempDir tmp;
    // Neither "base" nor ".run" is created here, so Lege has to make the parent folders itself.
    const fs::path root = tmp / "base/.run";
    auto job = gueltigerJob();
    auto ordner = Lege(root, &job, 1234, 2345);
    ASSERT_TRUE(ordner) << ordner.error().text();
    EXPECT_EQ(*ordner, root / "42");
    EXPECT_EQ(lies(*ordner / "job.json"), *protocol::EncodeJob(job));
    EXPECT_FALSE(fs::exists(*ordner / "job.json.neu"));

    struct stat d{}, f{};
    ASSERT_EQ(::stat(ordner->c_str(), &d), 0);
    ASSERT_EQ(::stat((*ordner / "job.json").c_str(), &f), 0);
    // The mask 07777 drops the file type and keeps the permission and special bits. The exact
    // value matters because a umask such as 022 would turn a requested 0770 into 0750.
    EXPECT_EQ(d.st_mode & 07777, 0770u);
    EXPECT_EQ(f.st_mode & 07777, 0640u);
    // Changing the owner to a foreign id needs root. Without root the checks are skipped, but the
    // call above must still have succeeded.
    if (::geteuid() == 0) {
        EXPECT_EQ(d.st_uid, 1234u);
        EXPECT_EQ(d.st_gid, 2345u);
        EXPECT_EQ(f.st_uid, 1234u);
        EXPECT_EQ(f.st_gid, 2345u);
    }
}

TEST(Lege, NoOwnerChangeUnlessBothIdsArePositive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to see an owner change";
    ktest::TempDir tmp;
    auto job = gueltigerJob();
    // A positive uid paired with gid 0 must change neither id, so the file keeps root's 0:0
    // instead of becoming 1001:0.
    auto ordner = Lege(tmp.path(), &job, 1001, 0);
    ASSERT_TRUE(ordner) << ordner.error().text();
    struct stat f{};
    ASSERT_EQ(::stat((*ordner / "job.json").c_str(), &f), 0);
    EXPECT_EQ(f.st_uid, 0u);
    EXPECT_EQ(f.st_gid, 0u);
}

TEST(Lege, ReplacesOldJobInOneStep) {
    ktest::TempDir tmp;
    auto alt = gueltigerJob();
    ASSERT_TRUE(Lege(tmp.path(), &alt, 0, 0));
    const fs::path datei = tmp / "42/job.json";
    struct stat vorher{};
    ASSERT_EQ(::stat(datei.c_str(), &vorher), 0);

    auto neu = gueltigerJob();
    neu.program = "./neu";
    // A stale temporary file from a crashed write is replaced, not appended to.
    tmp.write("42/job.json.neu", "garbage that is longer than anything the job holds ........................");
    ASSERT_TRUE(Lege(tmp.path(), &neu, 0, 0));
    struct stat nachher{};
    ASSERT_EQ(::stat(datei.c_str(), &nachher), 0);
    // Old and new file exist side by side until the rename, so they cannot share an inode number;
    // an equal number would mean the old file was opened and overwritten, letting a reader see
    // half a job.
    EXPECT_NE(vorher.st_ino, nachher.st_ino);  // renamed over, never rewritten in place
    EXPECT_EQ(lies(datei), *protocol::EncodeJob(neu));
    EXPECT_FALSE(fs::exists(tmp / "42/job.json.neu"));
}

// A job that cannot be renamed into place leaves the old entry and no
// temporary file behind.
TEST(Lege, FailedRenameLeavesNoTemporaryFile) {
    ktest::TempDir tmp;
    // rename cannot put a regular file over a directory, which forces the failure at the last
    // step, after the temporary file has been written. The inner folder also keeps the directory
    // from being empty.
    fs::create_directories(tmp / "42/job.json/inhalt");  // a folder in the job's place
    auto job = gueltigerJob();
    auto r = Lege(tmp.path(), &job, 0, 0);
    ASSERT_FALSE(r);
    // Checks only the prefix, since the reason that follows the last colon is not fixed by this
    // test.
    EXPECT_TRUE(r.error().text().starts_with("Auftrag nicht ablegbar: rename job.json.neu: ")) << r.error().text();
    EXPECT_TRUE(fs::is_directory(tmp / "42/job.json/inhalt"));
    EXPECT_FALSE(fs::exists(tmp / "42/job.json.neu"));
}

TEST(Lege, PlantedLinksAreNotFollowed) {
    ktest::TempDir tmp;
    const fs::path root = tmp / "run";
    fs::create_directories(root / "42");
    tmp.write("victim", "unchanged");
    tmp.write("victim2", "unchanged");
    // From inside the container both names can be pointed anywhere on the host.
    fs::create_symlink(tmp / "victim", root / "42/job.json.neu");
    fs::create_symlink(tmp / "victim2", root / "42/job.json");

    auto job = gueltigerJob();
    auto ordner = Lege(root, &job, 1234, 2345);
    ASSERT_TRUE(ordner) << ordner.error().text();
    EXPECT_EQ(lies(tmp / "victim"), "unchanged");
    EXPECT_EQ(lies(tmp / "victim2"), "unchanged");
    EXPECT_FALSE(fs::is_symlink(root / "42/job.json"));
    EXPECT_EQ(lies(root / "42/job.json"), *protocol::EncodeJob(job));
    struct stat v{};
    ASSERT_EQ(::stat((tmp / "victim").c_str(), &v), 0);
    // chown and chmod follow links by default, so unchanged content alone is not enough: owner and
    // mode of the target must not take the job file's values either.
    EXPECT_NE(v.st_uid, 1234u);
    EXPECT_NE(v.st_mode & 07777, 0640u);
}

// Unlike links in place of the files, which are replaced, a link in place of the server's folder
// makes Lege fail, and nothing may appear in the folder it points to.
TEST(Lege, RunFolderThatIsALinkIsRefused) {
    ktest::TempDir tmp;
    fs::create_directories(tmp / "run");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "run/42");
    auto job = gueltigerJob();
    auto r = Lege(tmp / "run", &job, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Laufzeitordner " + (tmp / "run/42").string() + ": "))
        << r.error().text();
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/job.json"));
}

TEST(Lege, Refusals) {
    ktest::TempDir tmp;
    auto a = Lege(tmp.path(), nullptr, 0, 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "kein Auftrag übergeben");

    auto job = gueltigerJob();
    // Removes both requirements at once to show that the problems are collected into one message,
    // one per line, rather than stopping at the first.
    job.ready = {};
    job.stop.sequence.clear();
    auto b = Lege(tmp.path(), &job, 0, 0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(),
              "der Auftrag ist unvollständig und wurde nicht abgelegt:\n"
              "  ready: keine einzige Bedingung. Dann wäre \"bereit\" eine Vermutung — das Paket muss mindestens Port "
              "oder Logzeile nennen.\n"
              "  stop.sequence fehlt — ohne sie bliebe nur, den Prozess zu erschlagen.");
    // Validation comes before any change on disk, so a refused job does not even leave its folder.
    EXPECT_FALSE(fs::exists(tmp / "42"));

    // The server id becomes a folder name: it must be one plain name.
    auto bad = gueltigerJob("../etc");
    auto c = Lege(tmp / "run", &bad, 0, 0);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().text().starts_with("Laufzeitordner ")) << c.error().text();
    // Joined unchecked, "run" and "../etc" would resolve to "etc" beside the run folder, which is
    // the place checked here.
    EXPECT_FALSE(fs::exists(tmp / "etc"));
}

TEST(Lege, ReadyPortMissingEndsInRefusal) {
    // The builder only notes the missing port; the writer then refuses the job.
    auto p = deute(R"({"format":"KXPKG_v1","start":{"program":"./g","ready_when":{"port":"game"},
        "stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})");
    auto g = Baue(&p, "5", {}, {}, {}, {});
    ASSERT_TRUE(g);
    // The one note is about the port. The stop step states terminates and no rcon or query is
    // configured, so nothing else is reported.
    EXPECT_EQ(g->hinweise.size(), 1u);
    ktest::TempDir tmp;
    auto r = Lege(tmp.path(), &g->job, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("ready: keine einzige Bedingung."), std::string::npos);
}

TEST(EntferneAltenSocket, RemovesAndToleratesAbsence) {
    ktest::TempDir tmp;
    tmp.write("42/agent.sock", "");
    ASSERT_TRUE(EntferneAltenSocket(tmp / "42"));
    EXPECT_FALSE(fs::exists(tmp / "42/agent.sock"));
    // The second call finds no socket and the third not even the folder; both count as success, so
    // callers need not check for existence first.
    EXPECT_TRUE(EntferneAltenSocket(tmp / "42"));
    EXPECT_TRUE(EntferneAltenSocket(tmp / "missing"));
    // A link in its place is removed itself, not its target.
    tmp.write("target", "x");
    fs::create_symlink(tmp / "target", tmp / "42/agent.sock");
    ASSERT_TRUE(EntferneAltenSocket(tmp / "42"));
    // fs::exists follows links, so this looks at the target file directly by its own path.
    EXPECT_TRUE(fs::exists(tmp / "target"));
}

}  // namespace
}  // namespace korvane::gameserver::auftrag
