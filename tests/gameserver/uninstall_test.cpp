// The uninstall takes the server's container away before its files.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/uninstall.hpp"
#include "registry_fakes.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;

namespace {
// Lists one runtime container of server 7 until it is removed.
class OneContainer : public ktest::FakeEngine {
public:
    std::vector<std::string> removed;
    OneContainer() {
        list = [this]() -> Result<nlohmann::json> {
            if (!removed.empty()) return nlohmann::json::array();
            return nlohmann::json::array({container("c0ffee000000aa", "7", "running")});
        };
    }
    Status ContainerRemove(const Context&, const std::string& id, bool force, bool) override {
        if (force) removed.push_back(id);
        return ok();
    }
};
}  // namespace

TEST(Uninstall, RemovesTheContainerThenTheFolder) {
    ktest::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->Filesystem.BaseDirectory = dir.path().string();
    auto engine = std::make_shared<OneContainer>();
    Manager m;
    m.SetConfig(cfg);
    m.SetDockerClient(engine, "korvane", {}, dir.path().string());
    auto s = Server::NewServer("7", "gs", "docker");
    s->SetManager(&m);
    s->SetState(StateRunning);
    m.Add(s);
    dir.write("7/serverfiles/game/x", "x");
    UninstallOptions o;
    o.unitDir = dir / "units";
    ASSERT_TRUE(UninstallGameserver(m, Context::background(), "7", o));
    EXPECT_EQ(engine->removed, std::vector<std::string>{"c0ffee000000aa"});
    EXPECT_FALSE(fs::exists(dir / "7"));
    EXPECT_EQ(s->State(), "offline");
    EXPECT_FALSE(UninstallGameserver(m, Context::background(), "../7", o));
}
