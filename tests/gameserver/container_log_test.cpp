// Every container the daemon asks the engine for carries the bounded log, so
// what a game prints never fills the engine's folder outside the quota.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gameserver/docker/runtime.hpp"
#include "gameserver/install_container.hpp"
#include "gameserver/schritt_container.hpp"
#include "support/fake_engine.hpp"
#include "support/support.hpp"

using namespace korvane;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;
using json = nlohmann::json;

namespace {

TEST(ContainerLog, EveryCreateCarriesTheBoundedLog) {
    ktest::TempDir tmp;
    const std::string dir = tmp.path().string();
    const Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
    struct Case {
        const char* what;
        std::function<void(ktest::FakeEngine&)> create;
    };
    const std::vector<Case> cases = {
        {"game container",
         [&](ktest::FakeEngine& e) {
             dk::RuntimeSpec s;
             s.ServerID = "s1";
             s.Image = "img";
             s.ServerFilesDir = dir;
             dk::RuntimeClient rc(std::shared_ptr<dk::Engine>(&e, [](dk::Engine*) {}), nullptr);
             (void)rc.Create(ctx, s);
         }},
        {"install container",
         [&](ktest::FakeEngine& e) {
             gs::InstallSpec v;
             v.ServerID = "s1";
             v.Image = "img";
             v.Entrypoint = "/bin/sh";
             v.ScriptContent = "echo hi\n";
             v.ServerDir = dir;
             (void)gs::RunInstallContainer(ctx, e, {}, v);
         }},
        {"recipe step container",
         [&](ktest::FakeEngine& e) {
             gs::SchrittSpec v;
             v.ServerID = "s1";
             v.StepName = "1";
             v.Image = "img";
             v.Cmd = {"true"};
             (void)gs::RunSchrittContainer(ctx, e, {}, v);
         }},
    };
    const json want = {{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}};
    for (const auto& c : cases) {
        ktest::FakeEngine engine;
        c.create(engine);
        std::lock_guard lk(engine.mu);
        ASSERT_EQ(engine.createBodies.size(), 1u) << c.what;
        EXPECT_EQ(engine.createBodies[0].second["HostConfig"].value("LogConfig", json()), want) << c.what;
    }
}

}  // namespace
