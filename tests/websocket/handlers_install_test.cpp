// "gameserver.install" through the fake dashboard, without an engine: bad
// input, the immediate reply with reserved ports, the closing event, and
// ports given back when the install never got going. With an engine that
// holds every install: a burst over many servers is taken whole, and the
// installs still waiting at shutdown fail and give their ports back.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <condition_variable>
#include <mutex>

#include "harness.hpp"
#include "support/fake_engine.hpp"
#include "support/runtime_setup.hpp"
#include "websocket/client_background.hpp"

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

// An engine whose image check holds each install until the test lets them
// all go (or the install's context ends): the installs inside are the ones
// its lane runs.
class HeldEngine : public ktest::FakeEngine {
public:
    Result<json> ImageInspect(const Context& ctx, const std::string&) override {
        ++inside;
        std::unique_lock lk(holdMu_);
        holdCv_.wait(lk, ctx.token(), [&] { return open_; });
        if (!open_) return fail(ctx.err());
        return json::object();
    }
    void letGo() {
        {
            std::lock_guard lk(holdMu_);
            open_ = true;
        }
        holdCv_.notify_all();
    }
    std::atomic<int> inside{0};

private:
    std::mutex holdMu_;  // guards open_
    std::condition_variable_any holdCv_;
    bool open_ = false;
};

class InstallBurst : public InstallCommand {
protected:
    static constexpr int kServers = 30;
    void SetUp() override {
        ktest::connectTestDocker(*h.services, engine, h.tmp / "volumes");
        InstallCommand::SetUp();
        ASSERT_TRUE(h.ports->RegisterPortPool("5", 30000, 30000 + kServers - 1));
    }
    // One install per server, each taking a port; all answered at once.
    void burst() {
        for (int i = 1; i <= kServers; ++i) {
            const std::string server = fmt::format("b{}", i);
            auto r = command({{"server_id", server},
                              {"rootserver_id", 5},
                              {"guild_id", "g"},
                              {"addon_slug", "x"},
                              {"ports", {{"game", {{"port", 1}}}}},
                              {"package", nullptr},
                              {"game_data", {{"installation", {{"script_content", "echo hi"}}}}}})["payload"];
            EXPECT_EQ(r["success"], true) << server << " " << r;
            EXPECT_EQ(assigned(server).size(), 1u) << server;
        }
        ASSERT_TRUE(ktest::eventually(
            [&] { return engine->inside.load() == static_cast<int>(ws::background::kInstalls.running); }, kWait));
    }
    // The "install" "failed" events so far, by server.
    std::map<std::string, std::vector<std::string>> failures() {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& f : h.fake.frames())
            if (f.json.is_object() && f.json.value("type", "") == "event" &&
                f.json.value("namespace", "") == "install" && f.json.value("action", "") == "failed")
                out[f.json["payload"].value("server_id", "")].push_back(f.json["payload"].value("error", ""));
        return out;
    }
    std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
};

TEST_F(InstallBurst, ABurstOverEveryServerIsTakenAndEachEnds) {
    burst();
    engine->letGo();
    // Past the image the fake engine makes no container: each install ends
    // with its own outcome.
    ASSERT_TRUE(ktest::eventually([&] { return failures().size() == kServers; }, kWait * 3));
    for (const auto& [server, errors] : failures()) {
        ASSERT_EQ(errors.size(), 1u) << server;
        EXPECT_NE(errors[0].find("install-container erstellen fehlgeschlagen"), std::string::npos) << server;
    }
}

TEST_F(InstallBurst, InstallsWaitingAtShutdownFailAndGiveTheirPortsBack) {
    burst();
    h.client->StopBackground();  // while the session stands, so that every event shows
    ASSERT_TRUE(ktest::eventually([&] { return failures().size() == kServers; }, kWait));
    std::size_t dropped = 0;
    for (const auto& [server, errors] : failures()) {
        ASSERT_EQ(errors.size(), 1u) << server;
        dropped += errors[0] == "daemon wird beendet";
        EXPECT_TRUE(assigned(server).empty()) << server;
    }
    // The ones that ran ended by their context, through the same report.
    EXPECT_EQ(dropped, kServers - ws::background::kInstalls.running);
}

}  // namespace
