// A dashboard that stops reading, through the daemon binary: the commands it
// goes on sending, large ones included, do not pile up in the daemon.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;

// A command that no handler knows, for no server the daemon has: its reply
// names the server id again, so the replies fill the stalled socket.
std::string unknownCommand(const std::string& id, std::size_t bytes) {
    return R"({"type":"command","id":")" + id + R"(","command":"gameserver.unbekannt","payload":{"server_id":")" +
           std::string(bytes, 'n') + "\"}}";
}

using StalledDashboardE2E = ktest::DaemonTest<>;

TEST_F(StalledDashboardE2E, CommandsOfAPeerThatStopsReadingDoNotPileUpInMemory) {
    ktest::FilesDaemon d("96");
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
    for (int i = 0; i < 80 && hand(unknownCommand("s" + std::to_string(i), 1u << 20), 10s); ++i) ++read;
    if (read == 80)
        for (int i = 0; i < 8 && hand(unknownCommand("b" + std::to_string(i), 60u << 20), 20s); ++i) ++read;
    std::this_thread::sleep_for(1s);  // what was read is decoded and queued by now

    // Each frame read is one more held in memory: eight of 60 MiB are far
    // beyond the bound. The margin is for what the sanitizer keeps of freed
    // memory (its quarantine).
    const long grownMiB = (ktest::proc_status_kb(pid, "VmHWM") - idleKb) / 1024;
    EXPECT_LT(grownMiB, 400) << read << " frames read";
}

}  // namespace
