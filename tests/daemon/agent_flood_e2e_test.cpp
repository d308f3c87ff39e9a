// An init that floods its agent socket with long "progress" lines, through
// the daemon binary: the dashboard gets a bounded number of cut readiness
// events and the count of the dropped ones, the log stays small, and the
// ready that follows still arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "agent_init.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kFlood = 400;

// The init: 400 progress lines of 64 KiB at once, then, in a fresh second,
// one ready.
const char* kFloodingInit = R"C(
static char line[70000];
int main(void) {
    int c = agentClient("kx-flood");
    size_t n = (size_t)sprintf(line, "{\"type\":\"progress\",\"error\":\"");
    memset(line + n, 'p', 65536);
    n += 65536;
    n += (size_t)sprintf(line + n, "\"}\n");
    for (int i = 0; i < 400; ++i) all(c, line, n);
    sleep(3);
    const char* ready = "{\"type\":\"ready\",\"payload\":{\"stage\":\"flood\"}}\n";
    all(c, ready, strlen(ready));
    printf("kx-flood: sent\n");
    fflush(stdout);
    for (;;) pause();
}
)C";

using AgentFloodE2E = ktest::AgentInitE2E;

TEST_F(AgentFloodE2E, FloodOfProgressLinesIsBoundedCountedAndCut) {
    startOnInit("kxflood", kFloodingInit, "86", "e2e-flood", "11111111-2222-3333-4444-555555555559");
    if (IsSkipped() || HasFatalFailure()) return;
    auto& daemon = *this->daemon;
    auto readiness = [&](const json& f) { return this->readiness(f); };
    ASSERT_TRUE(fake.wait_frame([&](const json& f) { return readiness(f) && f["payload"].value("stage", "") == "flood"; },
                                120s))
        << daemon.output().substr(0, 20000);

    const std::string notice = "[KorvDaemon] ";
    const std::string cut = std::string(4096, 'p') + " … [gekürzt]";
    int passed = 0, dropped = 0, uncut = 0;
    // When the daemon sent the first and the last progress line it let
    // through (the events' own Unix milliseconds).
    long long first = 0, last = 0;
    for (const auto& f : fake.frames_of_type("event")) {
        if (!readiness(f) || f["payload"].contains("stage")) continue;
        const std::string hinweis = f["payload"].value("hinweis", "");
        if (hinweis.starts_with(notice)) {
            dropped += std::stoi(hinweis.substr(notice.size()));
            EXPECT_NE(hinweis.find(" Agent-Meldungen verworfen — zu viele pro Sekunde"), std::string::npos) << hinweis;
            continue;
        }
        const long long at = f.value("timestamp", 0LL);
        first = passed++ == 0 ? at : std::min(first, at);
        last = std::max(last, at);
        if (hinweis != cut) ++uncut;
    }
    EXPECT_EQ(uncut, 0) << "texts not cut at 4 KiB";
    EXPECT_EQ(passed + dropped, kFlood);
    ASSERT_GT(passed, 0);
    // A window of one second opens with the first line after the last one
    // ended, so the lines let through span more than a second per window
    // after the first. One window more for the moment between a line's
    // counting and its event's time stamp.
    ASSERT_GE(last, first);
    const long long windows = (last - first) / 1000 + 2;
    RecordProperty("flood_windows", static_cast<int>(windows));
    EXPECT_LE(passed, 20 * windows) << "20 a second over the " << (last - first) << " ms the flood was let through in";
    if (dropped > 0) {
        EXPECT_NE(daemon.output().find("Meldungen verworfen (mehr als 20 je 1s)"), std::string::npos);
    }

    const std::string out = daemon.output();
    // 400 lines of 64 KiB would be 25 MiB of log: each text is logged cut.
    EXPECT_EQ(out.find(std::string(4097, 'p')), std::string::npos) << "a text logged uncut";
    EXPECT_LT(out.size(), (1u << 20) + static_cast<std::size_t>(passed) * (8u << 10)) << "log of " << out.size() << " bytes";
}

}  // namespace
