/*
 * Sends JSON request strings through HandleDeleteUser and checks the result, with the account
 * database replaced by two lambdas over an in-memory map. Refusals covers the name format, the UID
 * limit, a lookup that finds nobody, a userdel that fails and input that isn't a usable request.
 * What userdel was asked for is recorded, so a test can also prove that a refused request never
 * got that far. Success checks the full answer and its JSON form.
 */
#include "rootserver/delete_user.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

namespace korvane::rootserver {
namespace {

// A user database of a few fixed users; userdel records its calls.
struct FakeUsers {
    // UID 999 is one below the limit of 1000, so gs_guild_12 passes the name check and is refused
    // by its UID alone.
    std::map<std::string, UserDatabase::Entry> users{{"gs_guild_12", {999, "/home/gs_guild_12"}},
                                                     {"gs_server_3", {1003, "/home/gs_server_3"}},
                                                     {"gs_guild_5", {1005, "/home/gs_guild_5"}}};
    std::vector<std::string> deleted;
    // Both lambdas capture this, so the FakeUsers object must outlive each UserDatabase made from
    // it.
    UserDatabase db() {
        UserDatabase d;
        d.lookup = [this](const std::string& n) -> std::optional<UserDatabase::Entry> {
            auto it = users.find(n);
            if (it == users.end()) return std::nullopt;
            return it->second;
        };
        d.userdel = [this](const std::string& n) -> Status {
            // Recorded before the outcome is chosen, so a failing call counts as well. The entry
            // stays in users, and a later lookup would still find it.
            deleted.push_back(n);
            if (n == "gs_guild_5") return fail("userdel: user gs_guild_5 is currently used by process 42");
            return ok();
        };
        return d;
    }
};

TEST(DeleteUser, Refusals) {
    FakeUsers fake;
    auto db = fake.db();
    struct Case {
        std::string json, code, error;
    } cases[] = {
        {R"({"username":"root"})", "INVALID_USERNAME",
         "ungültiges Username-Format: 'root' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({"username":"www-data"})", "INVALID_USERNAME",
         "ungültiges Username-Format: 'www-data' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({"username":"gs-guild_1"})", "INVALID_USERNAME",
         "ungültiges Username-Format: 'gs-guild_1' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({"username":"gs_guild_"})", "INVALID_USERNAME",
         "ungültiges Username-Format: 'gs_guild_' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({"username":"gs_guild_1\n"})", "INVALID_USERNAME",
         "ungültiges Username-Format: 'gs_guild_1\n' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({})", "INVALID_USERNAME", "ungültiges Username-Format: '' (erwartet: gs_guild_* oder gs_server_*)"},
        {R"({"username":"gs_guild_12"})", "INVALID_USERNAME",
         "user 'gs_guild_12' hat UID 999 (< 1000) - System-User dürfen nicht gelöscht werden"},
        {R"({"username":"gs_server_7","rootserver_id":4})", "USER_NOT_FOUND", "User 'gs_server_7' existiert nicht"},
        {R"({"username":"gs_guild_5"})", "USERDEL_FAILED",
         "Fehler beim Löschen: userdel: user gs_guild_5 is currently used by process 42"},
    };
    for (const auto& c : cases) {
        auto r = HandleDeleteUser(c.json, db);
        EXPECT_FALSE(r.Success) << c.json;
        EXPECT_EQ(r.ErrorCode, c.code) << c.json;
        EXPECT_EQ(r.Error, c.error) << c.json;
    }
    // One entry after nine requests: just the one for gs_guild_5 reached userdel, and the other
    // eight stopped before it.
    EXPECT_EQ(fake.deleted, std::vector<std::string>{"gs_guild_5"});

    // gs_server_3 could be deleted, so the first two requests fail on rootserver_id alone: a
    // fraction or a string isn't accepted. "[1]" is valid JSON but no object, and "{" doesn't
    // parse.
    for (std::string bad : {R"({"username":"gs_server_3","rootserver_id":3.5})",
                            R"({"username":"gs_server_3","rootserver_id":"3"})", R"({"username":7})", "[1]", "{"}) {
        auto r = HandleDeleteUser(bad, db);
        EXPECT_EQ(r.ErrorCode, "INVALID_JSON") << bad;
        EXPECT_EQ(r.Error.rfind("Ungültige Request-Daten: ", 0), 0u) << r.Error;
    }
    EXPECT_EQ(fake.deleted.size(), 1u);
}

TEST(DeleteUser, Success) {
    FakeUsers fake;
    auto r = HandleDeleteUser(R"({"username":"gs_server_3","rootserver_id":9})", fake.db());
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Message, "User 'gs_server_3' wurde erfolgreich gelöscht");
    EXPECT_EQ(fake.deleted, std::vector<std::string>{"gs_server_3"});
    EXPECT_EQ(r.to_json(), (nlohmann::json{{"success", true},
                                           {"message", "User 'gs_server_3' wurde erfolgreich gelöscht"},
                                           {"deleted_files", true},
                                           {"home_dir_removed", "/home/gs_server_3"}}));
    // An empty request is refused for its name, and a refusal leaves deleted_files out instead of
    // sending false.
    EXPECT_EQ(HandleDeleteUser("{}", fake.db()).to_json().count("deleted_files"), 0u);
}

}  // namespace
}  // namespace korvane::rootserver
