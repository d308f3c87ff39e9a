// The daemon binary with its descriptor table full: a lost dashboard
// connection cannot be dialled again, which is logged and retried with its
// pause, and once descriptors are free the daemon registers anew. The table
// is filled from outside: the running daemon's open-file limit is lowered
// below every descriptor number (as root, prlimit), so that each new
// descriptor fails with EMFILE whatever asks for it, and raised again later.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

std::size_t count(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

using DescriptorExhaustion = ktest::DaemonTest<>;

TEST_F(DescriptorExhaustion, FullTableFailsTheDialWhichIsRetriedUntilItRegistersAgain) {
    // The daemon is built like this test. The undefined-behaviour sanitizer
    // proves an object's type by probing its memory through a pipe: with no
    // descriptor to be had that probe fails, and the first call on a library
    // object (an error category, a thread's state) is taken for a call on a
    // foreign type, which ends the process whatever the daemon does.
    if (::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss_abort") ||
        ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss"))
        GTEST_SKIP() << "SKIPPED LOUDLY: a build with the sanitizer's type check cannot run out of descriptors "
                        "(its own probe needs a pipe); run this test on a build without KORVANE_SANITIZE";
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    dir.write("daemon.yaml",
              "daemon:\n  name: e2e-fds\n  daemon_id: 11111111-2222-3333-4444-555555555561\n  token: setup-token\n"
              "dashboard:\n  url: " + fake.url() + "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                  "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(daemon.wait_for_output("✅ Verbindung erfolgreich hergestellt", 60s)) << daemon.output();
    ASSERT_EQ(fake.connections(), 1);
    auto alive = [&] { return ::kill(daemon.pid(), 0) == 0 && !daemon.wait(0ms); };

    rlimit before{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
    rlimit full = before;
    full.rlim_cur = 0;  // no descriptor number is below it: every new one fails
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &full, nullptr), 0) << std::strerror(errno);
    struct Restore {
        int pid;
        rlimit limit;
        ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
    } restore{daemon.pid(), before};

    // The dashboard goes away; every dial after it needs new descriptors.
    fake.drop();
    ASSERT_TRUE(daemon.wait_for_output("❌ Verbindung unterbrochen (Versuch 2)", 60s)) << daemon.output();
    const std::string during = daemon.output();
    EXPECT_NE(during.find("websocket dial fehlgeschlagen: verbindungsaufbau: "), std::string::npos) << during;
    EXPECT_NE(during.find(std::strerror(EMFILE)), std::string::npos) << during;
    EXPECT_EQ(during.find("terminate called"), std::string::npos) << during;
    EXPECT_TRUE(alive()) << during;
    EXPECT_EQ(fake.connections(), 1) << "a dial got through with no descriptor to be had";

    // Descriptors free again: the next try registers.
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(fake.wait_connections(2, 120s)) << daemon.output();
    ASSERT_TRUE(ktest::eventually(
        [&] { return count(daemon.output(), "✅ Verbindung erfolgreich hergestellt") >= 2; }, 60s))
        << daemon.output();
    bool registered = false;
    for (const auto& f : fake.frames())
        if (f.conn == 2 && f.json.is_object() && f.json.value("type", "") == "register") registered = true;
    EXPECT_TRUE(registered);
    EXPECT_TRUE(alive());

    daemon.signal(SIGTERM);
    auto status = daemon.wait(60s);
    ASSERT_TRUE(status) << daemon.output();
    EXPECT_EQ(*status, 0) << daemon.output();
}

}  // namespace
