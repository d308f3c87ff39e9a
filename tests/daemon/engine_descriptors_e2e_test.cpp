// The daemon binary with many servers and few descriptors: every connection
// to the engine costs one descriptor (its socket; the reactor is shared), a
// running server holds at most 4, and under a low open-file limit a burst of
// starts ends each server in the state Docker shows — never a container
// running while the dashboard was told "starting" — and the shutdown still
// stops every container, since stops may use the descriptors that starts and
// streams leave free.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

struct Descriptors {
    std::size_t all = 0;
    std::size_t sockets = 0;
};

Descriptors descriptorsOf(int pid) {
    Descriptors d;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        ++d.all;
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec).string().starts_with("socket:")) ++d.sockets;
    }
    return d;
}

// What Docker shows of a container: its State.Status, or "" when there is none.
std::string dockerState(const std::string& name) {
    auto r = ktest::dockerCli({"inspect", "-f", "{{.State.Status}}", name});
    if (!r || !r->success()) return "";
    std::string s = r->output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class EngineDescriptors : public ktest::DaemonTest<> {
protected:
    void SetUp() override {
        ktest::DaemonTest<>::SetUp();
        if (IsSkipped()) return;
        image = imageForTest(ktest::makeKxInitImage);
    }

    // A daemon of its own folder and dashboard.
    void startDaemon() {
        daemon.reset();
        dir = std::make_unique<ktest::TempDir>();
        fake = std::make_unique<ktest::FakeDashboard>();
        dir->write("daemon.yaml", ktest::daemonTestConfig("e2e-engine-fds", "11111111-2222-3333-4444-555555555571",
                                                          fake->url(), dir->path()));
        daemon = std::make_unique<ktest::DaemonProcess>(dir->path(), std::vector<std::string>{},
                                                        std::map<std::string, std::string>{
                                                            {"SSL_CERT_FILE", fake->ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon->output();
    }

    // n server ids whose containers go at the end of the test.
    std::vector<std::string> serverIDs(int n, const std::string& tag) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(ktest::pidName("ed" + tag, "n" + std::to_string(i)));
            removeServerContainerAtEnd(ids.back());
        }
        return ids;
    }

    json payload(const std::string& sid) {
        return ktest::testStartPayload(sid, image, {{"done_string", "Server is Ready"}});
    }

    // The last status the dashboard was told of each server.
    std::map<std::string, std::string> told() {
        std::map<std::string, std::string> last;
        for (const auto& f : fake->frames())
            if (f.json.is_object() && f.json.value("type", "") == "event" &&
                f.json.value("action", "") == "status_changed" && f.json.contains("payload"))
                last[f.json["payload"].value("server_id", "")] = f.json["payload"].value("status", "");
        return last;
    }

    // Waits until every server's last told state is an outcome of its start.
    bool allSettled(const std::vector<std::string>& ids, std::chrono::milliseconds wait) {
        return ktest::eventually(
            [&] {
                const auto t = told();
                for (const auto& id : ids) {
                    auto it = t.find(id);
                    if (it == t.end() || (it->second != "running" && it->second != "error")) return false;
                }
                return true;
            },
            wait, 500ms);
    }

    // Waits until the daemon's descriptor count holds still for a while.
    Descriptors settledDescriptors() {
        Descriptors d;
        EXPECT_TRUE(ktest::eventually(
            [&] {
                const auto a = descriptorsOf(daemon->pid());
                std::this_thread::sleep_for(500ms);
                d = descriptorsOf(daemon->pid());
                return a.all == d.all;
            },
            60s));
        return d;
    }

    std::string image;
    std::unique_ptr<ktest::TempDir> dir;
    std::unique_ptr<ktest::FakeDashboard> fake;
    std::unique_ptr<ktest::DaemonProcess> daemon;
};

// Console, exit watch and statistics of a running server are three engine
// connections of one descriptor each: the daemon's table grows by at most 4
// per running server (it grew by 12 while each connection had a reactor of its own).
TEST_F(EngineDescriptors, ARunningServerHoldsAtMostFourDescriptors) {
    if (IsSkipped()) return;
    startDaemon();
    const int n = 10;
    const auto ids = serverIDs(n, "h");
    // The first start also makes what the daemon keeps for good (the reactor,
    // the shared timers); it is not counted.
    const std::string first = serverIDs(1, "first").front();
    auto ran = ktest::startServer(*fake, "start-first", payload(first), 120s);
    ASSERT_TRUE(ran && ktest::statusOf(*ran, first) == "running") << daemon->output();
    const auto before = settledDescriptors();
    for (const auto& id : ids) ASSERT_TRUE(fake->send_command("start-" + id, "gameserver.start", payload(id)));
    ASSERT_TRUE(allSettled(ids, 300s)) << daemon->output();
    const auto t = told();
    for (const auto& id : ids) ASSERT_EQ(t.at(id), "running") << id << "\n" << daemon->output();
    // The statistics readers begin with "running".
    std::this_thread::sleep_for(2s);
    const auto after = settledDescriptors();
    EXPECT_LE(after.all, before.all + 4 * n) << "before " << before.all << " (" << before.sockets
                                              << " sockets), after " << after.all << " (" << after.sockets
                                              << " sockets) for " << n << " servers";
    EXPECT_LE(after.sockets, before.sockets + 4 * n);

    daemon->signal(SIGTERM);
    auto status = daemon->wait(120s);
    ASSERT_TRUE(status) << daemon->output();
    EXPECT_EQ(*status, 0) << daemon->output();
}

// 30 starts at once with the daemon's open-file limit lowered (soft and hard,
// as `prlimit --nofile=L:L` does): whatever a start could not get ends it in
// "error" with no container left; every told state is Docker's; SIGTERM
// stops every container.
TEST_F(EngineDescriptors, StartsUnderALowOpenFileLimitTellDockersStateAndAllStopAtShutdown) {
    if (IsSkipped()) return;
    struct Case {
        rlim_t limit;
        const char* tag;
    };
    for (const Case c : {Case{256, "a"}, Case{128, "b"}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        startDaemon();
        const rlimit low{c.limit, c.limit};
        ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
        const auto ids = serverIDs(30, c.tag);
        for (const auto& id : ids) ASSERT_TRUE(fake->send_command("start-" + id, "gameserver.start", payload(id)));
        ASSERT_TRUE(allSettled(ids, 600s)) << daemon->output();
        // Give a wrong "running" or a container left behind by an "error" time to show.
        std::this_thread::sleep_for(3s);
        int running = 0;
        const auto states = told();
        for (const auto& id : ids) {
            const std::string t = states.at(id), d = dockerState("kx-" + id);
            if (t == "running") {
                ++running;
                EXPECT_EQ(d, "running") << id << " told running\n" << daemon->output();
            } else {
                EXPECT_NE(d, "running") << id << " told " << t << "\n" << daemon->output();
            }
        }
        RecordProperty("running_at_" + std::to_string(c.limit), running);
        // At 256 the reserve and what the daemon holds besides leave room for
        // most of them (how many exactly depends on what it holds already).
        if (c.limit == 256) {
            EXPECT_GE(running, 20) << daemon->output();
        }
        EXPECT_GT(running, 0) << daemon->output();

        daemon->signal(SIGTERM);
        auto status = daemon->wait(180s);
        ASSERT_TRUE(status) << daemon->output();
        const std::string out = daemon->output();
        EXPECT_EQ(*status, 0) << out;
        EXPECT_EQ(out.find("Nicht alle Gameserver gestoppt"), std::string::npos) << out;
        EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
        for (const auto& id : ids) EXPECT_NE(dockerState("kx-" + id), "running") << id << "\n" << out;
        daemon.reset();
    }
}

}  // namespace
