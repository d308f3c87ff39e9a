// An init that floods its agent socket with progress lines between its
// stages and then fails, through the daemon binary: the dashboard gets both
// stages and the failure, in order; the progress it did not get is counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent_init.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kProgress = 4000;

// The init: 1,000 progress lines, the stage "boot", 1,000 more, the stage
// "world", 2,000 more, then "failed", and it ends as a failed init does.
const char* kFailingInit = R"C(
static int c;
static void progress(int n) {
    char line[128];
    for (int i = 0; i < n; ++i) all(c, line, (size_t)sprintf(line, "{\"type\":\"progress\",\"error\":\"lädt %d\"}\n", i));
}
static void say(const char* s) { all(c, s, strlen(s)); }
int main(void) {
    c = agentClient("kx-fail");
    progress(1000);
    say("{\"type\":\"ready\",\"payload\":{\"stage\":\"boot\"}}\n");
    progress(1000);
    say("{\"type\":\"ready\",\"payload\":{\"stage\":\"world\"}}\n");
    progress(2000);
    say("{\"type\":\"failed\",\"error\":\"Welt nicht ladbar\"}\n");
    close(c);
    printf("kx-fail: failed\n");
    fflush(stdout);
    return 1;
}
)C";

using AgentFailureE2E = ktest::AgentInitE2E;

TEST_F(AgentFailureE2E, FailureAfterAFloodOfProgressIsReported) {
    startOnInit("kxfail", kFailingInit, "87", "e2e-agentfail", "11111111-2222-3333-4444-55555555555a");
    if (IsSkipped() || HasFatalFailure()) return;
    auto& daemon = *this->daemon;
    auto readiness = [&](const json& f) { return this->readiness(f); };
    const std::string failure = "Welt nicht ladbar";
    ASSERT_TRUE(
        fake.wait_frame([&](const json& f) { return readiness(f) && f["payload"].value("hinweis", "") == failure; },
                        120s))
        << daemon.output().substr(0, 20000);

    const std::string notice = "[KorvDaemon] ";
    std::vector<std::string> states;
    int passed = 0, dropped = 0;
    for (const auto& f : fake.frames_of_type("event")) {
        if (!readiness(f)) continue;
        const json& p = f["payload"];
        const std::string hinweis = p.value("hinweis", "");
        if (p.contains("stage")) {
            states.push_back(p["stage"].get<std::string>());
        } else if (hinweis == failure) {
            states.push_back("failed");
            break;  // the end of this run (a later restart would start a new one)
        } else if (hinweis.starts_with(notice)) {
            dropped += std::stoi(hinweis.substr(notice.size()));
        } else {
            ++passed;
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"boot", "world", "failed"}));
    EXPECT_EQ(passed + dropped, kProgress) << "every progress line is sent or counted";
    EXPECT_GT(dropped, 0);
    EXPECT_NE(daemon.output().find("❌ [Server " + sid + "] Agent meldet Fehlschlag: " + failure), std::string::npos);
}

}  // namespace
