// A rollback to the last release (what a self-update's backup binary is kept
// for): that release, built from the history, is started over a store this
// build wrote and converted while the games run. It re-attaches each game and
// stops it by its stop command (Docker: exit code 0), one by the dashboard's
// stop and one by its own shutdown; the games' secrets were never in the
// clear in the store.
#include <gtest/gtest.h>

#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/kxinit_image.hpp"
#include "security/seal.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/secret_scan.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

// The last release, the one a rollback goes back to.
constexpr const char* kLastRelease = "b7a2315";

// A package whose stop is the game's own console command.
const char* kStopByCommandPackage = R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
  "start":{"program":"/bin/sh","ready_when":{"log_line":"Server is Ready"},
           "stop":{"sequence":[{"step":"command:stop","timeout_sec":20,"terminates":true},
                               {"step":"sigkill","terminates":true}]}}})";

// The last release's daemon binary, built once from the history and kept in
// the build folder; empty with *why when it cannot be built here.
fs::path lastReleaseBinary(std::string* why) {
    const fs::path source = fs::path(KORVANE_DAEMON_FIXTURES).parent_path().parent_path().parent_path();
    const fs::path out = ktest::build_dir() / "previous-release" / kLastRelease;
    korvane::ProcessOptions o;
    // A first build on a cold cache takes minutes; cut short, the next run goes on from there.
    o.timeout = std::chrono::seconds(360);
    auto r = korvane::run_process(Context::background(),
                                  {"/bin/sh", (fs::path(KORVANE_DAEMON_FIXTURES) / "build-release.sh").string(),
                                   kLastRelease, source.string(), out.string()},
                                  o);
    if (r && r->success()) return out / "korvane-daemon";
    *why = !r ? r.error().text()
              : r->timed_out ? "its build did not end within 6 minutes (what was built is kept for the next run)"
                             : korvane::trim(r->output);
    return {};
}

class Rollback : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    json startPayload(const std::string& sid) const {
        json p = ktest::stopByConsolePayload(sid, testImage());
        p["package"] = json::parse(kStopByCommandPackage);
        p["env_variables"] = {{"SERVER_PASSWORD", secret(sid)}, {"MAX_PLAYERS", 8}};
        return p;
    }
    static std::string secret(const std::string& sid) { return "rollback-pass-" + sid; }
    std::optional<dk::ContainerInfo> container(const std::string& sid) {
        auto info = dk::InspectContainer(Context::background().with_timeout(30s), *engine_, "kx-" + sid);
        if (!info) return std::nullopt;
        return *info;
    }
    SQLite::Database store() const {
        return SQLite::Database((dir.path() / "korvane.db").string(), SQLite::OPEN_READWRITE, 10000);
    }
    // The server's rows as the build before this one left them: each
    // payload sealed whole.
    void sealWhole(const std::string& sid) {
        korvane::security::SetSealKeyPath(dir.path() / "seal.key");
        auto whole = korvane::security::Encrypt(startPayload(sid).dump());
        korvane::security::SetSealKeyPath({});
        ASSERT_TRUE(whole);
        auto db = store();
        for (const char* sql : {"UPDATE gameserver_processes SET config_json = ?, sealed = 1 WHERE server_id = ?",
                                "UPDATE server_setups SET payload_json = ?, sealed = 1 WHERE server_id = ?"}) {
            SQLite::Statement u(db, sql);
            u.bind(1, *whole);
            u.bind(2, sid);
            // A state row is kept only for a server the dashboard named a root server for.
            const int rows = u.exec();
            if (std::string(sql).find("server_setups") != std::string::npos) EXPECT_EQ(rows, 1) << sql;
            else EXPECT_LE(rows, 1) << sql;
        }
    }
    void killNine() {
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->wait(60s));
    }
    std::vector<std::string> secretsInStore(const std::vector<std::string>& sids) const {
        std::vector<std::string> s;
        for (const auto& sid : sids) s.push_back(secret(sid));
        const fs::path db = dir.path() / "korvane.db";
        return ktest::secretsInFiles({db, fs::path(db.string() + "-wal")}, s);
    }

    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(Rollback, TheLastReleaseStopsEachGameByItsStopCommand) {
    std::string why;
    const fs::path last = lastReleaseBinary(&why);
    if (last.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: the daemon of " << kLastRelease << " cannot be built: " << why;
    if (!engine_) {
        engine_ = ktest::reachableEngine(&why);
        ASSERT_TRUE(engine_) << why;
    }
    dir.write("daemon.yaml", ktest::daemonTestConfig("e2e-rollback", "11111111-2222-3333-4444-555555555587",
                                                     fake.url(), dir.path()));
    enum class End { command, shutdown };
    struct Case {
        const char* name;
        std::string sid;
        End end;
        bool sealedWhole;  // left as the build before this one wrote it, converted at the next start
    };
    const std::vector<Case> cases = {{"dashboard stop, rows this build wrote", ktest::pidName("86"), End::command, false},
                                     {"shutdown, rows this build converted", ktest::pidName("87"), End::shutdown, true}};
    std::vector<std::string> sids;
    for (const auto& c : cases) sids.push_back(removeServerContainerAtEnd(c.sid));

    daemon = ktest::launchConnected(dir.path(), fake);
    if (HasFailure()) return;
    for (const auto& c : cases) {
        auto started = ktest::startServer(fake, "start-" + c.sid, startPayload(c.sid), 120s);
        ASSERT_TRUE(started && ktest::statusOf(*started, c.sid) == "running") << daemon->output();
    }
    killNine();
    if (HasFatalFailure()) return;
    for (const auto& c : cases)
        if (c.sealedWhole) sealWhole(c.sid);
    // This build opens the store once more (and converts it), then ends hard.
    daemon = ktest::launchConnected(dir.path(), fake);
    if (HasFailure()) return;
    killNine();
    if (HasFatalFailure()) return;
    EXPECT_EQ(secretsInStore(sids), std::vector<std::string>{});
    {
        auto db = store();
        SQLite::Statement q(db, "SELECT server_id, sealed, config_json FROM gameserver_processes");
        int rows = 0;
        while (q.executeStep()) {
            ++rows;
            SCOPED_TRACE(q.getColumn(0).getString());
            EXPECT_EQ(q.getColumn(1).getInt(), 2);
            auto config = json::parse(q.getColumn(2).getString(), nullptr, false);
            ASSERT_TRUE(config.is_object()) << q.getColumn(2).getString();
            EXPECT_EQ(config["game_data"]["runtime"].value("stop_command", ""), "stop") << config.dump();
        }
        // A state row is kept only for a server the dashboard named a root server for.
        EXPECT_LE(rows, 2);
    }
    for (const auto& c : cases) ASSERT_TRUE(container(c.sid) && container(c.sid)->Running) << c.name;

    // The rollback: the last release over that store, the games still running.
    std::vector<std::future<int>> exits;
    for (const auto& c : cases) exits.push_back(ktest::exitCodeOf(container(c.sid)->ID));
    daemon = ktest::launchDaemon(dir.path(), fake, last);
    ASSERT_TRUE(daemon->wait_for_output(ktest::kConnected, 120s)) << daemon->output();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.end == End::command) {
            const std::size_t mark = fake.frames().size();
            ASSERT_TRUE(fake.send_command("stop-" + c.sid, "gameserver.stop", {{"server_id", c.sid}}));
            ASSERT_TRUE(fake.wait_frame([&](const json& f) { return ktest::statusOf(f, c.sid) == "stopped"; }, 120s,
                                        mark))
                << daemon->output();
        } else {
            daemon->signal(SIGTERM);
            auto code = daemon->wait(180s);
            ASSERT_TRUE(code) << daemon->output();
            EXPECT_EQ(*code, 0) << daemon->output();
        }
        ASSERT_EQ(exits[i].wait_for(120s), std::future_status::ready) << daemon->output();
        EXPECT_EQ(exits[i].get(), 0) << daemon->output();
    }
    EXPECT_EQ(daemon->output().find("ConfigJSON parse error"), std::string::npos) << daemon->output();
}

}  // namespace
