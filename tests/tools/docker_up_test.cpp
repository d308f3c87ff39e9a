// scripts/docker-up.sh starts the engine detached from its caller: run with
// stand-ins for docker, dockerd and the host's service manager, the dockerd
// it starts leads a session of its own, reads nothing and writes to its log,
// and outlives the kill of its caller's whole process group that a time-out
// (or a Ctrl-C) of a test run makes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <cstdlib>

#include "common/process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

std::string text(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether pid runs (a zombie, killed and not yet reaped, does not).
bool runs(pid_t pid) {
    const std::string stat = text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(DockerUp, TheEngineItStartsOutlivesItsCallersProcessGroup) {
    ktest::TempDir dir;
    const fs::path bin = dir.path() / "bin", state = dir.path() / "state";
    fs::create_directories(bin);
    fs::create_directories(state);
    // The engine answers once the stand-in dockerd runs; none runs before,
    // and no service manager has a docker unit.
    script(bin / "docker", "[ -e \"$STATE/up\" ]\n");
    script(bin / "pgrep", "exit 1\n");
    script(bin / "systemctl", "exit 1\n");
    script(bin / "dockerd",
           "read -r pid comm st ppid pgrp sid rest < /proc/$$/stat\n"
           "echo \"$$ $pgrp $sid $(readlink /proc/$$/fd/0)\" > \"$STATE/dockerd\"\n"
           "echo 'dockerd stand-in up'\n"
           "touch \"$STATE/up\"\n"
           "exec sleep 120\n");
    // The caller leads its own process group (run_process makes one) and
    // waits on after the script; its time-out then kills that whole group.
    korvane::ProcessOptions o;
    o.timeout = 8s;
    o.env_extra = {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "STATE=" + state.string(),
                   "KORVANE_DOCKERD_LOG=" + (dir.path() / "dockerd.log").string()};
    auto r = korvane::run_process(korvane::Context::background(),
                                  {"/bin/sh", "-c", "echo $$ > \"$STATE/caller\"; bash \"$0\" && sleep 60",
                                   KORVANE_SOURCE_DIR "/scripts/docker-up.sh"},
                                  o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->timed_out) << r->output;
    EXPECT_NE(r->output.find("docker ready"), std::string::npos) << r->output;

    std::istringstream d(text(state / "dockerd"));
    pid_t pid = 0, pgrp = 0, sid = 0;
    std::string in;
    d >> pid >> pgrp >> sid >> in;
    ASSERT_GT(pid, 0) << text(state / "dockerd");
    const pid_t caller = std::stoi(text(state / "caller"));
    EXPECT_EQ(sid, pid);  // a session leader
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(pgrp, caller);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_NE(text(dir.path() / "dockerd.log").find("dockerd stand-in up"), std::string::npos);

    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(runs(pid)) << "dockerd ended with its caller's group";
    ::kill(pid, SIGKILL);
}

}  // namespace
