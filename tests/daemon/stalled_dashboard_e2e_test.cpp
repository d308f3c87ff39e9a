// A dashboard that stops reading, through the daemon binary: the commands it
// goes on sending, large ones included, do not pile up in the daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;

// A read of the server's 1 MiB file, padded to bytes: its reply (the file in
// Base64) fills the stalled socket, whatever the size of the frame.
std::string readCommand(const std::string& id, const std::string& sid, std::size_t bytes) {
    return R"({"type":"command","id":")" + id + R"(","command":"gameserver.files.read","payload":{"server_id":")" +
           sid + R"(","path":"big.bin","pad":")" + std::string(bytes, 'n') + "\"}}";
}

using StalledDashboardE2E = ktest::DaemonTest<>;

TEST_F(StalledDashboardE2E, CommandsOfAPeerThatStopsReadingDoNotPileUpInMemory) {
    ktest::FilesDaemon d("96");
    d.dir.write("volumes/" + d.sid + "/serverfiles/big.bin", std::string(1u << 20, 'x'));
    // Under the address sanitizer freed blocks wait in a quarantine of 256 MiB:
    // a small one measures what the daemon keeps.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    d.env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8";
    ASSERT_TRUE(d.start()) << d.daemon->output();
    ASSERT_TRUE(d.call("gameserver.files.list", {{"server_id", d.sid}})["success"] == true);
    const int pid = d.daemon->pid();
    const long idleKb = ktest::proc_status_kb(pid, "VmRSS");
    ASSERT_GT(idleKb, 0);

    d.fake.set_reading(false);
    // What the daemon still reads is handed to the fake's socket one frame at
    // a time: a daemon that reads on takes each within seconds, also under
    // the sanitizer; once it holds back, no more is sent.
    auto hand = [&](const std::string& text, std::chrono::milliseconds wait) {
        if (!d.fake.send_text(text)) return false;
        return ktest::eventually([&] { return d.fake.unsent() == 0; }, wait);
    };
    int read = 0;
    for (int i = 0; i < 80 && hand(readCommand("s" + std::to_string(i), d.sid, 1u << 20), 10s); ++i) ++read;
    if (read == 80)
        for (int i = 0; i < 8 && hand(readCommand("b" + std::to_string(i), d.sid, 60u << 20), 20s); ++i) ++read;
    std::this_thread::sleep_for(1s);  // what was read is decoded and queued by now

    // Each frame read is one more held in memory: eight of 60 MiB are far
    // beyond the bound.
    const long grownMiB = (ktest::proc_status_kb(pid, "VmHWM") - idleKb) / 1024;
    EXPECT_LT(grownMiB, 400) << read << " frames read";
}

}  // namespace
