// "gameserver.install" through the fake dashboard, without an engine: bad
// input, the immediate reply with reserved ports, the closing event, and
// ports given back when the install never got going.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "harness.hpp"

using namespace korvane;
using namespace wstest;

namespace {

class InstallCommand : public ::testing::Test {
protected:
    void SetUp() override {
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }
    json command(const json& payload) {
        const std::string id = fmt::format("i{}", ++serial);
        EXPECT_TRUE(h.fake.send_command(id, "gameserver.install", payload));
        auto r = h.fake.wait_frame([&](const json& f) { return f.value("id", "") == id; }, kWait);
        EXPECT_TRUE(r);
        return r.value_or(json::object());
    }
    // The first such event whose error text (when given) matches.
    json event(const std::string& action, const std::string& server, const std::string& error = "") {
        auto e = h.fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                       f.value("action", "") == action && f["payload"].value("server_id", "") == server &&
                       (error.empty() || f["payload"].value("error", "") == error);
            },
            kWait);
        EXPECT_TRUE(e) << action << " " << server;
        return e.value_or(json::object())["payload"];
    }
    std::vector<int> assigned(const std::string& server) {
        std::vector<int> out;
        auto c = h.db->GetDB().acquire();
        SQLite::Statement q(c->db(), "SELECT port FROM port_assignments WHERE server_id = ? ORDER BY port");
        q.bind(1, server);
        while (q.executeStep()) out.push_back(q.getColumn(0).getInt());
        return out;
    }

    Harness h;
    int serial = 0;
};

TEST_F(InstallCommand, BadInputRefusedBeforeAnythingStarts) {
    struct Case {
        json payload;
        std::string server, error;
    };
    const std::vector<Case> cases = {
        {{{"addon_slug", "x"}}, "", "server_id fehlt"},
        {{{"server_id", true}, {"addon_slug", "x"}}, "", "server_id fehlt"},
        {{{"server_id", "../etc"}, {"addon_slug", "x"}}, "../etc", "server_id ist kein einfacher Name"},
        {{{"server_id", 17}}, "17", "addon_slug fehlt"},
        {{{"server_id", "17"}, {"addon_slug", 5}}, "17", "addon_slug fehlt"},
    };
    for (const auto& c : cases) {
        auto r = command(c.payload)["payload"];
        EXPECT_EQ(r["success"], false) << c.payload.dump();
        EXPECT_EQ(r["server_id"], c.server) << c.payload.dump();
        EXPECT_EQ(r["error"], c.error) << c.payload.dump();
    }
}

TEST_F(InstallCommand, ReservesPortsAnswersAtOnceAndGivesThemBackWhenNothingStarted) {
    ASSERT_TRUE(h.ports->RegisterPortPool("5", 30000, 30002));
    json payload{{"server_id", 42.0},
                 {"rootserver_id", 5},
                 {"guild_id", "g1"},
                 {"addon_slug", "palworld"},
                 {"ports", {{"game", {{"port", 8211}}}, {"query", 27015}}},
                 {"package", nullptr},
                 {"game_data", {{"installation", {{"script_content", "echo hi"}}}}}};
    auto r = command(payload);
    EXPECT_EQ(r["type"], "command_response");
    EXPECT_EQ(r["payload"]["success"], true);
    EXPECT_EQ(r["payload"]["server_id"], "42");
    EXPECT_FALSE(r["payload"].contains("error"));
    EXPECT_EQ(r["payload"]["allocated_ports"], (json{{"game", 30000}, {"query", 30001}}));
    // The manager has no engine here, so the install fails before any container.
    EXPECT_EQ(event("failed", "42")["error"], "docker client nicht initialisiert");
    EXPECT_TRUE(ktest::eventually([&] { return assigned("42").empty(); }, kWait));

    // Ports the server already holds are kept by a reinstall and left alone
    // when it fails: the second install reuses "game", takes only "query",
    // is refused by the guard and gives back only that one.
    ASSERT_TRUE(h.ports->AllocatePort("g1", "42", "5", "game"));
    ASSERT_TRUE(h.manager.BeginInstall("42"));
    auto r2 = command(payload)["payload"];
    EXPECT_EQ(r2["success"], true);
    EXPECT_EQ(r2["allocated_ports"], (json{{"game", 30000}, {"query", 30001}}));
    event("failed", "42", "installation für server 42 läuft bereits");
    EXPECT_TRUE(ktest::eventually([&] { return assigned("42") == std::vector<int>{30000}; }, kWait));
    h.manager.EndInstall("42");

    // An exhausted pool is no failure of the command, and the failed
    // allocation keeps the port the server's container uses.
    ASSERT_TRUE(h.ports->AllocatePort("g2", "other", "5", "game"));
    ASSERT_TRUE(h.ports->AllocatePort("g2", "other", "5", "query"));
    auto r3 = command(payload)["payload"];
    EXPECT_EQ(r3["success"], true);
    EXPECT_EQ(r3["allocated_ports"], json::object());
    EXPECT_TRUE(h.logs->text().find("⚠️  Port-Allocation fehlgeschlagen (nutze Standard-Ports): failed to allocate "
                                    "query port: port pool exhausted") != std::string::npos);
    EXPECT_EQ(assigned("42"), std::vector<int>{30000});
}

TEST_F(InstallCommand, NoAllocationWithoutGuildTextOrPool) {
    ASSERT_TRUE(h.ports->RegisterPortPool("5", 30000, 30002));
    auto r = command({{"server_id", "7"}, {"rootserver_id", "5"}, {"guild_id", 9}, {"addon_slug", "x"},
                      {"ports", {{"game", {{"port", 1}}}}}})["payload"];
    EXPECT_EQ(r["allocated_ports"], json::object());
    EXPECT_EQ(event("failed", "7")["error"], "docker client nicht initialisiert");
    auto r2 = command({{"server_id", "8"}, {"rootserver_id", "6"}, {"guild_id", "g"}, {"addon_slug", "x"},
                       {"ports", {{"game", {{"port", 1}}}}}})["payload"];
    EXPECT_EQ(r2["allocated_ports"], json::object()) << "root server 6 has no pool";
    EXPECT_TRUE(assigned("7").empty());
    EXPECT_TRUE(assigned("8").empty());
}

}  // namespace
