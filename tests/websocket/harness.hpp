#pragma once
// A dashboard client wired to the fake dashboard, a real store and real
// server folders in a temporary directory.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "befund/maschinenbefund.hpp"
#include "common/context.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "gameserver/manager.hpp"
#include "manager/port_manager.hpp"
#include "gameserver/docker/volume.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"
#include "websocket/client.hpp"
#include "websocket/handlers_console.hpp"
#include "websocket/handlers_gameserver.hpp"
#include "websocket/handlers_install.hpp"
#include "websocket/handlers_orphans.hpp"
#include "websocket/handlers_tasks.hpp"
#include "websocket/handlers_updater.hpp"

namespace wstest {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = korvane::websocket;

// Bounds a wait for an outcome (never a pass condition): generous, for a
// sanitizer build on a busy machine.
inline constexpr auto kWait = 30s;

// Short intervals; fixed host figures so that nothing waits for the host.
inline ws::Options fast_options(const std::filesystem::path& ca) {
    ws::Options o;
    o.heartbeat_interval = 100ms;
    o.ack_timeout = 10s;
    o.backoff_step = 50ms;
    o.max_reconnect_delay = 200ms;
    o.register_timeout = 2s;
    o.dial_timeout = 5s;
    o.write_timeout = 5s;
    o.ca_file = ca.string();
    o.hardware = [](const std::string& path) -> korvane::Result<json> {
        return json{{"disk", {{"mount_point", path}}}, {"cpu", {{"cores", 2}}}};
    };
    o.machine = [](const korvane::Context&, bool known) {
        korvane::befund::Maschinenbefund m;
        m.Virtualisierung = "none";
        m.Webserver.Art = "keiner";
        m.Webserver.Grund = "Kein Webserver installiert, Port 80 ist frei.";
        m.Datenbank.Bekannt = known;
        return m;
    };
    return o;
}

struct Harness {
    ktest::TempDir tmp;
    ktest::FakeDashboard fake;
    std::shared_ptr<korvane::log::CaptureSink> logs = std::make_shared<korvane::log::CaptureSink>();
    korvane::config::Config cfg;
    std::shared_ptr<korvane::database::Database> db;
    std::unique_ptr<korvane::gameserver::docker::VolumeManager> volumes;
    // The runtime's services, filled in by the set-up before the client starts.
    std::shared_ptr<korvane::gameserver::Runtime> services = std::make_shared<korvane::gameserver::Runtime>();
    korvane::gameserver::Manager manager{services};
    std::unique_ptr<korvane::manager::PortManager> ports;
    ws::Options opts;
    std::unique_ptr<ws::Client> client;
    // The handler objects that the start-up registers; off for tests that
    // register stand-ins for those names.
    bool standard_handlers = true;
    std::vector<std::shared_ptr<void>> handlers;
    ws::ConsoleHandlers* console = nullptr;
    korvane::Context ctx = korvane::Context::background().with_cancel();
    std::optional<korvane::Status> result;
    std::jthread runner;

    Harness() {
        korvane::log::set_sinks({logs});
        cfg.Dashboard.URL = fake.url();
        cfg.Daemon.Token = "setup-token";
        cfg.Daemon.DaemonID = "daemon-1";
        cfg.Filesystem.BaseDirectory = (tmp / "base").string();
        std::filesystem::create_directories(tmp / "base");
        auto d = korvane::database::Database::New(tmp / "korvane.db");
        if (!d) throw std::runtime_error(d.error().text());
        db = std::move(*d);
        volumes = std::make_unique<korvane::gameserver::docker::VolumeManager>(cfg.Filesystem.BaseDirectory);
        services->store = korvane::gameserver::storeOf(db);
        auto pm = korvane::manager::NewPortManager(&db->GetDB(), 0, 0);
        if (!pm) throw std::runtime_error(pm.error().text());
        ports = std::move(*pm);
        opts = fast_options(fake.ca_file());
    }
    ~Harness() { stop(); }

    ws::Deps deps() {
        ws::Deps d;
        d.config = &cfg;
        d.configPath = (tmp / "daemon.yaml").string();
        d.serverManager = &manager;
        d.volumeManager = volumes.get();
        d.db = db.get();
        d.portMgr = ports.get();
        return d;
    }
    // Builds the client (without connecting).
    ws::Client& make() {
        if (client) return *client;
        client = std::make_unique<ws::Client>(deps(), opts);
        if (standard_handlers) {
            add<ws::UpdaterHandlers>(*client, &cfg);
            add<ws::TaskHandlers>(*client, db.get(), nullptr);
            add<ws::GameserverHandlers>(*client, manager, db.get());
            console = &add<ws::ConsoleHandlers>(*client, manager);
            add<ws::OrphanHandlers>(*client, manager);
            add<ws::InstallHandlers>(*client, manager, ports.get());
        }
        return *client;
    }
    // Builds a handler object and registers it with the client's router.
    template <class H, class... A>
    H& add(A&&... args) {
        auto h = std::make_shared<H>(std::forward<A>(args)...);
        h->Register(client->router());
        handlers.push_back(h);
        return *h;
    }
    // Runs Connect on a task of its own.
    void start() {
        make();
        runner = std::jthread([this] { result = client->Connect(ctx); });
    }
    bool wait_connected(int session = 1) {
        return fake.wait_connections(session, kWait) &&
               ktest::eventually([&] { return client->Connected() && fake.connections() >= session; }, kWait);
    }
    void stop() {
        ctx.cancel();
        if (runner.joinable()) runner.join();
        if (client) client->StopBackground();
        client.reset();
        handlers.clear();
        console = nullptr;
        korvane::log::set_sinks({korvane::log::stderr_sink()});
    }
};

// The payload of the first command_response with that id.
inline json reply_payload(ktest::FakeDashboard& fake, const std::string& id) {
    auto r = fake.wait_response(id, kWait);
    return r ? (*r)["payload"] : json();
}

}  // namespace wstest
