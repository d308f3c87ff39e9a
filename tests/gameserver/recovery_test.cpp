// Start-up state recovery: each stored status against each container answer.
#include <gtest/gtest.h>

#include "gameserver/recovery.hpp"
#include "gameserver/server_spec.hpp"
#include "support/runtime_setup.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;
using namespace korvane;

namespace {

class FakeStore : public gs::RecoveryStore {
public:
    std::vector<gs::StoredServerState> rows;
    std::optional<Error> listError;
    std::map<std::string, std::string> updated;
    std::vector<std::string> deleted;
    Result<std::vector<gs::StoredServerState>> GetAllServerStates() override {
        if (listError) return fail(*listError);
        return rows;
    }
    Status UpdateServerStatus(const std::string& id, const std::string& st) override {
        updated[id] = st;
        return ok();
    }
    Status DeleteServerState(const std::string& id) override {
        deleted.push_back(id);
        return ok();
    }
};

enum class Answer { runs, stopped, missing, down };

struct Fixture {
    ktest::TempDir tmp;
    std::shared_ptr<ktest::FakeEngine> engine = std::make_shared<ktest::FakeEngine>();
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager mgr{rt};
    FakeStore store;
    Fixture() { ktest::connectTestDocker(*rt, engine, (tmp / "vol").string(), "korvane"); }
    ~Fixture() { mgr.DestroyAll(); }
    void answer(const std::string& id, Answer a) {
        std::string name = "kx-" + id;
        switch (a) {
            case Answer::runs: engine->inspect.emplace(name, ktest::FakeEngine::running("full-" + id)); break;
            case Answer::stopped: engine->inspect.emplace(name, ktest::FakeEngine::running("full-" + id, false)); break;
            case Answer::missing: break;
            case Answer::down: engine->inspect.emplace(name, Result<json>(fail("Cannot connect to the Docker daemon"))); break;
        }
    }
};

TEST(Recovery, OutcomeTable) {
    struct Case {
        std::string status;
        Answer answer;
        std::string stored;  // "" unchanged, "deleted"
        bool registered;
    } cases[] = {
        {"running", Answer::runs, "", true},
        {"running", Answer::stopped, "crashed", false},
        {"running", Answer::missing, "crashed", false},
        {"running", Answer::down, "", false},  // the engine did not answer: left as it is
        {"starting", Answer::runs, "stopped", false},
        {"stopping", Answer::missing, "stopped", false},
        {"crashed", Answer::missing, "deleted", false},
        {"stopped", Answer::missing, "deleted", false},
        {"stopped", Answer::stopped, "", false},
        {"crashed", Answer::runs, "", false},
        {"stopped", Answer::down, "", false},
        {"Running", Answer::runs, "", false},
        {"installing", Answer::missing, "", false},
    };
    for (auto& c : cases) {
        Fixture f;
        f.store.rows.push_back({"s1", c.status, std::nullopt, "/i", "/d", "gs-user", ""});
        f.answer("s1", c.answer);
        ktest::LogCapture cap;
        gs::recoverServerStates(f.store, *f.engine, f.mgr);
        std::string what = c.status + " " + std::to_string(int(c.answer));
        if (c.stored == "deleted") {
            EXPECT_EQ(f.store.deleted, std::vector<std::string>{"s1"}) << what;
            EXPECT_TRUE(f.store.updated.empty()) << what;
        } else {
            EXPECT_TRUE(f.store.deleted.empty()) << what;
            if (c.stored.empty())
                EXPECT_TRUE(f.store.updated.empty()) << what;
            else
                EXPECT_EQ(f.store.updated["s1"], c.stored) << what;
        }
        auto s = f.mgr.Get("s1");
        EXPECT_EQ(s != nullptr, c.registered) << what;
        if (s) {
            EXPECT_EQ(s->State(), "running");
            EXPECT_EQ(s->ContainerID(), "full-s1");
        }
        EXPECT_TRUE(cap.has("✅ State Recovery abgeschlossen")) << what;
    }
}

TEST(Recovery, RebuildsServerFromTheRow) {
    Fixture f;
    json cfg = {{"game_type", "minecraft"},
                {"startup_command", "java -jar s.jar"},
                {"ports", {{"game", {{"internal", 25565}}}}},
                {"env_variables", {{"EULA", "true"}}},
                {"game_data",
                 {{"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"stop_timeout_sec", 45.9},
                               {"query_type", "mc"}, {"done_string", "Done"}}},
                  {"docker_image", "img:1"}}},
                {"guild_id", "g7"}};
    f.store.rows.push_back({"a", "running", 42, "/i", "/d", "u", cfg.dump()});
    f.store.rows.push_back({"b", "running", std::nullopt, "", "", "", "{not json"});
    f.store.rows.push_back({"c", "running", std::nullopt, "", "", "",
                            json{{"game_data", {{"runtime", {{"stop_timeout_sec", "60"}}}, {"docker_image", ""}}}}.dump()});
    for (auto id : {"a", "b", "c"}) f.answer(id, Answer::runs);
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);

    auto a = f.mgr.Get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Name(), "Server-42");
    EXPECT_EQ(a->GameType(), "minecraft");
    EXPECT_EQ(a->Setup()->startupCommand.value_or(""), "java -jar s.jar");
    EXPECT_EQ(a->Setup()->installPath.value_or(""), "/i");
    EXPECT_EQ((*a->Setup()->ports)["game"]["internal"], 25565);
    EXPECT_EQ((*a->Setup()->envVariables)["EULA"], "true");
    auto rt = a->Setup()->runtime.value_or(gs::GameDataRuntime{});
    EXPECT_EQ(rt.StopMode, "console_command");
    EXPECT_EQ(rt.StopTimeoutSec, 45);
    EXPECT_EQ(rt.QueryType, "mc");
    EXPECT_EQ(rt.DoneString, "");
    EXPECT_EQ(a->Setup()->image.value_or(""), "img:1");
    EXPECT_EQ(a->Setup()->guildID.value_or(""), "g7");
    EXPECT_EQ(&a->services(), &f.mgr.services());

    auto b = f.mgr.Get("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Name(), "b");
    EXPECT_EQ(b->GameType(), "unknown");
    EXPECT_EQ(b->Setup()->ports, std::nullopt);
    EXPECT_TRUE(cap.has("      ⚠️  ConfigJSON parse error: "));

    auto c = f.mgr.Get("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Setup()->runtime.value_or(gs::GameDataRuntime{}).StopTimeoutSec, 0);
    EXPECT_EQ(c->Setup()->image.value_or(""), "");
}

// The stored payload is read as a start payload is, but the row's paths and
// owner win, and what only a start applies (package, settings, limits, bind
// address) is not brought back.
TEST(Recovery, TheRowsPathsWinOverTheStoredPayload) {
    Fixture f;
    json cfg = {{"install_path", "/payload"},
                {"system_user", "payload-user"},
                {"bind_ip", "10.0.0.9"},
                {"settings", {{"a", 1}}},
                {"package", "kein Paket"},
                {"game_data", {{"docker_image", "img:2"}, {"platform", "windows"}}}};
    f.store.rows.push_back({"p", "running", std::nullopt, "/row", "/row-data", "row-user", cfg.dump()});
    f.answer("p", Answer::runs);
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);
    auto p = f.mgr.Get("p");
    ASSERT_TRUE(p);
    const auto setup = p->Setup();
    EXPECT_EQ(p->Setup()->installPath.value_or(""), "/row");
    EXPECT_EQ(setup->vserverPath.value_or(""), "/row-data");
    EXPECT_EQ(setup->systemUser.value_or(""), "row-user");
    EXPECT_EQ(setup->image.value_or(""), "img:2");
    EXPECT_FALSE(setup->bindIP);
    EXPECT_FALSE(setup->settings);
    EXPECT_FALSE(setup->platform);
    EXPECT_FALSE(cap.has("Paket"));
}

TEST(Recovery, ListFailureChangesNothing) {
    Fixture f;
    f.store.listError = Error("database locked");
    ktest::LogCapture cap;
    gs::recoverServerStates(f.store, *f.engine, f.mgr);
    EXPECT_TRUE(cap.has("⚠️  Warnung: Server-States konnten nicht geladen werden: database locked"));
    EXPECT_FALSE(cap.has("State Recovery abgeschlossen"));
}

}  // namespace
