// The backup, migration, transfer, uninstall and update commands through the
// fake dashboard: refusals, replies and what they leave on disk.
#include <gtest/gtest.h>

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "harness.hpp"
#include "websocket/handlers_backup.hpp"
#include "websocket/handlers_migration.hpp"
#include "websocket/handlers_uninstall.hpp"
#include "websocket/handlers_update.hpp"

using namespace wstest;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes comparable one to one. A file that cannot be opened yields "", so a
// check against real content fails instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Counts straight in the table rather than through the port manager, so the uninstall test sees
// what is really stored. COUNT(*) yields one row even when nothing matches, which is why the
// result of executeStep needs no check.
int port_rows(Harness& h, const std::string& server) {
    auto c = h.db->GetDB().acquire();
    SQLite::Statement q(c->db(), "SELECT COUNT(*) FROM port_assignments WHERE server_id = ?");
    q.bind(1, server);
    q.executeStep();
    return q.getColumn(0).getInt();
}

// A connected client with the data handlers over the harness' base folder.
struct Data {
    Harness h;
    fs::path base;
    fs::path units;
    // Numbers the command ids, so a reply can be matched to the one command that asked for it.
    int next = 0;
    // The order matters: the config is in the services before the client is made, the handlers are
    // added before start(), and the constructor returns only once the connection stands, so a test
    // can send at once.
    Data() {
        base = h.cfg.Filesystem.BaseDirectory;
        units = h.tmp / "units";
        fs::create_directories(units);
        h.services->config = std::make_shared<korvane::config::Config>(h.cfg);
        auto& c = h.make();
        h.add<ws::BackupHandlers>(c, h.manager);
        korvane::gameserver::TransferOptions t;
        // Transfers speak HTTPS to the fake, so they need the CA file that belongs to its
        // certificate.
        t.ca_file = h.fake.ca_file().string();
        // Only bounds a hang: a TLS handshake under the sanitizers on a host
        // at load 40 takes seconds, and no case here waits for the deadline.
        t.timeout = 180s;
        h.add<ws::MigrationHandlers>(c, h.manager, t);
        korvane::gameserver::UninstallOptions u;
        // Keeps the uninstall to a unit folder below the temporary tree instead of the one of the
        // host.
        u.unitDir = units;
        h.add<ws::UninstallHandlers>(c, h.manager, h.ports.get(), u);
        h.add<ws::UpdateHandlers>(c, h.manager, 5s);
        h.start();
        // A constructor cannot use the ASSERT macros, so a failed connection is thrown and ends
        // the test before any command is sent.
        if (!h.wait_connected()) throw std::runtime_error("not connected");
    }
    // Sends one command and hands back only the payload of the reply with the same id. The counter
    // is raised first, so the ids run "c1", "c2" and so on.
    json call(const std::string& name, const json& payload) {
        std::string id = "c" + std::to_string(++next);
        h.fake.send_command(id, name, payload);
        return reply_payload(h.fake, id);
    }
    // The path is relative to the base folder and missing parents are made. The stream is a
    // temporary that closes at the end of its statement, so the content is on disk before the next
    // command goes out.
    void put(const std::string& rel, const std::string& content) {
        fs::create_directories((base / rel).parent_path());
        std::ofstream(base / rel, std::ios::binary) << content;
    }
};

}  // namespace

// Runs a table of payloads with one broken key each over a single connection, so a refusal must
// also leave the client able to answer the next row. A key of the wrong type counts as missing:
// server_id 7 as a number gets the same text as no server_id.
TEST(DataHandlers, MissingKeysAreAnsweredAtOnce) {
    Data d;
    struct Case {
        const char* cmd;
        json payload;
        const char* error;
        const char* server_id;
    } cases[] = {
        {"gameserver.backup", {{"server_id", 7}, {"backup_name", "b"}}, "server_id fehlt", ""},
        {"gameserver.backup", {{"server_id", "7"}, {"backup_name", ""}}, "backup_name fehlt", "7"},
        {"gameserver.restore", {{"backup_name", "b"}}, "server_id fehlt", ""},
        {"gameserver.backup_delete", {{"server_id", "7"}}, "backup_name fehlt", "7"},
        {"gameserver.migrate.backup", {{"server_id", "7"}}, "backup_path fehlt", "7"},
        {"gameserver.migrate.download", json::object(), "backup_path fehlt", ""},
        {"gameserver.migrate.upload", {{"target_path", "/x"}}, "backup_content fehlt", ""},
        {"gameserver.migrate.upload", {{"backup_content", "eA=="}}, "target_path fehlt", ""},
        {"gameserver.migrate.restore", {{"server_id", "7"}, {"backup_path", "/x"}}, "target_path fehlt", "7"},
        {"gameserver.migrate.cleanup", {{"backup_path", 1}}, "backup_path fehlt", ""},
        {"gameserver.migrate.upload_http", {{"backup_path", "/x"}, {"upload_path", "/u"}},
         "backup_path, upload_path oder token fehlt", ""},
        {"gameserver.migrate.download_http", {{"download_path", "/d"}, {"token", "t"}},
         "download_path, target_path oder token fehlt", ""},
        {"gameserver.uninstall", {{"server_id", 5}, {"rootserver_id", 1}, {"addon_slug", "a"}}, "server_id fehlt", ""},
        {"gameserver.uninstall", {{"server_id", ".."}, {"rootserver_id", 1}, {"addon_slug", "a"}}, "server_id fehlt", ""},
        {"gameserver.uninstall", {{"server_id", "a/b"}, {"rootserver_id", 1}, {"addon_slug", "a"}}, "server_id fehlt", ""},
        {"gameserver.uninstall", {{"server_id", "7"}, {"rootserver_id", "1"}, {"addon_slug", "a"}},
         "rootserver_id fehlt", "7"},
        {"gameserver.uninstall", {{"server_id", "7"}, {"rootserver_id", 1}, {"addon_slug", ""}}, "addon_slug fehlt", "7"},
        {"gameserver.update", {{"server_id", true}}, "server_id fehlt", ""},
    };
    for (const auto& c : cases) {
        auto r = d.call(c.cmd, c.payload);
        EXPECT_EQ(r["success"], false) << c.cmd << " " << c.payload.dump();
        EXPECT_EQ(r["error"], c.error) << c.cmd << " " << c.payload.dump();
        // The reply repeats a usable server_id and otherwise carries "": the rows with "7" get "7"
        // back, those with 5, ".." or "a/b" get the empty string.
        EXPECT_EQ(r["server_id"], c.server_id) << c.cmd << " " << c.payload.dump();
    }
    // The refused backup rows must stop before any work on disk, so not even the folder for
    // archives may appear.
    EXPECT_FALSE(fs::exists(d.base / "backups"));
}

TEST(DataHandlers, BackupRestoreDeleteReplies) {
    Data d;
    d.put("7/serverfiles/world.dat", "one");
    auto b = d.call("gameserver.backup", {{"server_id", "7"}, {"backup_name", "daily"}});
    EXPECT_EQ(b["success"], true) << b.dump();
    EXPECT_EQ(b["backup_name"], "daily");
    // The reported size is held against the archive itself, which lies at
    // backups/<server_id>/<backup_name>.tar.gz below the base folder.
    EXPECT_EQ(b["size_bytes"], fs::file_size(d.base / "backups/7/daily.tar.gz"));
    EXPECT_TRUE(b["duration"].is_string());
    EXPECT_FALSE(b.contains("file_path"));

    // Changes the file after the backup. Without this the check for "one" below would pass even if
    // the restore did nothing.
    d.put("7/serverfiles/world.dat", "two");
    auto r = d.call("gameserver.restore", {{"server_id", "7"}, {"backup_name", "daily"}});
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["backup_name"], "daily");
    EXPECT_EQ(slurp(d.base / "7/serverfiles/world.dat"), "one");

    // Seen from backups/7, "../x" would land at backups/x.tar.gz, which is the path checked for
    // absence.
    auto bad = d.call("gameserver.backup", {{"server_id", "7"}, {"backup_name", "../x"}});
    EXPECT_EQ(bad["success"], false);
    EXPECT_FALSE(fs::exists(d.base / "backups/x.tar.gz"));

    for (int i = 0; i < 2; ++i) {  // the second finds nothing and still succeeds
        auto del = d.call("gameserver.backup_delete", {{"server_id", "7"}, {"backup_name", "daily"}});
        EXPECT_EQ(del["success"], true);
        EXPECT_EQ(del["error"], "");
    }
    EXPECT_FALSE(fs::exists(d.base / "backups/7/daily.tar.gz"));
}

// Follows one archive through backup, download, upload and restore to another server id. The
// checksum from the first reply is the reference for each later step, so a byte lost or changed on
// the way shows up.
TEST(DataHandlers, MigrationThroughFramesKeepsOneChecksum) {
    Data d;
    d.put("7/serverfiles/a/b.txt", std::string(3000, 'b'));
    const std::string arc = (d.base / "migration/7.tar.gz").string();
    auto made = d.call("gameserver.migrate.backup", {{"server_id", "7"}, {"backup_path", arc}});
    ASSERT_EQ(made["success"], true) << made.dump();
    EXPECT_EQ(made["backup_path"], arc);
    EXPECT_EQ(made["backup_size_bytes"], fs::file_size(arc));
    const std::string sum = made["checksum"];
    // The length matters for the refusal below: the wrong checksum there also has 64 characters,
    // so it fails on its value and not on its form.
    EXPECT_EQ(sum.size(), 64u);

    auto down = d.call("gameserver.migrate.download", {{"backup_path", arc}});
    ASSERT_EQ(down["success"], true);
    EXPECT_EQ(down["checksum"], sum);
    // No server_id was sent with this command, and the reply says so with an empty string.
    EXPECT_EQ(down["server_id"], "");

    const std::string copy = (d.base / "incoming/7.tar.gz").string();
    // The content goes back exactly as the download delivered it, without decoding in between. No
    // step of this test makes the folder incoming, so the upload has to.
    auto up = d.call("gameserver.migrate.upload", {{"backup_content", down["content"]}, {"target_path", copy}});
    ASSERT_EQ(up["success"], true);
    EXPECT_EQ(up["checksum"], sum);

    auto wrong = d.call("gameserver.migrate.restore",
                        {{"server_id", "9"}, {"backup_path", copy}, {"target_path", "x"}, {"checksum", std::string(64, 'a')}});
    EXPECT_EQ(wrong["success"], false);
    // The checksum is compared before anything is unpacked, so a mismatch leaves no server folder
    // with files behind.
    EXPECT_FALSE(fs::exists(d.base / "9/serverfiles"));
    auto res = d.call("gameserver.migrate.restore",
                      {{"server_id", "9"}, {"backup_path", copy}, {"target_path", "x"}, {"checksum", sum}});
    ASSERT_EQ(res["success"], true) << res.dump();
    // The files arrive under 9/serverfiles although target_path was "x": the key must be present,
    // but it does not decide where the files go.
    EXPECT_EQ(slurp(d.base / "9/serverfiles/a/b.txt"), std::string(3000, 'b'));

    auto outside = d.call("gameserver.migrate.download", {{"backup_path", "/etc/passwd"}});
    EXPECT_EQ(outside["success"], false);
    // A path outside the base folder must yield neither success nor a content key.
    EXPECT_FALSE(outside.contains("content"));

    auto clean = d.call("gameserver.migrate.cleanup", {{"backup_path", copy}});
    EXPECT_EQ(clean["success"], true);
    EXPECT_EQ(clean["error"], "");
    EXPECT_FALSE(fs::exists(copy));
    // Cleanup reports success even for a path it refuses. Only the error text and the file still
    // being there tell a refusal from a real removal.
    auto refused = d.call("gameserver.migrate.cleanup", {{"backup_path", "/etc/passwd"}});
    EXPECT_EQ(refused["success"], true);
    EXPECT_EQ(refused["error"], "Cleanup fehlgeschlagen (ignoriert)");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(DataHandlers, TransfersOverHTTPS) {
    Data d;
    d.put("migration/7.tar.gz", std::string(700000, 'z'));
    // Plays the dashboard's HTTP side. The token is checked before the route, so a wrong token
    // gives 401 whatever the path is.
    d.h.fake.on_http([](const ktest::FakeDashboard::HttpRequest& r) {
        ktest::FakeDashboard::HttpReply rep;
        if (r.headers.count("authorization") == 0 || r.headers.at("authorization") != "Bearer s3cret-token") {
            rep.status = 401;
            rep.body = "nope";
        } else if (r.target == "/api/up") {
            // Answers 200 only if all 700000 bytes arrived, so the success checked below proves a
            // complete body.
            rep.status = r.body.size() == 700000 ? 200 : 400;
        } else if (r.target == "/api/moved") {
            rep.status = 302;
            rep.headers["Location"] = "https://example.invalid/x";
        } else if (r.target == "/api/down") {
            rep.body = "archive-bytes";
        } else if (r.target == "/api/cut") {
            rep.body = std::string(100000, 'c');
            // Announces a body of 100000 bytes but stops after 1000, which stands for a connection
            // lost in the middle of a download.
            rep.cut_after = 1000;
        } else {
            rep.status = 404;
        }
        return rep;
    });
    const std::string local = (d.base / "migration/7.tar.gz").string();
    // Source archive and command stay the same; the calls differ only in path and token.
    auto up = [&](const std::string& path, const std::string& token) {
        return d.call("gameserver.migrate.upload_http", {{"backup_path", local}, {"upload_path", path}, {"token", token}});
    };
    auto r = up("/api/up", "s3cret-token");
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["uploaded_bytes"], 700000);
    auto reqs = d.h.fake.http_requests();
    // back() on an empty vector is undefined, so the test must stop here if no request arrived.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().headers["content-type"], "application/octet-stream");

    EXPECT_EQ(up("/api/up", "wrong")["error"], "Dashboard antwortete HTTP 401");
    EXPECT_EQ(up("/api/moved", "s3cret-token")["error"], "Dashboard antwortete HTTP 302");  // not followed
    // The payload names a path only; it can never redirect the request to another host.
    auto other = up("@example.invalid/x", "s3cret-token");
    // Glued behind a host name, a leading "@" would turn that host into user information and
    // example.invalid into the host. The request has to fail as a request error instead.
    EXPECT_EQ(other["success"], false);
    EXPECT_TRUE(std::string(other["error"]).starts_with("Request-Fehler: ")) << other.dump();

    auto down = [&](const std::string& path, const std::string& target) {
        return d.call("gameserver.migrate.download_http",
                      {{"download_path", path}, {"target_path", target}, {"token", "s3cret-token"}});
    };
    const std::string target = (d.base / "migration/in.tar.gz").string();
    auto ok = down("/api/down", target);
    EXPECT_EQ(ok["success"], true) << ok.dump();
    // "archive-bytes" is 13 bytes long.
    EXPECT_EQ(ok["downloaded_bytes"], 13);
    EXPECT_EQ(slurp(target), "archive-bytes");

    auto missing = down("/api/none", target);
    EXPECT_EQ(missing["error"], "Dashboard antwortete HTTP 404");
    // A failed download must not touch a target that already exists: the content of the earlier
    // good download is still there.
    EXPECT_EQ(slurp(target), "archive-bytes");

    // Uses a target of its own, so that after 1000 of 100000 bytes it can be checked that no
    // partial file carries the final name.
    auto cut = down("/api/cut", (d.base / "migration/cut.tar.gz").string());
    EXPECT_EQ(cut["success"], false);
    EXPECT_TRUE(std::string(cut["error"]).starts_with("Schreiben fehlgeschlagen: ")) << cut.dump();
    EXPECT_FALSE(fs::exists(d.base / "migration/cut.tar.gz"));
    int left = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(d.base / "migration")) ++left;
    // The two entries are 7.tar.gz, written at the start, and in.tar.gz from the good download.
    EXPECT_EQ(left, 2);  // no temporary file stays behind

    // Unlike the upload through frames, this command does not create the missing folder of its
    // target.
    auto nodir = down("/api/down", (d.base / "nowhere/x.tar.gz").string());
    EXPECT_TRUE(std::string(nodir["error"]).starts_with("Zieldatei nicht erstellbar: ")) << nodir.dump();
    EXPECT_EQ(down("/api/down", "/tmp/x.tar.gz")["success"], false);

    // Checked last, so the log covers the good transfers as well as the failed ones.
    EXPECT_EQ(d.h.logs->text().find("s3cret-token"), std::string::npos);
}

TEST(DataHandlers, UninstallRemovesFolderUnitStateAndPorts) {
    Data d;
    d.put("7/serverfiles/game/x", "x");
    // Lies below the base folder but outside the server's own folder, and has to survive the
    // uninstall.
    d.put("backups/7/keep.tar.gz", "b");
    korvane::database::ServerState s;
    s.ServerID = "7";
    s.Status = "stopped";
    ASSERT_TRUE(d.h.db->SaveServerState(s));
    // The pool has to exist before a port can be allocated from it. The allocation gives the
    // uninstall a row to release; otherwise the count of 0 below would prove nothing.
    ASSERT_TRUE(d.h.ports->RegisterPortPool("rs-1", 30000, 30010));
    ASSERT_TRUE(d.h.ports->AllocatePort("g-1", "7", "rs-1", "game"));

    auto r = d.call("gameserver.uninstall", {{"server_id", "7"}, {"rootserver_id", 1}, {"addon_slug", "a"}});
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_FALSE(fs::exists(d.base / "7"));
    EXPECT_TRUE(fs::exists(d.base / "backups/7/keep.tar.gz"));
    EXPECT_TRUE(d.h.db->GetAllServerStates()->empty());
    EXPECT_EQ(port_rows(d.h, "7"), 0);  // without guild_id: released under every guild

    // Already gone: still success.
    auto again = d.call("gameserver.uninstall", {{"server_id", "7"}, {"rootserver_id", 1}, {"addon_slug", "a"}});
    EXPECT_EQ(again["success"], true);
    // The log line is the only visible difference between the second run and the first, since both
    // reply with success.
    EXPECT_NE(d.h.logs->text().find("existiert nicht (bereits manuell gelöscht?)"), std::string::npos);
}

TEST(DataHandlers, UpdateAnswersAtOnceAndReportsByEvents) {
    Data d;
    // A whole number sent as a floating-point value is accepted here and comes back as the string
    // "42", while the boolean in the table of missing keys is refused.
    auto r = d.call("gameserver.update", {{"server_id", 42.0}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["server_id"], "42");
    // The reply only says that the command was taken. The missing steam_app_id is reported later,
    // in an event frame that has to be waited for on its own.
    auto failed = d.h.fake.wait_frame(
        [](const json& f) { return f.value("type", "") == "event" && f.value("action", "") == "failed"; }, kWait);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["namespace"], "install");
    EXPECT_EQ((*failed)["payload"]["error"], "steam_app_id fehlt – Update nur für SteamCMD-Server möglich");
    EXPECT_EQ((*failed)["payload"]["kind"], "update");
    // An absence can only be shown by waiting, so the time is kept short: this failed run must not
    // send a "status" event as well.
    EXPECT_FALSE(d.h.fake.wait_frame(
        [](const json& f) { return f.value("type", "") == "event" && f.value("action", "") == "status"; }, 100ms));
}
