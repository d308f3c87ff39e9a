// The start and log commands end to end: fake dashboard, client, manager and
// the real engine with the test init image.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "support/runtime_setup.hpp"
#include "database/database.hpp"
#include "gameserver/kxinit_image.hpp"
#include "gameserver/manager.hpp"
#include "support/fake_dashboard.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"
#include "websocket/client.hpp"
#include "websocket/handlers_gameserver.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

// Ties the real client, handlers and manager to the container engine of the base class. gtest
// builds a fresh instance for each test, and when SetUp leaves early, client and handlers stay
// null and loop is never started.
class StartCommandDocker : public ktest::DockerTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        if (!Ready()) return;
        auto d = database::Database::New(dir / "korvane.db");
        ASSERT_TRUE(d);
        db = std::move(*d);
        cfg->Dashboard.URL = dash.url();
        cfg->Daemon.Token = "setup-token";
        cfg->Filesystem.BaseDirectory = dir.path().string();
        rt->config = cfg;
        // Registered before any start, so a test that fails halfway still leaves the container's
        // name to the base class for removal.
        removeContainerAtEnd("kx-" + id);
        ktest::connectTestDocker(*rt, engine_, (dir / "volumes").string(), "korvane");
        websocket::Deps deps;
        deps.config = cfg.get();
        deps.serverManager = &mgr;
        deps.db = db.get();
        websocket::Options opts;
        opts.ca_file = dash.ca_file().string();
        opts.hardware = [](const std::string&) { return Result<json>(json::object()); };
        client = std::make_unique<websocket::Client>(deps, opts);
        handlers = std::make_unique<websocket::GameserverHandlers>(*client, mgr, deps.db);
        // The routes go in before the client connects, so a command that arrives right after the
        // connection finds its handler.
        handlers->Register(client->router());
        // The raw client pointer is copied here, so the client has to exist before the binding is
        // made.
        rt->events->Bind([c = client.get()](const Context& ctx, const std::string& ns, const std::string& action,
                                            const json& p) { return c->SendEvent(ctx, ns, action, p); });
        // Connect gets a thread of its own, because the test body has to run while the connection
        // is being served.
        loop = std::thread([this] { (void)client->Connect(ctx); });
        ASSERT_TRUE(ktest::eventually([&] { return client->Connected(); }, 10s));
    }
    void TearDown() override {
        if (!engine_) return;
        for (const auto& s : mgr.All()) (void)s->Stop(Context::background());
        ctx.cancel();
        client->Disconnect();
        // SetUp may have ended before the thread began, and joining a thread that was never
        // started throws.
        if (loop.joinable()) loop.join();
        client.reset();
        handlers.reset();
        mgr.DestroyAll();
    }

    // Gives nullopt when no matching frame shows up within the wait. Type and action are compared
    // first, so the payload is read only for status_changed events.
    std::optional<json> statusEvent(const std::string& status, std::chrono::milliseconds wait) {
        return dash.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("action", "") == "status_changed" &&
                       f["payload"].value("server_id", "") == id && f["payload"].value("status", "") == status;
            },
            wait);
    }

    const std::string id = ktest::pidName("ws");
    ktest::TempDir dir;
    ktest::FakeDashboard dash;
    std::unique_ptr<database::Database> db;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    // Built from rt, so rt has to stay declared above it.
    gs::Manager mgr{rt};
    std::unique_ptr<websocket::Client> client;
    std::unique_ptr<websocket::GameserverHandlers> handlers;
    Context ctx = Context::background().with_cancel();
    std::thread loop;
};

}  // namespace

TEST_F(StartCommandDocker, StartReportsStartingThenRunningAndLogsAnswer) {
    json payload = {{"server_id", id},
                    {"guild_id", "g1"},
                    {"package", json::parse(ktest::kKxTestPackage)},
                    {"resource_limits", {{"ram_mb", 64}, {"cpu_percent", 50}}},
                    {"game_data",
                     {{"docker_image", testImage()},
                      {"runtime", {{"stop_mode", "console_command"}, {"done_string", "Server is Ready"}}}}}};
    ASSERT_TRUE(dash.send_command("start-1", "gameserver.start", payload));
    // The reply only says that the start was accepted; how it went follows in the status events.
    auto reply = dash.wait_response("start-1", 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["success"], true) << reply->dump();

    ASSERT_TRUE(statusEvent("starting", 30s));
    ASSERT_TRUE(statusEvent("running", 60s));
    // Frames that already came in count too, so 10 ms is enough to find an error sent before this
    // point.
    EXPECT_FALSE(statusEvent("error", 10ms));
    auto s = mgr.Get(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->State(), "running");

    // The container got the limits.
    auto info = engine_->ContainerInspect(Context::background(), "kx-" + id);
    ASSERT_TRUE(info);
    // 50 percent of one CPU is 50 * 10,000,000 = 500,000,000 nano CPUs.
    EXPECT_EQ((*info)["HostConfig"]["NanoCpus"], 500000000);

    // The logs command asks for two lines and expects a count of 2, so the buffer must hold that
    // many before the request goes out.
    ASSERT_TRUE(ktest::eventually([&] { return s->ConsoleBuffer().Len() >= 2; }, 10s));
    ASSERT_TRUE(dash.send_command("logs-1", "gameserver.logs", {{"server_id", id}, {"lines", 2}}));
    auto logs = dash.wait_response("logs-1", 10s);
    ASSERT_TRUE(logs);
    EXPECT_EQ((*logs)["payload"]["success"], true);
    EXPECT_EQ((*logs)["payload"]["count"], 2);
}
