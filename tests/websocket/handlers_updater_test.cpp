/*
 * Sends daemon.update to a connected client and follows an update that cannot succeed. The reply
 * comes first and only confirms that the update was accepted; the outcome is then read from the
 * captured log. At the end the binary must be unchanged and the connection still up. The test
 * changes process-wide settings (log sinks, executable path, certificate variable) and puts them
 * back itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "befund/maschinenbefund.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"
#include "updater/updater.hpp"
#include "websocket/client.hpp"
#include "websocket/handlers_updater.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// "daemon.update" answers at once; the update that follows fails here (the
// fake dashboard serves no version file), and the daemon runs on unchanged.
TEST(DaemonUpdateCommand, RepliesAtOnceAndSurvivesAFailedUpdate) {
    ktest::FakeDashboard dash;
    ktest::TempDir dir;
    // Stands in for the installed daemon, so the updater works on this file and not on the running
    // test program. Its content is compared at the end.
    dir.write("korvane-daemon", "OLD");
    updater::SetExecutablePath(dir / "korvane-daemon");
    ::setenv("SSL_CERT_FILE", dash.ca_file().c_str(), 1);
    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});

    config::Config cfg;
    cfg.Dashboard.URL = dash.url();
    cfg.Daemon.DaemonID = "d1";
    cfg.Daemon.Token = "setup";
    websocket::Options opts;
    opts.ca_file = dash.ca_file().string();
    // Empty host reports, so registering does not depend on the machine.
    opts.hardware = [](const std::string&) -> Result<json> { return json::object(); };
    opts.machine = [](const Context&, bool) { return befund::Maschinenbefund{}; };
    auto client = std::make_unique<websocket::Client>(
        websocket::Deps{.config = &cfg, .configPath = (dir / "daemon.yaml").string()}, opts);
    websocket::UpdaterHandlers handlers(*client, &cfg);
    handlers.Register(client->router());
    Context ctx = Context::background().with_cancel();
    std::thread loop([&] { (void)client->Connect(ctx); });
    ASSERT_TRUE(ktest::eventually([&] { return client->Connected(); }, 20s));

    ASSERT_TRUE(dash.send_command("u1", "daemon.update", json::object()));
    auto r = dash.wait_response("u1", 10s);
    ASSERT_TRUE(r);
    const json& p = (*r)["payload"];
    EXPECT_EQ(p.value("action", ""), "daemon.update") << r->dump();
    EXPECT_EQ(p.value("success", false), true) << r->dump();
    // The notice travels in the error field although success is true.
    EXPECT_EQ(p.value("error", ""), "Update wird durchgeführt - Daemon startet neu") << r->dump();

    // This line reports that the daemon goes on after the failure. The log checks after it do not
    // wait, so they rely on their lines being written by then.
    EXPECT_TRUE(ktest::eventually(
        [&] { return capture->text().find("ℹ️  Daemon läuft in Version 1.0.44 weiter.") != std::string::npos; }, 20s))
        << capture->text();
    EXPECT_NE(capture->text().find("❌ Update fehlgeschlagen: "), std::string::npos);
    // Other work was held back for the hand-over, and is taken again.
    EXPECT_NE(capture->text().find("⏸️  Hintergrund-Arbeit angehalten: Daemon-Update läuft"), std::string::npos);
    EXPECT_NE(capture->text().find("▶️  Hintergrund-Arbeit wird wieder angenommen"), std::string::npos);
    EXPECT_NE(capture->text().find("📥 Lade Binary vom Dashboard: https://127.0.0.1:" + std::to_string(dash.port()) +
                                   "/downloads/daemon/binaries/linux-amd64/korvane-daemon"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "korvane-daemon").value_or(""), "OLD");
    EXPECT_TRUE(client->Connected());

    // The loop thread uses client and ctx, so it must end before the client is destroyed.
    ctx.cancel();
    client->Disconnect();
    loop.join();
    client.reset();
    // Sinks and executable path are global; left as they are, they would carry over into later
    // tests in the same process.
    log::set_sinks({log::stderr_sink()});
    updater::SetExecutablePath({});
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
