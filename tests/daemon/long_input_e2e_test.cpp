// Commands with absurdly long names and ids, through the daemon binary: each
// is refused with a clear error under its own id, and the log stays small.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using LongInputE2E = ktest::DaemonTest<>;

TEST_F(LongInputE2E, OverlongNamesAndIdsAreRefusedAndTheLogStaysSmall) {
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: setup-token\ndashboard:\n  url: " +
                                 fake.url() + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon.output();

    const std::string mib(1 << 20, 'x');
    struct Case {
        const char* what;
        std::string id, name, server;
    } cases[] = {
        {"Command-Name", "long-name", mib, "1"},
        {"Command-ID", mib, "gameserver.stop", "1"},
        {"Server-ID", "long-server", "gameserver.stop", mib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fake.send_command(c.id, c.name, json{{"server_id", c.server}}));
        // The reply carries the id as sent, so the dashboard can match it;
        // the name and server id it only quotes come back cut.
        auto r = fake.wait_response(c.id, 20s);
        ASSERT_TRUE(r) << daemon.output().substr(0, 4000);
        EXPECT_EQ((*r)["id"], c.id);
        const json& p = (*r)["payload"];
        EXPECT_FALSE(p.value("success", true));
        EXPECT_EQ(p.value("error", ""), std::string(c.what) + " zu lang: 1048576 Bytes (höchstens 256)");
        EXPECT_EQ(p.value("action", ""), korvane::cut_text(c.name));
        EXPECT_EQ(p.value("server_id", ""), korvane::cut_text(c.server));
        EXPECT_LT(r->dump().size(), 2000u + c.id.size());
    }
    // The message loop goes on as before.
    ASSERT_TRUE(fake.send_command("plain", "task:list", json::object()));
    EXPECT_TRUE(fake.wait_response("plain", 20s));

    EXPECT_EQ(ktest::names_in(dir / "logs"), std::vector<std::string>{"daemon.log"}) << "no rotation";
    EXPECT_LT(fs::file_size(dir / "logs" / "daemon.log"), 64u * 1024) << daemon.output().substr(0, 4000);
}

}  // namespace
