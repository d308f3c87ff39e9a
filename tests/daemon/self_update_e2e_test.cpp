// A self-update through the binary, judged from the engine's side: under a
// stand-in for systemd (tests/daemon/fixtures/systemctl, which stops the
// unit's main process with SIGTERM, waits for it and starts the unit again)
// and without systemd (the daemon starts its successor itself). The games
// run on in the same containers, the successor re-attaches them and tells
// them running, a backup sent just before the update gets its reply and its
// archive stays, and the successor's own SIGTERM still ends every game
// through its stop command.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "daemon_e2e.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/kxinit_image.hpp"
#include "security/digest.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dk = korvane::gameserver::docker;
using korvane::Context;

constexpr const char* kBinaryPath = "/downloads/daemon/binaries/linux-amd64/korvane-daemon";

// Whether the hand-over runs under the stand-in for systemd.
struct Way {
    const char* name;
    bool systemd;
};
void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class SelfUpdate : public ktest::DaemonTest<ktest::KxInitImage>, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        // The successor is no child of ours: as the subreaper we get it when
        // its parent ends, and can wait for it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::string tag = GetParam().systemd ? "1" : "0";
        for (const char* p : {"81", "82"}) ids.push_back(ktest::pidName(p, tag));
        for (const auto& id : ids) removeServerContainerAtEnd(id);
        fake.on_register([this](const json&, int) {
            json reg = json::array();
            for (const auto& id : ids) reg.push_back({{"server_id", std::stoll(id)}});
            return std::optional<json>(json{{"type", "registered"}, {"serverRegistry", reg}});
        });
        // The new executable: a small one that runs the built daemon from
        // beside it, so that the successor reads the files of this folder.
        const std::string fresh = "#!/bin/sh\nexec \"$(dirname \"$0\")/korvane-daemon.next\" \"$@\"\n";
        fake.on_http([this, fresh](const ktest::FakeDashboard::HttpRequest& r) {
            if (r.target == "/downloads/daemon/version.json")
                return ktest::FakeDashboard::HttpReply{
                    200, json{{"version", offerOnce.exchange(false) ? "1.0.45" : "1.0.44"},
                              {"sha256", korvane::security::Sha256Hex(fresh)}}
                             .dump()};
            if (r.target == kBinaryPath) return ktest::FakeDashboard::HttpReply{200, fresh};
            return ktest::FakeDashboard::HttpReply{404, "not found"};
        });
        config = ktest::daemonTestConfig("e2e-selfupdate", "11111111-2222-3333-4444-55555555558" + tag, fake.url(),
                                         dir.path());
        dir.write("daemon.yaml", config);
        unit = dir / "unit";
        fs::create_directories(unit);
        std::ofstream(unit / "exec") << (dir / "korvane-daemon").string();
        env = {{"SSL_CERT_FILE", fake.ca_file().string()},
               {"PATH", std::string(KORVANE_DAEMON_FIXTURES) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")},
               {"KORVANE_UNIT_DIR", unit.string()}};
        if (!GetParam().systemd) env["KORVANE_NO_SYSTEMD"] = "1";
        launch();
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 90s)) << daemon->output();
    }
    // Starts the daemon as the unit's main process.
    void launch() {
        daemon = std::make_unique<ktest::DaemonProcess>(dir.path(), std::vector<std::string>{}, env);
        std::ofstream(unit / "main.pid") << daemon->pid();
        // The built daemon under the name the new executable runs.
        fs::remove(dir / "korvane-daemon.next");
        fs::create_hard_link(dir / "korvane-daemon", dir / "korvane-daemon.next");
    }
    void TearDown() override {
        if (successor > 0) {
            ::kill(successor, SIGKILL);
            (void)waitFor(successor, 60s);
        }
        DaemonTest::TearDown();
    }

    json payload(const std::string& id) const { return ktest::stopByConsolePayload(id, testImage()); }
    static bool isStatus(const json& f, const std::string& id, const std::string& status) {
        return ktest::statusOf(f, id) == status;
    }
    std::optional<dk::ContainerInfo> container(const std::string& id) {
        auto info = dk::InspectContainer(Context::background().with_timeout(60s), *engine_, "kx-" + id);
        if (!info) return std::nullopt;
        return *info;
    }
    // The exit status of a process that became our child, once it ends.
    static std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
        std::optional<int> status;
        (void)ktest::eventually(
            [&] {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) != pid) return false;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            timeout, 100ms);
        return status;
    }
    // The successor's process id: from the stand-in's pid file, else from
    // the line of the daemon that started it.
    pid_t successorPid() {
        pid_t pid = 0;
        (void)ktest::eventually(
            [&] {
                if (GetParam().systemd) {
                    auto t = korvane::read_file(unit / "main.pid");
                    pid = t ? std::atoi(t->c_str()) : 0;
                    return pid > 0 && pid != daemon->pid();
                }
                std::smatch m;
                const std::string out = daemon->output();
                if (!std::regex_search(out, m, std::regex("Neuer Prozess gestartet \\(PID: ([0-9]+)\\)"))) return false;
                pid = std::stoi(m[1]);
                return true;
            },
            120s, 100ms);
        return pid;
    }
    std::string successorOutput() const {
        return GetParam().systemd ? korvane::read_file(unit / "unit.log").value_or("") : daemon->output();
    }

    // Starts both servers and returns their container ids.
    std::map<std::string, std::string> startAll() {
        for (const auto& id : ids) EXPECT_TRUE(fake.send_command("start-" + id, "gameserver.start", payload(id)));
        std::map<std::string, std::string> cids;
        for (const auto& id : ids) {
            EXPECT_TRUE(fake.wait_frame([&](const json& f) { return isStatus(f, id, "running"); }, 180s))
                << daemon->output();
            auto c = container(id);
            EXPECT_TRUE(c && c->Running) << id;
            if (c) cids[id] = c->ID;
        }
        return cids;
    }
    // After the hand-over: the successor registered on a connection after
    // the first conns, told both servers running there, and the same
    // containers run, never told stopping, stopped or crashed.
    void expectReattached(const std::map<std::string, std::string>& cids, int conns) {
        successor = successorPid();
        ASSERT_GT(successor, 0) << daemon->output();
        auto told = [&](const std::string& id) {
            return fake.wait_for(
                [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
                    for (const auto& f : frames)
                        if (f.conn > conns && isStatus(f.json, id, "running")) return true;
                    return false;
                },
                180s);
        };
        for (const auto& id : ids) ASSERT_TRUE(told(id)) << id << "\n" << successorOutput();
        for (const auto& id : ids) {
            auto c = container(id);
            ASSERT_TRUE(c) << id;
            EXPECT_TRUE(c->Running) << id;
            EXPECT_EQ(c->ID, cids.at(id)) << id << ": the same container runs on";
        }
        for (const auto& id : ids)
            for (const auto& f : fake.frames())
                EXPECT_FALSE(isStatus(f.json, id, "stopping") || isStatus(f.json, id, "stopped") ||
                             isStatus(f.json, id, "crashed"))
                    << f.json.dump();
        if (GetParam().systemd) {
            auto calls = korvane::read_file(unit / "calls.log").value_or("");
            EXPECT_NE(calls.find("systemctl restart --no-block korvane-daemon\n"), std::string::npos) << calls;
            EXPECT_EQ(calls.find("timed out"), std::string::npos) << calls;
        }
    }
    // The successor's own stop still ends every game through its stop command.
    void expectSuccessorStopsByStopCommand(const std::map<std::string, std::string>& cids) {
        std::vector<std::future<int>> exits;
        for (const auto& id : ids) exits.push_back(ktest::exitCodeOf(cids.at(id)));
        ASSERT_EQ(::kill(successor, SIGTERM), 0);
        auto ended = waitFor(successor, 300s);
        successor = 0;
        ASSERT_TRUE(ended) << successorOutput();
        EXPECT_EQ(*ended, 0) << successorOutput();
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(exits[i].get(), 0) << ids[i] << "\n" << successorOutput();
    }

    std::vector<std::string> ids;
    ktest::TempDir dir;
    std::string config;
    std::map<std::string, std::string> env;
    // version.json offers 1.0.45 once when set, else the running 1.0.44;
    // the digest is the new executable's either way.
    std::atomic<bool> offerOnce{false};
    fs::path unit;
    ktest::FakeDashboard fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
    pid_t successor = 0;
};

TEST_P(SelfUpdate, GamesRunOnInTheirContainersAndTheBackupUnderWayIsAnswered) {
    auto cids = startAll();
    if (HasFailure()) return;
    // Files whose backup takes a while: random bytes do not shrink.
    {
        std::mt19937 rng(51);
        std::string block(1 << 20, '\0');
        for (auto& ch : block) ch = static_cast<char>(rng());
        std::ofstream f(dir / "volumes" / ids[0] / "serverfiles" / "world.bin", std::ios::binary);
        for (int i = 0; i < 192; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    const int conns = fake.connections();
    ASSERT_TRUE(fake.send_command("backup", "gameserver.backup", {{"server_id", ids[0]}, {"backup_name", "before"}}));
    ASSERT_TRUE(fake.send_command("update", "daemon.update", json::object()));
    auto updated = fake.wait_response("update", 60s);
    ASSERT_TRUE(updated) << daemon->output();
    EXPECT_EQ((*updated)["payload"].value("success", false), true) << updated->dump();

    // The backup is answered by the process that ran it, before it ends.
    auto backup = fake.wait_response("backup", 600s);
    ASSERT_TRUE(backup) << daemon->output();
    const json& bp = (*backup)["payload"];
    ASSERT_EQ(bp.value("success", false), true) << backup->dump() << "\n" << daemon->output();

    // The old process ends on its own (status 0) without the game-stop shutdown.
    auto old = daemon->wait(300s);
    ASSERT_TRUE(old) << daemon->output();
    EXPECT_EQ(*old, 0) << daemon->output();
    const std::string oldOut = daemon->output();
    const std::string mine = oldOut.substr(0, oldOut.find("Neuer Prozess gestartet"));
    EXPECT_EQ(mine.find("🛑 Stoppe alle Gameserver"), std::string::npos) << oldOut;
    EXPECT_NE(mine.find("✅ Update erfolgreich installiert!"), std::string::npos) << oldOut;

    expectReattached(cids, conns);
    if (HasFatalFailure()) return;
    // The successor's sweep of unfinished work left the answered archive.
    std::error_code ec;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "volumes" / "backups" / ids[0] / "before.tar.gz", ec)),
              bp.value("size_bytes", std::int64_t{-1}))
        << ec.message();
    expectSuccessorStopsByStopCommand(cids);
}

// The dashboard goes away while the backup before the update runs and
// comes back only after the old process has ended: the backup's reply,
// kept by the old process, reaches the dashboard once, on the successor's
// first session.
TEST_P(SelfUpdate, AReplyDueWhileTheDashboardIsAwayReachesItThroughTheSuccessor) {
    auto cids = startAll();
    if (HasFailure()) return;
    {
        std::mt19937 rng(52);
        std::string block(1 << 20, '\0');
        for (auto& ch : block) ch = static_cast<char>(rng());
        std::ofstream f(dir / "volumes" / ids[0] / "serverfiles" / "world.bin", std::ios::binary);
        for (int i = 0; i < 192; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    const int conns = fake.connections();
    ASSERT_TRUE(fake.send_command("backup", "gameserver.backup", {{"server_id", ids[0]}, {"backup_name", "away"}}));
    ASSERT_TRUE(fake.send_command("update", "daemon.update", json::object()));
    ASSERT_TRUE(fake.wait_response("update", 60s)) << daemon->output();
    fake.set_accepting(false);
    fake.drop();

    auto old = daemon->wait(600s);
    ASSERT_TRUE(old) << daemon->output();
    EXPECT_EQ(*old, 0) << daemon->output();
    const std::string oldOut = daemon->output();
    const std::string mine = oldOut.substr(0, oldOut.find("Neuer Prozess gestartet"));
    ASSERT_NE(mine.find("📥 Antwort aufbewahrt (ID: backup), keine Verbindung zum Dashboard: erfolgreich"),
              std::string::npos)
        << "the backup ended before the dashboard went away\n"
        << oldOut;
    EXPECT_NE(mine.find("📥 1 aufbewahrte Antworten für den neuen Daemon gespeichert"), std::string::npos) << oldOut;
    EXPECT_FALSE(fake.wait_response("backup", 1ms)) << "sent by the old process";

    fake.set_accepting(true);
    auto backup = fake.wait_response("backup", 300s);
    ASSERT_TRUE(backup) << successorOutput();
    const json& bp = (*backup)["payload"];
    EXPECT_EQ(bp.value("success", false), true) << backup->dump();
    std::size_t answers = 0;
    int on = 0;
    for (const auto& f : fake.frames())
        if (f.json.value("type", "") == "command_response" && f.json.value("id", "") == "backup") {
            ++answers;
            on = f.conn;
        }
    EXPECT_EQ(answers, 1u);
    EXPECT_GT(on, conns) << "on the successor's session";
    std::error_code ec;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "volumes" / "backups" / ids[0] / "away.tar.gz", ec)),
              bp.value("size_bytes", std::int64_t{-1}))
        << ec.message();

    expectReattached(cids, conns);
    if (HasFatalFailure()) return;
    expectSuccessorStopsByStopCommand(cids);
}

// The automatic update at start-up (SIGTERM is not taken yet there) hands
// over the same way: games that ran before the start run on.
TEST_P(SelfUpdate, TheAutomaticUpdateAtStartKeepsTheGames) {
    auto cids = startAll();
    if (HasFailure()) return;
    // The daemon ends without a word (as by kill -9); its next start finds
    // a newer version and installs it.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(60s));
    std::string withUpdate = config;
    withUpdate.replace(withUpdate.find("  token: setup-token\n"), 21, "  token: setup-token\n  auto_update: true\n");
    dir.write("daemon.yaml", withUpdate);
    offerOnce = true;
    const int conns = fake.connections();
    launch();

    auto old = daemon->wait(300s);
    ASSERT_TRUE(old) << daemon->output();
    EXPECT_EQ(*old, 0) << daemon->output();
    EXPECT_NE(daemon->output().find("🔄 Auto-Update aktiviert, führe Update durch..."), std::string::npos)
        << daemon->output();
    EXPECT_FALSE(offerOnce) << "the version was asked for";
    expectReattached(cids, conns);
    if (HasFatalFailure()) return;
    expectSuccessorStopsByStopCommand(cids);
}

// A restart queued behind a stop that runs when the update comes: the old
// process finishes the stop and leaves the restart to its successor, which
// rebuilds the server from its start record (it holds none, and no container
// runs), tells "starting" for the new run and "running" once it is ready.
TEST_P(SelfUpdate, ARestartQueuedBehindARunningStopIsRunByTheSuccessor) {
    const std::string& sid = ids[0];
    // A stop that takes a while: the test game does not end on this command,
    // so the stop waits its time-out and then forces the end.
    json slow = payload(sid);
    slow["game_data"]["runtime"]["stop_command"] = "save-slowly";
    slow["game_data"]["runtime"]["stop_timeout_sec"] = 4;
    auto started = ktest::startServer(fake, "start", slow, 180s);
    ASSERT_TRUE(started && isStatus(*started, sid, "running")) << daemon->output();
    auto before = container(sid);
    ASSERT_TRUE(before && before->Running);

    const int conns = fake.connections();
    ASSERT_TRUE(fake.send_command("stop", "gameserver.stop", {{"server_id", sid}, {"guild_id", "g1"}}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(fake.send_command("restart", "gameserver.restart", payload(sid)));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(fake.send_command("update", "daemon.update", json::object()));
    for (const char* id : {"stop", "restart"}) {
        auto r = fake.wait_response(id, 60s);
        ASSERT_TRUE(r) << id << "\n" << daemon->output();
        EXPECT_EQ((*r)["payload"].value("message", ""), "Task erfolgreich erstellt") << r->dump();
    }
    auto old = daemon->wait(300s);
    ASSERT_TRUE(old) << daemon->output();
    EXPECT_EQ(*old, 0) << daemon->output();

    successor = successorPid();
    ASSERT_GT(successor, 0) << daemon->output();
    std::vector<std::string> told;
    ASSERT_TRUE(fake.wait_for(
        [&](const std::vector<ktest::FakeDashboard::Frame>& frames) {
            told.clear();
            for (const auto& f : frames)
                if (f.conn > conns)
                    if (auto st = ktest::statusOf(f.json, sid); !st.empty()) told.push_back(st);
            return !told.empty() && told.back() == "running";
        },
        180s))
        << successorOutput();
    EXPECT_NE(std::find(told.begin(), told.end(), "starting"), told.end()) << successorOutput();
    auto after = container(sid);
    ASSERT_TRUE(after && after->Running) << successorOutput();
    EXPECT_NE(after->ID, before->ID) << "a new run";
    EXPECT_EQ(successorOutput().find("kann nicht neu gestartet werden"), std::string::npos) << successorOutput();

    // The successor's own stop ends the new run by its stop command.
    auto exit = ktest::exitCodeOf(after->ID);
    ASSERT_EQ(::kill(successor, SIGTERM), 0);
    auto ended = waitFor(successor, 300s);
    successor = 0;
    ASSERT_TRUE(ended) << successorOutput();
    EXPECT_EQ(*ended, 0) << successorOutput();
    EXPECT_EQ(exit.get(), 0) << successorOutput();
}

INSTANTIATE_TEST_SUITE_P(Ways, SelfUpdate, ::testing::Values(Way{"systemd", true}, Way{"without_systemd", false}),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace
