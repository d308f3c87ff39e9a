// A real dedicated game server from Debian's packages (OpenTTD 13, the image
// of scripts/game-image.sh) run through the daemon binary as a hoster runs it:
// install by the package's recipe, starts told "running" only once the game
// printed its ready line, its console, a patched setting in the game's own
// network answer, stops by its console command, its save loaded at the next
// start, and a backup restored and loaded by the game.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "daemon_e2e.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

const fs::path kSource = fs::path(KORVANE_DAEMON_FIXTURES).parent_path().parent_path().parent_path();
const std::string kImage = "korvane-test/openttd:13";

json jsonFile(const fs::path& p) {
    std::ifstream f(p);
    return json::parse(std::string(std::istreambuf_iterator<char>(f), {}));
}

// Makes the image (a few minutes, once; kept afterwards): empty when it is
// there, else why not. *skip tells a host without debootstrap or Debian's
// mirror (a skip) from a build that failed.
std::string ensureGameImage(bool* skip) {
    korvane::ProcessOptions o;
    o.timeout = std::chrono::minutes(8);
    o.merge_stderr = false;
    o.env_extra = {"GAME_IMAGE=" + kImage};
    auto r = korvane::run_process(korvane::Context::background(), {"bash", (kSource / "scripts/game-image.sh").string()},
                                  o);
    *skip = r && r->exit_code == 2;
    if (r && r->success()) return {};
    return r ? "scripts/game-image.sh exit " + std::to_string(r->exit_code) + ": " + korvane::trim(r->error_output)
             : r.error().text();
}

// A port free on the host for TCP and UDP now (the game's and the published one).
int freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        korvane::UniqueFd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (!t || ::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(t.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            continue;
        korvane::UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (u && ::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
    }
    return 0;
}

// The game's own answer to a game-info request on its TCP port (a packet of
// three bytes: size 3, type 7); empty when nothing came.
std::string gameInfo(int port) {
    korvane::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    const unsigned char ask[] = {3, 0, 7};
    if (::send(s.get(), ask, sizeof ask, MSG_NOSIGNAL) != 3) return {};
    std::string got;
    char buf[4096];
    while (got.size() < 2 || got.size() < (std::size_t(std::uint8_t(got[0])) | std::size_t(std::uint8_t(got[1])) << 8)) {
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

// When the engine logged the first line of container c that holds text
// (docker logs --timestamps); nothing when no line holds it.
std::optional<Clock::time_point> loggedAt(const std::string& c, const std::string& text) {
    auto r = ktest::dockerCli({"logs", "--timestamps", c});
    if (!r || !r->success()) return std::nullopt;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos) continue;
        std::tm tm{};
        long nanos = 0;
        char frac[16] = {};
        if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9[0-9]Z", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, frac) != 7)
            return std::nullopt;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        std::string digits = std::string(frac) + std::string(9 - std::strlen(frac), '0');
        nanos = std::stol(digits);
        return Clock::from_time_t(::timegm(&tm)) + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::nanoseconds(nanos));
    }
    return std::nullopt;
}

using RealGameE2E = ktest::DaemonTest<>;

TEST_F(RealGameE2E, OpenTtdInstallsStartsOnItsReadyLineStopsByQuitAndLoadsItsSaveAndBackup) {
    std::string why;
    if (!ktest::canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
    bool skip = false;
    if (auto failed = ensureGameImage(&skip); !failed.empty()) {
        if (skip) GTEST_SKIP() << "SKIPPED LOUDLY: no real-game image: " << failed;
        FAIL() << failed;
    }
    const json pkg = jsonFile(kSource / "tools/realgame/package.json");
    json gameData = jsonFile(kSource / "tools/realgame/game_data.json");
    gameData["docker_image"] = kImage;
    const std::string ready = gameData["runtime"]["done_string"];
    ASSERT_EQ(pkg["start"]["ready_when"]["log_line"], ready);
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string name = "Korvane real game " + std::to_string(::getpid());

    ktest::FilesDaemon d("61");
    const std::string& sid = d.sid;
    const std::string container = removeServerContainerAtEnd(sid);
    // When the dashboard heard each status of the server.
    std::mutex heardMu;
    std::vector<std::pair<std::string, Clock::time_point>> heard;
    d.fake.on_frame([&](const json& f, int) {
        if (auto st = ktest::statusOf(f, sid); !st.empty()) {
            std::lock_guard lk(heardMu);
            heard.emplace_back(st, Clock::now());
        }
    });
    ASSERT_TRUE(d.start()) << d.daemon->output();

    auto install = d.call("gameserver.install", {{"server_id", sid}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                                 {"addon_slug", "openttd"}, {"package", pkg}});
    ASSERT_EQ(install["success"], true) << install << d.daemon->output();
    auto installed = d.fake.wait_frame(
        [&](const json& f) {
            return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                   (f.value("action", "") == "completed" || f.value("action", "") == "failed");
        },
        120s);
    ASSERT_TRUE(installed) << d.daemon->output();
    ASSERT_EQ((*installed)["action"], "completed") << installed->dump() << d.daemon->output();
    ASSERT_TRUE(fs::exists(d.root / "game/scripts/game_start.scr"));

    // A new map begins in the year the configuration names; a loaded save
    // keeps the start date it was made with.
    gameData["config"]["files"]["game/openttd.cfg"]["find"]["game_creation.starting_year"] = "{{START_YEAR}}";
    auto startPayload = [&](int year) {
        return json{{"server_id", sid},
                    {"guild_id", "g1"},
                    {"package", pkg},
                    {"ports", {{"game", {{"internal", port}, {"external", port}}}}},
                    {"env_variables", {{"SERVER_NAME", name}, {"START_YEAR", std::to_string(year)}}},
                    {"game_data", gameData}};
    };
    int starts = 0;
    // Waits count from the frames before the request: earlier runs told the same.
    auto console = [&](const std::string& text, const std::string& answer) -> std::string {
        const std::size_t from = d.fake.frames().size();
        const std::string id = d.send("console:send", {{"server_id", sid}, {"command", text}});
        auto line = d.fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "console" &&
                       f.value("action", "") == "output" && f["payload"].value("server_id", "") == sid &&
                       f["payload"].value("line", "").find(answer) != std::string::npos;
            },
            20s, from);
        EXPECT_EQ(d.wait(id)["success"], true) << text;
        return line ? std::string((*line)["payload"]["line"]) : std::string();
    };
    // One start: "starting", then "running" only after the ready line; a
    // console viewer attached for this run; the patched name in the game's
    // own answer to a game-info request on the published port. Returns the
    // game's start date from that answer (0 when none came).
    auto start = [&](int year) -> std::uint32_t {
        ++starts;
        {
            std::lock_guard lk(heardMu);
            heard.clear();
        }
        const std::size_t from = d.fake.frames().size();
        const std::string id = d.send("gameserver.start", startPayload(year));
        auto running = d.fake.wait_frame(
            [&](const json& f) {
                const auto st = ktest::statusOf(f, sid);
                return st == "running" || st == "error" || st == "crashed";
            },
            120s, from);
        EXPECT_EQ(d.wait(id)["success"], true) << d.daemon->output();
        if (!running || ktest::statusOf(*running, sid) != "running") {
            ADD_FAILURE() << "start " << starts << ": " << (running ? running->dump() : "no status") << "\n"
                          << d.daemon->output();
            return 0;
        }
        const auto readyAt = loggedAt(container, ready);
        EXPECT_TRUE(readyAt) << "start " << starts << ": told running, the game's log holds no ready line";
        {
            // The stop before may tell "stopped" once more after this start was
            // sent; this run's statuses begin with its "starting".
            std::lock_guard lk(heardMu);
            while (!heard.empty() && heard.front().first == "stopped") heard.erase(heard.begin());
            EXPECT_GE(heard.size(), 2u);
            if (heard.size() >= 2) {
                EXPECT_EQ(heard.front().first, "starting") << "start " << starts;
                EXPECT_EQ(heard.back().first, "running") << "start " << starts;
                if (readyAt) {
                    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(*readyAt -
                                                                                            heard.back().second);
                    EXPECT_LE(early.count(), 0) << "start " << starts << ": told running " << early.count()
                                                << " ms before the game's ready line";
                }
            }
        }
        const std::string attach =
            d.send("console:attach", {{"server_id", sid}, {"client_id", "c" + std::to_string(starts)}});
        auto attached = d.fake.wait_response(attach, 20s);
        EXPECT_TRUE(attached && attached->value("success", false)) << (attached ? attached->dump() : "no reply");
        EXPECT_NE(console("say \"hello from the dashboard\"", "[All] ").find(": hello from the dashboard"),
                  std::string::npos);
        // Header (3), version, its kind, script version (4), script name "",
        // no add-ons, then the game's date and its start date (4 each).
        const std::string info = gameInfo(port);
        if (info.size() < 19 || info[2] != 6) {
            ADD_FAILURE() << "start " << starts << ": no game-info answer on port " << port;
            return 0;
        }
        EXPECT_NE(info.find(name), std::string::npos) << "the patched server name is not in the game's answer";
        std::uint32_t date = 0;
        for (int i = 3; i >= 0; --i) date = date << 8 | std::uint8_t(info[15 + i]);
        return date;
    };
    // One stop by the game's console command: Docker's exit code 0 and the
    // game's save on disk.
    const fs::path save = d.root / "game/save/autosave/exit.sav";
    auto stop = [&] {
        auto cid = ktest::dockerCli({"inspect", "-f", "{{.Id}}", container});
        ASSERT_TRUE(cid && cid->success());
        auto exitCode = ktest::exitCodeOf(korvane::trim(cid->output));
        const std::size_t from = d.daemon->output().size();
        const std::size_t frames = d.fake.frames().size();
        auto queued = d.call("gameserver.stop", {{"server_id", sid}});
        ASSERT_EQ(queued["success"], true) << queued;
        ASSERT_TRUE(
            d.fake.wait_frame([&](const json& f) { return ktest::statusOf(f, sid) == "stopped"; }, 90s, frames))
            << d.daemon->output().substr(from);
        EXPECT_EQ(exitCode.get(), 0) << d.daemon->output().substr(from);
        const std::string log = d.daemon->output().substr(from);
        EXPECT_NE(log.find("💬 [Server " + sid + "] Console-Stop-Command: \"quit\""), std::string::npos) << log;
        EXPECT_EQ(log.find("Timeout nach Console-Stop"), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(save)) << "no save after stop " << starts;
    };

    // A new map of 1950 (days since year 0: 712,223 for its first of January).
    const std::uint32_t date = start(1950);
    ASSERT_GE(date, 712223u) << d.daemon->output();
    ASSERT_LT(date, 712223u + 366) << d.daemon->output();
    EXPECT_NE(korvane::read_file(d.root / "game/openttd.cfg").value_or("").find("server_port=" + std::to_string(port)),
              std::string::npos);
    stop();

    // The save is loaded at the next start: still the map of 1950, where a new
    // one would begin in 2050. A backup of the running game holds that save.
    EXPECT_EQ(start(2050), date);
    auto backup = d.call("gameserver.backup", {{"server_id", sid}, {"backup_name", "live"}}, 60s);
    EXPECT_EQ(backup["success"], true) << backup;
    stop();

    // Without the save the game would make a new map; the restored one is loaded.
    auto removed = d.call("gameserver.files.delete", {{"server_id", sid}, {"path", "game/save/autosave/exit.sav"}});
    ASSERT_EQ(removed["success"], true) << removed;
    ASSERT_FALSE(fs::exists(save));
    auto restored = d.call("gameserver.restore", {{"server_id", sid}, {"backup_name", "live"}}, 60s);
    ASSERT_EQ(restored["success"], true) << restored;
    EXPECT_EQ(start(2050), date);
    stop();

    d.daemon->signal(SIGTERM);
    auto st = d.daemon->wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << d.daemon->output();
}

}  // namespace
