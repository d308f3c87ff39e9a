// The uninstall takes the server's container away before its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/config.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/uninstall.hpp"
#include "support/fake_engine.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {
// Lists one runtime container of server 7 until it is removed.
class OneContainer : public ktest::FakeEngine {
public:
    // The list below looks at this record: once a removal is noted here, the next listing is
    // empty, as with an engine that really let the container go.
    std::vector<std::string> removed;
    OneContainer() {
        // The function holds this object's address, so the engine must stay where it was built;
        // the tests create it in a shared_ptr and never copy it.
        list = [this]() -> Result<nlohmann::json> {
            if (!removed.empty()) return nlohmann::json::array();
            return nlohmann::json::array({container("c0ffee000000aa", "7", "running")});
        };
    }
    // A removal without force reports success but is not recorded, so the container stays listed.
    // That way an uninstall that forgot to force a running container would not get through.
    Status ContainerRemove(const Context&, const std::string& id, bool force, bool) override {
        if (!refusal.empty()) return fail(refusal);
        if (force) removed.push_back(id);
        return ok();
    }
    std::string refusal;  // set: every removal fails with it
};

// Server 7 exists here only as a folder and a listed container. It is not added to the manager, so
// the uninstall has to work from the id alone.
struct Fixture {
    ktest::TempDir dir;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<OneContainer> engine = std::make_shared<OneContainer>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    UninstallOptions o;
    Fixture() {
        cfg->Filesystem.BaseDirectory = dir.path().string();
        rt->config = cfg;
        ktest::connectTestDocker(*rt, engine, dir.path().string(), "korvane");
        dir.write("7/serverfiles/game/x", "x");
        // A unit folder inside the temporary directory keeps the uninstall away from the host's
        // own.
        o.unitDir = dir / "units";
    }
};
}  // namespace

TEST(Uninstall, RemovesTheContainerThenTheFolder) {
    ktest::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->Filesystem.BaseDirectory = dir.path().string();
    auto engine = std::make_shared<OneContainer>();
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    rt->config = cfg;
    ktest::connectTestDocker(*rt, engine, dir.path().string(), "korvane");
    auto s = m.NewServer("7", "gs", "docker");
    s->SetState(StateRunning);
    // The server is registered so that the uninstall can find it by id; the offline check at the
    // end depends on that.
    m.Add(s);
    dir.write("7/serverfiles/game/x", "x");
    // The run folders: the server's last job (its environment in it) goes
    // with it, even one the game filled with links; another server's stays.
    dir.write(".run/7/job.json", R"({"env":{"RCON_PASSWORD":"geheim"}})");
    // The link leads from server 7's run folder into server 8's files. A deletion that followed it
    // would take 8/serverfiles/keep along, which is checked below.
    fs::create_directory_symlink(dir / "8", dir / ".run/7/away");
    dir.write(".run/8/job.json", "{}");
    dir.write("8/serverfiles/keep", "k");
    UninstallOptions o;
    o.unitDir = dir / "units";
    ASSERT_TRUE(UninstallGameserver(m, Context::background(), "7", o));
    EXPECT_EQ(engine->removed, std::vector<std::string>{"c0ffee000000aa"});
    EXPECT_FALSE(fs::exists(dir / "7"));
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".run/7")));
    EXPECT_TRUE(fs::exists(dir / ".run/8/job.json"));
    EXPECT_TRUE(fs::exists(dir / "8/serverfiles/keep"));
    EXPECT_EQ(s->State(), "offline");
    // An id with path parts is refused, as joined to the base directory it would point outside it.
    EXPECT_FALSE(UninstallGameserver(m, Context::background(), "../7", o));
}

// The engine refuses the removal, or cannot even list: the container would
// go on running over a deleted tree, so nothing is touched.
TEST(Uninstall, ContainerThatStaysKeepsTheFolder) {
    struct Case {
        const char* what;
        std::function<void(OneContainer&)> arrange;
        const char* error;
    } cases[] = {
        {"removal refused", [](OneContainer& e) { e.refusal = "container is paused"; },
         "container c0ffee000000 nicht entfernt: container is paused"},
        {"list fails",
         [](OneContainer& e) { e.list = []() -> Result<nlohmann::json> { return fail("engine down"); }; },
         "container nicht entfernt: container liste fehlgeschlagen: engine down"},
        {"still listed",
         [](OneContainer& e) {
             // Replaces the list that looks at removed. The removal itself succeeds, yet the
             // container stays listed, so only asking the engine again afterwards can notice it.
             e.list = []() -> Result<nlohmann::json> {
                 return nlohmann::json::array({ktest::FakeEngine::container("c0ffee000000aa", "7", "running")});
             };
         },
         "container von server 7 nach dem entfernen noch gelistet"},
    };
    for (auto& c : cases) {
        Fixture f;
        c.arrange(*f.engine);
        auto st = UninstallGameserver(f.m, Context::background(), "7", f.o);
        ASSERT_FALSE(st) << c.what;
        // The exact text tells which step gave up: the removal, the listing, or the second look.
        // Ids appear cut to 12 characters, c0ffee000000.
        EXPECT_EQ(st.error().text(), c.error) << c.what;
        EXPECT_TRUE(fs::exists(f.dir / "7/serverfiles/game/x")) << c.what;
    }
}
