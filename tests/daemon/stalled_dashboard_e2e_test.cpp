// A dashboard that stops reading, through the daemon binary: the commands it
// goes on sending, large ones included, do not pile up in the daemon.
#include <gtest/gtest.h>

#include <string>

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
    // a time; once the daemon holds back, no more is sent.
    auto hand = [&](const std::string& text) {
        if (!d.fake.send_text(text)) return false;
        return ktest::eventually([&] { return d.fake.unsent() == 0; }, 3s);
    };
    int read = 0;
    for (int i = 0; i < 80 && hand(unknownCommand("s" + std::to_string(i), 1u << 20)); ++i) ++read;
    if (read == 80)
        for (int i = 0; i < 12 && hand(unknownCommand("b" + std::to_string(i), 60u << 20)); ++i) ++read;
    std::this_thread::sleep_for(1s);  // what was read is decoded and queued by now

    // Frames of 60 MiB, each read one taken into memory: a dozen of them is
    // far beyond the bound. The margin is for what the sanitizer keeps.
    const long grownMiB = (ktest::proc_status_kb(pid, "VmHWM") - idleKb) / 1024;
    EXPECT_LT(grownMiB, 400) << read << " frames read";
    std::fprintf(stderr, "CALIB idle %ld KiB grown %ld MiB read %d\n", idleKb, grownMiB, read);
    EXPECT_LT(read, 80 + 12) << "every frame was read while nothing was written";
}

}  // namespace
