// The root-server commands through the dashboard connection.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "websocket/handlers_rootserver.hpp"

namespace {

using namespace wstest;
namespace fs = std::filesystem;
namespace rs = korvane::rootserver;

// Each test sends commands through the fake dashboard and checks the reply, the folders under base
// and the cache rows in the store. System accounts are replaced by the accounts map and the
// deleted list, so no real user is looked up or removed.
class RootserverCommands : public ::testing::Test {
protected:
    void SetUp() override {
        base = h.cfg.Filesystem.BaseDirectory;
        // Set before the handlers are built from h.cfg.Filesystem. The folder test expects this
        // name to be refused as a folder id, and "backups" as well.
        h.cfg.Filesystem.BackupsSubdir = "archiv";
        rs::UserDatabase users;
        // Reads the map through this at call time, so a test can fill accounts after SetUp has
        // run.
        users.lookup = [this](const std::string& n) -> std::optional<rs::UserDatabase::Entry> {
            auto it = accounts.find(n);
            if (it == accounts.end()) return std::nullopt;
            return it->second;
        };
        // Only records the name and reports success. The order of calls is kept, which lets a test
        // compare the whole list.
        users.userdel = [this](const std::string& n) -> korvane::Status {
            deleted.push_back(n);
            return {};
        };
        // make() has to come first, because add() registers with the router of the client it
        // builds. start() comes last, so the handlers are in place before the connection opens.
        h.make();
        h.add<ws::RootserverHandlers>(*h.client, *h.volumes, h.db.get(), h.cfg.Filesystem, users);
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }

    // Sends one command and returns the payload of its reply. The id is new for each call (r1, r2,
    // ...) because reply_payload takes the first response with that id, and a reused one would
    // yield an earlier answer. Without a reply the payload is null and the action check fails.
    json command(const std::string& name, const json& payload) {
        std::string id = fmt::format("r{}", ++serial);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        json p = reply_payload(h.fake, id);
        EXPECT_EQ(p["action"], name);
        return p;
    }

    // Looks the row up by its MySQLID in the full list from the store. A failed read and a missing
    // row both give nullopt.
    std::optional<korvane::database::RootServerCache> cached(int64_t id) {
        auto all = h.db->GetAllRootServers();
        if (!all) return std::nullopt;
        for (auto& r : *all)
            if (r.MySQLID == id) return r;
        return std::nullopt;
    }

    Harness h;
    std::string base;
    // Keyed by user name; each entry holds the UID and then the home directory.
    std::map<std::string, rs::UserDatabase::Entry> accounts;
    std::vector<std::string> deleted;
    int serial = 0;
};

TEST_F(RootserverCommands, CreateAndDeleteFolders) {
    // Loose input is accepted here: the empty daemon_id falls back to server_id, 7.9 is cut to 7
    // (the row is found as cached(7)), the user "42" becomes "gs-42", and a guild_id that is a
    // number is stored as "unknown".
    json p = command("virtual.create", {{"daemon_id", ""}, {"server_id", "srv-1"}, {"username", "42"},
                                        {"rootserver_id", 7.9}, {"guild_id", 5}});
    EXPECT_EQ(p["success"], true) << p.dump();
    EXPECT_EQ(p["server_id"], "srv-1");
    EXPECT_EQ(p["server_path"], base + "/srv-1");
    EXPECT_TRUE(fs::is_directory(base + "/srv-1/serverfiles"));
    auto row = cached(7);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->SystemUser, "gs-42");
    EXPECT_EQ(row->GuildID, "unknown");
    EXPECT_EQ(row->Status, "online");
    EXPECT_EQ(row->BaseDirectory, base);

    // The id "12abc" is read up to its last leading digit, giving row 12, and a name that already
    // starts with "gs-" gets no second prefix.
    p = command("virtual.create", {{"daemon_id", "srv-2"}, {"username", "gs-9"}, {"rootserver_id", "12abc"}, {"guild_id", "g"}});
    EXPECT_EQ(p["success"], true);
    EXPECT_EQ(cached(12)->SystemUser, "gs-9");

    // Unlike create, delete does not fall back to server_id. The refusal must leave the folder in
    // place.
    p = command("virtual.delete", {{"server_id", "srv-1"}, {"rootserver_id", 7}});
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["error"], "daemon_id fehlt");
    EXPECT_TRUE(fs::exists(base + "/srv-1"));

    // With daemon_id given, both the folder and cache row 7 go, and the reply carries an empty
    // server_path.
    p = command("virtual.delete", {{"daemon_id", "srv-1"}, {"rootserver_id", 7}});
    EXPECT_EQ(p["success"], true);
    EXPECT_EQ(p["server_path"], "");
    EXPECT_FALSE(fs::exists(base + "/srv-1"));
    EXPECT_FALSE(cached(7));

    // No cache row: still success, with a warning.
    p = command("virtual.delete", {{"daemon_id", "gone"}, {"rootserver_id", 99}});
    EXPECT_EQ(p["success"], true);
    EXPECT_NE(h.logs->text().find("⚠️  Warnung: RootServer 99 konnte nicht aus Cache entfernt werden: rootserver 99 nicht gefunden"),
              std::string::npos);

    p = command("virtual.create", {{"rootserver_id", 1}});
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["error"], "daemon_id fehlt");
}

TEST_F(RootserverCommands, FolderIdsStayPlainAndOffTheDaemonsFolders) {
    // Each protected folder gets a child, so a delete that got through would show up as a missing
    // "keep".
    fs::create_directories(base + "/backups/keep");
    fs::create_directories(base + "/archiv/keep");
    fs::create_directories(base + "/.steamcache/keep");
    // A second temporary directory, apart from base. "planted" points at its root for the create
    // check, "planted2" at its "victim" folder for the delete check.
    ktest::TempDir outside;
    fs::create_directories(outside / "victim");
    fs::create_symlink(outside.path(), base + "/planted");
    fs::create_symlink(outside / "victim", base + "/planted2");

    // Seven ids with two commands each: path steps, names with a separator, both backup names and
    // the Steam cache folder. Each must fail with a text in error.
    for (std::string id : {"..", ".", "a/b", "../x", "backups", "archiv", ".steamcache"}) {
        for (const char* cmd : {"virtual.create", "virtual.delete"}) {
            json p = command(cmd, {{"daemon_id", id}, {"rootserver_id", 1}});
            EXPECT_EQ(p["success"], false) << cmd << " " << id;
            EXPECT_FALSE(p["error"].get<std::string>().empty());
        }
    }
    EXPECT_TRUE(fs::exists(base + "/backups/keep"));
    EXPECT_TRUE(fs::exists(base + "/archiv/keep"));
    EXPECT_TRUE(fs::exists(base + "/.steamcache/keep"));

    // A link planted at a folder's name is never followed out of the base.
    json p = command("virtual.create", {{"daemon_id", "planted"}, {"rootserver_id", 1}});
    EXPECT_EQ(p["success"], false) << p.dump();
    // Creating through the link would have put serverfiles into the outside directory.
    EXPECT_FALSE(fs::exists(outside / "serverfiles"));
    p = command("virtual.delete", {{"daemon_id", "planted2"}, {"rootserver_id", 1}});
    EXPECT_TRUE(fs::exists(outside / "victim"));
    // symlink_status looks at the link itself. A plain exists() follows it and would also report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/planted2")));  // only the link itself went
}

TEST_F(RootserverCommands, DeleteUserOnlyByTheRules) {
    // Only gs_guild_5 has a folder on disk; gs_server_3 has none and its deletion still succeeds.
    fs::create_directories(base + "/gs_guild_5");
    // UID 999 is one below the limit of 1000, gs_guild_4 lives outside base, and gs_guild_6 has
    // base itself as its home, which is refused as well.
    accounts = {{"gs_guild_12", {999, base + "/gs_guild_12"}},
                {"gs_server_3", {1003, base + "/gs_server_3"}},
                {"gs_guild_4", {1004, "/home/gs_guild_4"}},
                {"gs_guild_5", {1005, base + "/gs_guild_5"}},
                {"gs_guild_6", {1006, base}}};
    // error_start is compared as a prefix, so a case can leave out the variable tail of a message.
    // An empty one matches any text.
    struct Case {
        json payload;
        bool success;
        std::string error_start;
    } cases[] = {
        {{{"username", "root"}}, false, "ungültiges Username-Format: 'root'"},
        {{{"username", "gs-guild_1"}}, false, "ungültiges Username-Format"},
        {{{"username", "gs_guild_"}}, false, "ungültiges Username-Format"},
        {{{"username", "gs_guild_12"}}, false, "user 'gs_guild_12' hat UID 999 (< 1000)"},
        {{{"username", "gs_server_7"}}, false, "User 'gs_server_7' existiert nicht"},
        {{{"username", "gs_server_3"}, {"rootserver_id", 3.5}}, false, "Ungültige Request-Daten: "},
        {{{"username", "gs_guild_4"}}, false, "user 'gs_guild_4' hat sein Home-Verzeichnis /home/gs_guild_4 außerhalb"},
        {{{"username", "gs_guild_6"}}, false, "user 'gs_guild_6' hat sein Home-Verzeichnis"},
        {{{"username", "gs_guild_5"}, {"rootserver_id", 2}}, true, ""},
        {{{"username", "gs_server_3"}}, true, ""},
    };
    // The name's form is checked before the account: "root" is not in accounts, yet the error is
    // about the format. A rootserver_id of 3.5 is refused here, although virtual.create cuts 7.9
    // to 7.
    for (const auto& c : cases) {
        json p = command("rootserver.delete_user", c.payload);
        EXPECT_EQ(p["success"], c.success) << c.payload.dump() << p.dump();
        EXPECT_EQ(p["server_id"], "");
        EXPECT_EQ(p["error"].get<std::string>().rfind(c.error_start, 0), 0u) << p["error"];
        EXPECT_EQ(p.count("error_code"), 0u);
    }
    // Of the ten cases only the two successful ones reached userdel, in the order they were sent.
    EXPECT_EQ(deleted, (std::vector<std::string>{"gs_guild_5", "gs_server_3"}));
}

}  // namespace
