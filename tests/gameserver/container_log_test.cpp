// What the engine keeps of a container's output: where its default driver
// writes files of its own (json-file, local) every container the daemon asks
// for carries the bound; any other driver stays as the host configured it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// Checks the log settings in the create requests sent to the engine, against the expected value
// built here for a driver: files of 10m, three at most. The first test asks the mapping from
// driver name to settings directly. The second sends three kinds of container through their real
// creation code, twice for each answer the engine may give about its driver, and looks at the
// recorded request bodies. It also counts how often the engine was asked, because a usable answer
// is remembered and a missing one is not.
json bound(const char* driver) { return {{"Type", driver}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}}; }

TEST(ContainerLog, TheBoundFollowsTheEnginesDriver) {
    struct Case {
        std::string driver;
        // Without a value the request names no log settings, and the host's own apply.
        std::optional<json> want;
    };
    const Case cases[] = {
        {"json-file", bound("json-file")},
        {"local", bound("local")},
        {"", bound("json-file")},  // not known: files are the engines' default
        {"journald", std::nullopt},
        {"syslog", std::nullopt},
        {"fluentd", std::nullopt},
        {"none", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dk::logConfigFor(c.driver), c.want) << c.driver;
}

TEST(ContainerLog, EveryCreateCarriesTheHostsChoice) {
    ktest::TempDir tmp;
    const std::string dir = tmp.path().string();
    // One deadline for all 30 creates, so a step that waits on the fake engine cannot hang the
    // test.
    const Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
    struct Create {
        const char* what;
        // Takes the engine as an argument, so the same recipe runs against a new one for each
        // host. The results are thrown away: only the request that was sent matters here.
        std::function<void(ktest::FakeEngine&)> create;
    };
    const std::vector<Create> creates = {
        {"game container",
         [&](ktest::FakeEngine& e) {
             dk::RuntimeSpec s;
             s.ServerID = "s1";
             s.Image = "img";
             s.ServerFilesDir = dir;
             // The engine lives on the test's stack, so the shared pointer gets a deleter that
             // does nothing. The client is new on each call, yet the driver is asked for once over
             // two creates, so the answer has to outlive the client.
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
    struct Host {
        const char* what;
        std::function<Result<json>()> info;
        std::optional<json> want;
        int asked;  // engine information asked over two creates
    };
    const Host hosts[] = {
        {"json-file", [] { return Result<json>(json{{"LoggingDriver", "json-file"}}); }, bound("json-file"), 1},
        {"local", [] { return Result<json>(json{{"LoggingDriver", "local"}}); }, bound("local"), 1},
        {"journald", [] { return Result<json>(json{{"LoggingDriver", "journald"}}); }, std::nullopt, 1},
        // Not readable: the json-file bound, and asked again the next time.
        {"no answer", [] { return Result<json>(fail("engine weg")); }, bound("json-file"), 2},
        {"no driver named", [] { return Result<json>(json::object()); }, bound("json-file"), 2},
    };
    for (const auto& c : creates)
        for (const auto& h : hosts) {
            // New for each pair, so no remembered driver or recorded request carries over from the
            // one before.
            ktest::FakeEngine engine;
            int asked = 0;
            // Counts the questions and passes on the host's answer.
            engine.info = [&] {
                ++asked;
                return h.info();
            };
            c.create(engine);
            // The second create shows whether the first answer was kept, and that the settings are
            // the same when it was.
            c.create(engine);
            std::lock_guard lk(engine.mu);
            ASSERT_EQ(engine.createBodies.size(), 2u) << c.what << " / " << h.what;
            for (const auto& [name, body] : engine.createBodies) {
                const json& host = body["HostConfig"];
                // When settings are expected, a missing key reads as null and fails the comparison
                // instead of throwing. Otherwise the key itself must be absent, not merely empty.
                if (h.want)
                    EXPECT_EQ(host.value("LogConfig", json()), *h.want) << c.what << " / " << h.what;
                else
                    EXPECT_FALSE(host.contains("LogConfig")) << c.what << " / " << h.what << ": " << host.dump();
            }
            // One question when the driver was named. After an error or an answer without a name
            // the json-file bound is used for that create only, so a later answer can still change
            // it.
            EXPECT_EQ(asked, h.asked) << c.what << " / " << h.what;
        }
}

}  // namespace
