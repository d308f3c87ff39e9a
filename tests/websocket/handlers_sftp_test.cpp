// The SFTP account commands through the dashboard connection.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "harness.hpp"
#include "security/bcrypt.hpp"
#include "websocket/handlers_sftp.hpp"

namespace {

using namespace wstest;

// One account without its user name, which is the key in rows(). The field order matters, since
// rows() fills the struct by position.
struct Row {
    int64_t id;
    std::string hash, guild, server, created;
    int enabled;
};

// Runs the SFTP handlers against the harness store. Results are read from the sftp_users table
// itself, so the checks do not depend on what a reply claims.
class SftpCommands : public ::testing::Test {
protected:
    void SetUp() override {
        h.make();
        h.add<ws::SftpHandlers>(*h.client, h.db.get());
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }

    // Sends one command under a fresh id and returns its payload. The reply's server_id stays
    // empty even when the command carried one, as the first sync with "s1" shows.
    json command(const std::string& name, const json& payload) {
        std::string id = fmt::format("s{}", ++serial);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        json p = reply_payload(h.fake, id);
        EXPECT_EQ(p["action"], name);
        EXPECT_EQ(p["server_id"], "");
        return p;
    }

    std::map<std::string, Row> rows() {
        std::map<std::string, Row> out;
        auto c = h.db->GetDB().acquire();
        // The column order here is tied to the getColumn indexes below: username is 0 and becomes
        // the key, id is 1, and so on up to enabled at 6.
        SQLite::Statement q(c->db(), "SELECT username, id, password_hash, guild_id, server_id, created_at, enabled FROM sftp_users");
        while (q.executeStep())
            out[q.getColumn(0).getString()] = {q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                                               q.getColumn(3).getString(), q.getColumn(4).getString(),
                                               q.getColumn(5).getString(), q.getColumn(6).getInt()};
        return out;
    }

    // Cost 4 is the lowest that bcrypt takes and keeps the tests quick. It also differs from the
    // daemon's own cost of 10, so a given hash cannot be confused with a newly made one.
    std::string hash(const std::string& pw) { return korvane::security::BcryptHash(pw, 4).value(); }

    Harness h;
    int serial = 0;
};

TEST_F(SftpCommands, SyncStoresBcryptOnlyAndUpdatesInPlace) {
    // A plain password is hashed at cost 10 and verifies.
    json p = command("sftp.user.sync", {{"username", "alice"}, {"password", "pw1"}, {"guild_id", "g"}, {"server_id", "s1"}});
    EXPECT_EQ(p["success"], true) << p.dump();
    auto r = rows();
    ASSERT_EQ(r.count("alice"), 1u);
    // The first seven characters hold the bcrypt variant and the cost. The salt is random, so the
    // rest is checked through BcryptVerify.
    EXPECT_EQ(r["alice"].hash.substr(0, 7), "$2b$10$");
    EXPECT_TRUE(korvane::security::BcryptVerify(r["alice"].hash, "pw1"));
    EXPECT_NE(h.logs->text().find("⚠️  [SFTP] 'alice' kam als Klartext — Dashboard ist aelter als der Daemon"),
              std::string::npos);
    // The warning names the account, but the plain password must not reach the log.
    EXPECT_EQ(h.logs->text().find("pw1"), std::string::npos);

    // A given hash wins over the password and is stored as it is; the row keeps its id and creation time.
    {
        // Both columns get values that a sync would not write itself. Afterwards created_at must
        // be unchanged and enabled back at 1, which tells an update in place from a delete and
        // insert. The handle is released with the block, before the next command.
        auto c = h.db->GetDB().acquire();
        c->db().exec("UPDATE sftp_users SET enabled = 0, created_at = '2020-01-01 00:00:00'");
    }
    const std::string given = hash("other");
    p = command("sftp.user.sync",
                {{"username", "alice"}, {"password_hash", given}, {"password", "ignored"}, {"server_id", "s2"}});
    EXPECT_EQ(p["success"], true);
    auto r2 = rows();
    EXPECT_EQ(r2["alice"].id, r["alice"].id);
    EXPECT_EQ(r2["alice"].created, "2020-01-01 00:00:00");
    EXPECT_EQ(r2["alice"].hash, given);
    EXPECT_EQ(r2["alice"].server, "s2");
    // The second sync sent no guild_id, so the earlier "g" is overwritten with an empty string and
    // not kept.
    EXPECT_EQ(r2["alice"].guild, "");
    EXPECT_EQ(r2["alice"].enabled, 1);

    // A user name or password that is not a string counts as missing. 73 characters are one more
    // than the 72 bytes bcrypt can take in, so that password is refused and not cut short. A
    // password_hash must be in bcrypt form, not merely start with a dollar sign.
    struct Case {
        json payload;
        std::string error;
    } cases[] = {
        {{{"username", 5}, {"password", "x"}}, "username und password_hash sind erforderlich"},
        {{{"username", "bob"}}, "username und password_hash sind erforderlich"},
        {{{"username", "bob"}, {"password", 12}}, "username und password_hash sind erforderlich"},
        {{{"username", "bob"}, {"password", std::string(73, 'a')}}, "Passwort nicht verarbeitbar"},
        {{{"username", "bob"}, {"password_hash", "plain-text"}}, "password_hash ist kein bcrypt-Hash"},
        {{{"username", "bob"}, {"password_hash", "$1$abc$defghijklmnopqrstuv"}}, "password_hash ist kein bcrypt-Hash"},
    };
    for (const auto& c : cases) {
        p = command("sftp.user.sync", c.payload);
        EXPECT_EQ(p["success"], false) << c.payload.dump();
        EXPECT_EQ(p["error"], c.error) << c.payload.dump();
    }
    EXPECT_EQ(rows().count("bob"), 0u);
}

TEST_F(SftpCommands, ReplaceMakesTheTableEqualToTheList) {
    // Starts with a, c and d, so that the list below updates one account, adds one and drops two.
    for (const char* u : {"a", "c", "d"})
        ASSERT_EQ(command("sftp.user.sync", {{"username", u}, {"password_hash", hash("old")}})["success"], true);
    const std::string ha = hash("new-a"), hb = hash("b");
    // Only a and b are usable. The bare string and e, which has no hash, are skipped with one kind
    // of warning, f with another that names it. Bad entries do not fail the command.
    json p = command("sftp.users.replace",
                     {{"users", json::array({{{"username", "a"}, {"password_hash", ha}, {"guild_id", "g"}, {"server_id", "s"}},
                                             {{"username", "b"}, {"password_hash", hb}},
                                             "not an object",
                                             {{"username", "e"}},
                                             {{"username", "f"}, {"password_hash", "md5:abc"}}})}});
    EXPECT_EQ(p["success"], true) << p.dump();
    auto r = rows();
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r["a"].hash, ha);
    EXPECT_EQ(r["a"].guild, "g");
    EXPECT_EQ(r["b"].hash, hb);
    const std::string log = h.logs->text();
    // The two removed accounts are c and d; skipped entries are not counted.
    EXPECT_NE(log.find("✅ [SFTP] Bestand abgeglichen: 2 Zugaenge, 2 entfernt"), std::string::npos);
    EXPECT_NE(log.find("⚠️  [SFTP] sftp.users.replace: Eintrag ohne Benutzername oder Hash uebersprungen"),
              std::string::npos);
    EXPECT_NE(log.find("Eintrag 'f' ohne gültigen bcrypt-Hash uebersprungen"), std::string::npos);

    // Not a list: refused, the table untouched.
    p = command("sftp.users.replace", {{"users", {{"username", "x"}}}});
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["error"], "users ist erforderlich");
    EXPECT_EQ(rows().size(), 2u);

    // A failing second upsert rolls the whole replace back.
    {
        // The trigger rejects only z, which comes second in the list, so a has already been given
        // its new hash when the failure strikes.
        auto c = h.db->GetDB().acquire();
        c->db().exec("CREATE TRIGGER boom BEFORE INSERT ON sftp_users WHEN NEW.username = 'z' "
                     "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
    p = command("sftp.users.replace",
                {{"users", json::array({{{"username", "a"}, {"password_hash", hb}}, {{"username", "z"}, {"password_hash", hb}}})}});
    EXPECT_EQ(p["success"], false);
    // Compared as a prefix, because the database's own message follows.
    EXPECT_EQ(p["error"].get<std::string>().rfind("DB-Fehler: eintrag 'z' nicht speicherbar: ", 0), 0u) << p.dump();
    auto after = rows();
    EXPECT_EQ(after.size(), 2u);
    // Still ha and not hb: the update of a was undone together with the failed insert.
    EXPECT_EQ(after["a"].hash, ha);

    // An empty list removes every account.
    p = command("sftp.users.replace", {{"users", json::array()}});
    // An empty array is a valid list, unlike a missing or wrong one, and clears the table. The two
    // removed accounts are a and b.
    EXPECT_EQ(p["success"], true);
    EXPECT_TRUE(rows().empty());
    EXPECT_NE(h.logs->text().find("✅ [SFTP] Bestand abgeglichen: 0 Zugaenge, 2 entfernt"), std::string::npos);
}

}  // namespace
