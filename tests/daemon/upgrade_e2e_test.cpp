// An upgrade over a running game: the release before this one kept no start
// settings (its store has no server_setups table) and left the server's stop
// sequence in its job file. The daemon binary is started over such a store and
// job file while the game's container runs; a stop and a restart then end the
// game through its stop command (Docker: exit code 0), the restart starts the
// image the container ran, and the start settings it wrote make the next
// restart work too.
#include <gtest/gtest.h>

#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/kxinit_image.hpp"
#include "security/seal.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

// A package whose stop is the game's own console command.
const char* kStopByCommandPackage = R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
  "start":{"program":"/bin/sh","ready_when":{"log_line":"Server is Ready"},
           "stop":{"sequence":[{"step":"command:stop","timeout_sec":20,"terminates":true},
                               {"step":"sigkill","terminates":true}]}}})";

// The job file as the previous release wrote it for that package.
std::string previousReleaseJob(const std::string& sid) {
    return R"({
  "format": "KXJOB_v1",
  "server_id": ")" + sid + R"(",
  "package": {
    "slug": "kxtest",
    "version": "1"
  },
  "program": "/bin/sh",
  "args": null,
  "ready": {
    "log_line": [
      "Server is Ready"
    ]
  },
  "stop": {
    "sequence": [
      {
        "step": "command:stop",
        "timeout_sec": 20,
        "terminates": true
      },
      {
        "step": "sigkill",
        "terminates": true
      }
    ]
  },
  "output": {}
})";
}

class Upgrade : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-upgrade", "11111111-2222-3333-4444-555555555581",
                                                         fake.url(), dir.path()));
        daemon = ktest::launchConnected(dir.path(), fake);
    }
    json startPayload(const std::string& sid) const {
        json p = ktest::testStartPayload(sid, testImage());
        p["package"] = json::parse(kStopByCommandPackage);
        return p;
    }
    std::optional<dk::ContainerInfo> container(const std::string& sid) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }
    // The store and the job file as the previous release left them: no
    // start settings (the table is new), no accepted start open.
    void makePreviousRelease(const std::string& sid) {
        {
            SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READWRITE, 10000);
            store.exec("DROP TABLE IF EXISTS server_setups");
            store.exec("DELETE FROM accepted_starts");
        }
        std::ofstream(dir.path() / "volumes" / ".run" / sid / "job.json", std::ios::trunc) << previousReleaseJob(sid);
    }
    std::string storedSetup(const std::string& sid) {
        SQLite::Database store((dir.path() / "korvane.db").string(), SQLite::OPEN_READONLY, 10000);
        SQLite::Statement q(store, "SELECT payload_json, sealed FROM server_setups WHERE server_id = ?");
        q.bind(1, sid);
        if (!q.executeStep()) return {};
        // The JSON as it is, with only its secret values sealed inside; or,
        // as an earlier build kept it, sealed whole with the daemon's seal key.
        if (q.getColumn(1).getInt() != 1) return q.getColumn(0).getString();
        korvane::security::SetSealKeyPath(dir.path() / "seal.key");
        auto open = korvane::security::Decrypt(q.getColumn(0).getString());
        korvane::security::SetSealKeyPath({});
        return open ? *open : std::string();
    }

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(Upgrade, ServersOfThePreviousReleaseStopByTheirStopCommand) {
    if (!engine_) {
        std::string why;
        engine_ = ktest::reachableEngine(&why);
        ASSERT_TRUE(engine_) << why;
    }
    enum class Act { stop, restart };
    struct Case {
        const char* name;
        Act act;
        std::string sid;
    };
    std::vector<Case> cases = {{"stop", Act::stop, ktest::pidName("83")},
                               {"restart", Act::restart, ktest::pidName("84")}};
    for (auto& c : cases) {
        removeServerContainerAtEnd(c.sid);
        ASSERT_TRUE(ktest::startServer(fake, "start-" + c.sid, startPayload(c.sid), 120s)) << daemon->output();
        ASSERT_TRUE(ktest::eventually([&] { return container(c.sid) && container(c.sid)->Running; }, 60s));
    }
    // The previous release ends (its games run on), and this one starts over its store.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    for (auto& c : cases) makePreviousRelease(c.sid);
    std::map<std::string, std::string> before;
    for (auto& c : cases) before[c.sid] = container(c.sid)->ID;
    daemon = ktest::launchConnected(dir.path(), fake);
    if (HasFailure()) return;

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.act == Act::stop) {
            const std::time_t from = std::time(nullptr);
            const std::size_t framesFrom = fake.frames().size();
            ASSERT_TRUE(fake.send_command("stop-" + c.sid, "gameserver.stop", {{"server_id", c.sid}}));
            ASSERT_TRUE(fake.wait_frame([&](const json& f) { return ktest::statusOf(f, c.sid) == "stopped"; }, 120s,
                                        framesFrom))
                << daemon->output();
            EXPECT_EQ(ktest::dieExitCodes(c.sid, from), "0") << daemon->output();
            EXPECT_FALSE(container(c.sid));
            continue;
        }
        // The dashboard's restart names the package but not the image: the
        // container's image is started again.
        json restart = startPayload(c.sid);
        restart.erase("game_data");
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const std::time_t at = std::time(nullptr);
            const std::size_t framesAt = fake.frames().size();
            ASSERT_TRUE(fake.send_command("restart-" + std::to_string(round) + c.sid, "gameserver.restart", restart));
            auto outcome = fake.wait_frame(
                [&](const json& f) {
                    if (f.value("action", "") == "crashed" && f["payload"].value("server_id", "") == c.sid)
                        return true;
                    return ktest::statusOf(f, c.sid) == "running";
                },
                180s, framesAt);
            ASSERT_TRUE(outcome) << daemon->output();
            ASSERT_EQ(ktest::statusOf(*outcome, c.sid), "running") << outcome->dump() << "\n" << daemon->output();
            EXPECT_EQ(ktest::dieExitCodes(c.sid, at), "0") << daemon->output();
            auto now = container(c.sid);
            ASSERT_TRUE(now);
            EXPECT_TRUE(now->Running);
            EXPECT_NE(now->ID, before[c.sid]);
            EXPECT_EQ(now->Image, testImage());
            before[c.sid] = now->ID;
        }
    }
    // What the run showed is written down as the servers' start settings.
    for (auto& c : cases) {
        auto setup = korvane::parse_json_bounded(storedSetup(c.sid));
        ASSERT_TRUE(setup.is_object()) << c.name;
        EXPECT_EQ(setup["game_data"].value("docker_image", ""), testImage()) << c.name;
        EXPECT_EQ(setup["game_data"]["runtime"].value("stop_mode", ""), "console_command") << setup.dump();
        EXPECT_EQ(setup["game_data"]["runtime"].value("stop_command", ""), "stop") << setup.dump();
    }
}

}  // namespace
