// Bursts and huge folders against the daemon binary: work that commands start
// beside the message loop is bounded per kind, so a burst of commands grows
// neither the daemon's threads nor its requests to the dashboard, and a
// listing of a huge folder holds neither the loop nor other servers' listings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using steady = std::chrono::steady_clock;

std::size_t threadsOf(int pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// The most threads the process had, sampled while it lives.
class ThreadPeak {
public:
    explicit ThreadPeak(int pid)
        : sampler_([this, pid](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::size_t n = threadsOf(pid);
                  std::size_t seen = peak_.load();
                  while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    std::size_t peak() const { return peak_.load(); }

private:
    std::atomic<std::size_t> peak_{0};
    std::jthread sampler_;
};

using BurstE2E = ktest::DaemonTest<>;

TEST_F(BurstE2E, DaemonUpdateBurstStartsOneUpdateAndAnswersEveryCommand) {
    ktest::FilesDaemon d("91");
    std::atomic<int> updateRequests{0};
    d.fake.on_http([&](const ktest::FakeDashboard::HttpRequest& r) {
        if (r.target.starts_with("/downloads/daemon/")) ++updateRequests;
        return ktest::FakeDashboard::HttpReply{.status = 404, .body = "not here"};  // each update fails, the daemon lives
    });
    ASSERT_TRUE(d.start()) << d.daemon->output();
    updateRequests = 0;  // the burst's alone
    const std::size_t idle = threadsOf(d.daemon->pid());

    constexpr int kBurst = 500;
    ThreadPeak threads(d.daemon->pid());
    const auto began = steady::now();
    std::vector<std::string> ids;
    for (int i = 0; i < kBurst; ++i) ids.push_back(d.send("daemon.update", json::object()));

    for (const auto& id : ids) {
        auto r = d.wait(id, 30s);
        ASSERT_EQ(r["success"], true) << id << " " << r;
        ASSERT_EQ(r["error"], "Update wird durchgeführt - Daemon startet neu") << id;
    }
    // The window in which the unbounded form sent one request per command.
    std::this_thread::sleep_until(began + 12s);
    const int requests = updateRequests.load();
    // One update at a time, each waiting 2 s before its request.
    const auto most = static_cast<int>((steady::now() - began) / 2s) + 1;
    RecordProperty("update_requests", requests);
    RecordProperty("peak_threads", static_cast<int>(threads.peak()));
    EXPECT_GE(requests, 1) << "the burst started no update at all\n" << d.daemon->output();
    EXPECT_LE(requests, most);
    EXPECT_LT(threads.peak(), 200u) << "idle: " << idle;

    // Once the burst's update has failed, the next command starts one again.
    ASSERT_TRUE(ktest::eventually([&] { return d.daemon->output().find("❌ Update fehlgeschlagen") != std::string::npos; },
                                  60s));
    const std::size_t before = d.daemon->output().size();
    const int requestsBefore = updateRequests.load();
    EXPECT_EQ(d.call("daemon.update", json::object())["success"], true);
    EXPECT_TRUE(ktest::eventually([&] { return updateRequests.load() > requestsBefore; }, 60s))
        << d.daemon->output().substr(before);
}

// A flat folder of n empty files.
void makeFlatFolder(const fs::path& dir, int n) {
    fs::create_directories(dir);
    korvane::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top) << dir;
    for (int i = 0; i < n; ++i) {
        int fd = ::openat(top.get(), ("save-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0644);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
}

TEST_F(BurstE2E, ListingOfAHugeFolderHoldsNoOtherListing) {
    constexpr int kEntries = 300'000;
    ktest::FilesDaemon d("92");
    makeFlatFolder(d.root / "saves", kEntries);
    ASSERT_TRUE(d.start()) << d.daemon->output();
    const std::string other = ktest::pidName("93");
    d.dir.write("volumes/" + other + "/serverfiles/server.cfg", "x");

    const std::string big = d.send("gameserver.files.list", {{"server_id", d.sid}, {"path", "saves"}});
    // Taken after the huge listing, which takes far longer than a listing of
    // one file.
    const auto sent = steady::now();
    const std::string small = d.send("gameserver.files.list", {{"server_id", other}});
    auto listed = d.wait(small, 120s);
    const auto took = steady::now() - sent;
    EXPECT_EQ(listed["success"], true) << listed;
    ASSERT_TRUE(listed["data"]["files"].is_array()) << listed;
    EXPECT_EQ(listed["data"]["files"].size(), 1u);
    RecordProperty("other_listing_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Answered first, it waited on no part of the huge one.
    std::vector<std::string> order;
    for (const auto& f : d.fake.frames_of_type("command_response"))
        if (const std::string id = f.value("id", ""); id == big || id == small) order.push_back(id);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), small) << "the listing of one file was answered after the huge one";

    // 300,000 entries framed, sent and read under the sanitizers: minutes on a busy machine.
    auto whole = d.wait(big, 300s);
    ASSERT_EQ(whole["success"], true) << whole.dump().substr(0, 500);
    ASSERT_TRUE(whole["data"]["files"].is_array());
    EXPECT_EQ(whole["data"]["files"].size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(whole["data"]["path"], "saves");
}

}  // namespace
