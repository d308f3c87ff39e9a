/*
 * Runs a table of argument lists through ParseFlags and compares the flags that come back or,
 * where none do, the exit code and a message that has to contain the usage text.
 */
#include "daemon/flags.hpp"

#include <gtest/gtest.h>

namespace korvane::daemon {
namespace {

TEST(Flags, Parse) {
    struct Case {
        std::vector<std::string> args;
        bool ok, setup, registry;
        int code;
    } cases[] = {
        {{}, true, false, false, 0},
        {{"-setup"}, true, true, false, 0},
        {{"--setup", "--registry"}, true, true, true, 0},
        {{"-setup=false", "-registry=T"}, true, false, true, 0},
        {{"--", "-bogus"}, true, false, false, 0},
        {{"plain", "-setup"}, true, false, false, 0},  // flags end at the first plain argument
        {{"-h"}, false, false, false, 0},
        {{"-help"}, false, false, false, 0},
        {{"-setup", "-x"}, false, false, false, 2},
        {{"---setup"}, false, false, false, 2},
        {{"-registry=yes"}, false, false, false, 2},
    };
    // The code column counts in failing rows alone: asking for help yields no flags but exit code
    // 0, a bad flag yields 2, even after a valid one as in -setup -x.
    for (const auto& c : cases) {
        auto r = ParseFlags("kd", c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        // Stops the test on a mismatch, before an empty flags is dereferenced.
        ASSERT_EQ(r.flags.has_value(), c.ok) << label;
        if (c.ok) {
            EXPECT_EQ(r.flags->setup, c.setup) << label;
            EXPECT_EQ(r.flags->registry, c.registry) << label;
        } else {
            EXPECT_EQ(r.exit_code, c.code) << label;
            EXPECT_NE(r.message.find(Usage("kd")), std::string::npos) << label;
        }
    }
}

}  // namespace
}  // namespace korvane::daemon
