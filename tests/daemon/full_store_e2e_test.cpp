// The daemon's folder (its store) on a small file system that fills while it
// works, through the daemon binary and the real engine: a stop task that
// ends while the store takes no write is told, and the server's next start
// runs once space is back; a crash while the dashboard is away and the store
// is full is told once space and the dashboard are back.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/loop_mount.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class FullStore : public ktest::DaemonTest<ktest::KxInitImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        for (const auto& id : {a, b}) removeServerContainerAtEnd(id);
        // Room for the binary and a few MiB for the store and the log.
        const auto binary = fs::file_size(ktest::build_dir() / "src/daemon/korvane-daemon");
        disk = std::make_unique<ktest::LoopMount>("tmpfs", "size=" + std::to_string((binary >> 20) + 24) + "m");
        if (!disk->why.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << disk->why;
        home = disk->dir() / "daemon";
        fs::create_directories(home);
        // The test reads the daemon's output from a file that does not fill.
        fs::create_symlink(out.path() / "daemon.out", home / "daemon.out");
        std::ofstream(home / "daemon.yaml")
            << "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
               "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                   "\nfilesystem:\n  base_directory: " + (out.path() / "volumes").string() +
                   "\nsftp:\n  enabled: false\n";
        daemon = std::make_unique<ktest::DaemonProcess>(
            home, std::vector<std::string>{},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }
    json command(const std::string& cmdID, const std::string& name, const json& payload) {
        EXPECT_TRUE(fake.send_command(cmdID, name, payload));
        auto r = fake.wait_response(cmdID, 60s);
        EXPECT_TRUE(r) << "no answer to " << name << "\n" << daemon->output();
        return r ? (*r)["payload"] : json();
    }
    std::optional<json> event(const std::string& id, const std::string& action, const std::string& status,
                              std::size_t from, std::chrono::milliseconds within = 90s) {
        return fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("action", "") == action &&
                       f["payload"].value("server_id", "") == id &&
                       (status.empty() || f["payload"].value("status", "") == status);
            },
            within, from);
    }
    // A game whose stop waits out its time-out (its init ignores SIGTERM).
    json startPayload(const std::string& id) const {
        return {{"server_id", id},
                {"guild_id", "g1"},
                {"package", json::parse(ktest::kKxTestPackage)},
                {"game_data", {{"docker_image", testImage()},
                               {"runtime", {{"stop_mode", "sigterm"}, {"stop_timeout_sec", 15}}}}}};
    }
    void startAndWait(const std::string& id) {
        const std::size_t from = fake.frames().size();
        ASSERT_EQ(command("start-" + id + std::to_string(from), "gameserver.start", startPayload(id))
                      .value("success", false),
                  true);
        ASSERT_TRUE(event(id, "status_changed", "running", from)) << daemon->output();
    }
    // Fills the file system: the store's log of writes emptied first, so
    // that every later write needs new room.
    void fill() {
        {
            SQLite::Database store((home / "korvane.db").string(), SQLite::OPEN_READWRITE, 10000);
            store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        int fd = ::open((home / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(64 * 1024, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        for (std::size_t n = 4096; n > 0; n /= 2)
            while (::write(fd, block.data(), n) > 0) {
            }
        ::close(fd);
    }
    void makeRoom() { fs::remove(home / "fill"); }
    std::string taskStatus(const std::string& taskID) {
        SQLite::Database store((home / "korvane.db").string(), SQLite::OPEN_READONLY, 10000);
        SQLite::Statement q(store, "SELECT status FROM task_queue WHERE id = ?");
        q.bind(1, taskID);
        return q.executeStep() ? q.getColumn(0).getString() : "none";
    }

    const std::string a = ktest::pidName("91"), b = ktest::pidName("92");
    ktest::TempDir out;
    std::unique_ptr<ktest::LoopMount> disk;  // unmounted after the daemon (declared below) ended
    fs::path home;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

TEST_F(FullStore, AStopThatEndsOnAFullStoreIsToldAndACrashWhileAwayIsToldLater) {
    startAndWait(a);
    startAndWait(b);

    // B's stop runs while the disk fills: told "stopped", its end kept.
    std::size_t from = fake.frames().size();
    auto stop = command("stop-b", "gameserver.stop", {{"server_id", b}});
    ASSERT_EQ(stop.value("task_status", ""), "queued") << stop.dump();
    const std::string stopTask = stop.value("task_id", "");
    ASSERT_TRUE(event(b, "status_changed", "stopping", from)) << daemon->output();
    fill();
    ASSERT_TRUE(event(b, "status_changed", "stopped", from)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_output("Task end not stored", 60s)) << daemon->output();

    // The dashboard goes away, then A's game crashes: the store takes nothing.
    fake.set_accepting(false);
    fake.drop();
    ASSERT_TRUE(daemon->wait_for_output("Verbindung verloren", 60s)) << daemon->output();
    ASSERT_TRUE(ktest::dockerCli({"kill", "kx-" + a})->success());
    ASSERT_TRUE(daemon->wait_for_output("Event nicht gepuffert", 60s)) << daemon->output();

    // Space again, then the dashboard: the crash is told.
    makeRoom();
    from = fake.frames().size();
    fake.set_accepting(true);
    ASSERT_TRUE(event(a, "crashed", "", from, 180s)) << daemon->output();
    // B's next start runs (it does not wait for the stop's row), and the
    // stop's end reached the store.
    startAndWait(b);
    EXPECT_TRUE(ktest::eventually([&] { return taskStatus(stopTask) == "completed"; }, 60s)) << daemon->output();
    EXPECT_EQ(ktest::dockerCli({"inspect", "-f", "{{.State.Running}}", "kx-" + b})->output.substr(0, 4), "true");

    daemon->signal(SIGTERM);
    auto st = daemon->wait(120s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << daemon->output();
}

// The store takes no write at all: a stop and a restart sent then are not
// refused; the worker holds them in memory and runs them. The game is
// stopped (the restart's started again) and both are told.
TEST_F(FullStore, AStopAndARestartRunWhileTheStoreIsFull) {
    startAndWait(a);
    startAndWait(b);
    fill();

    std::size_t from = fake.frames().size();
    auto stop = command("stop-a", "gameserver.stop", {{"server_id", a}});
    EXPECT_TRUE(stop.value("success", false)) << stop.dump() << "\n" << daemon->output();
    ASSERT_TRUE(event(a, "status_changed", "stopped", from, 120s)) << daemon->output();
    auto gone = ktest::dockerCli({"inspect", "kx-" + a});
    EXPECT_TRUE(gone && !gone->success()) << "the container of the stopped game is left";

    const std::string oldB = korvane::trim(ktest::dockerCli({"inspect", "-f", "{{.Id}}", "kx-" + b})->output);
    from = fake.frames().size();
    auto restart = command("restart-b", "gameserver.restart", startPayload(b));
    EXPECT_TRUE(restart.value("success", false)) << restart.dump() << "\n" << daemon->output();
    ASSERT_TRUE(event(b, "status_changed", "stopping", from, 120s)) << daemon->output();
    ASSERT_TRUE(event(b, "status_changed", "running", from, 180s)) << daemon->output();
    auto now = ktest::dockerCli({"inspect", "-f", "{{.Id}} {{.State.Running}}", "kx-" + b});
    ASSERT_TRUE(now && now->success());
    EXPECT_EQ(now->output.find(oldB), std::string::npos) << "the restart left the old container";
    EXPECT_NE(now->output.find("true"), std::string::npos);
    makeRoom();
}

}  // namespace
