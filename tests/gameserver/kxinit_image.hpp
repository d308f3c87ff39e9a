#pragma once
// The test image of the container-start tests: the project's busybox image
// plus an init script that stands in for the in-container init. It reads the
// job, prints console lines, answers console input and exits on cue.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/process.hpp"
#include "gameserver/docker/engine.hpp"
#include "support/support.hpp"

namespace ktest {

inline const char* kKxInitScript = R"SH(#!/bin/sh
J=/run/kx/job.json
if [ -r "$J" ]; then echo "kx-test: job $(wc -c < "$J") bytes"; else echo "kx-test: no job"; exit 3; fi
echo "kx-test: booting as $(id -u):$(id -g)"
echo "Server is Ready"
while read -r line; do
  echo "kx-test: got $line"
  case "$line" in
    stop) echo "kx-test: bye"; exit 0 ;;
    crash) exit 7 ;;
  esac
done
)SH";

// A package whose job passes the checks; readiness through the done text.
inline const char* kKxTestPackage = R"({"format":"KXPKG_v1","identity":{"slug":"kxtest","version":"1"},
  "start":{"program":"/bin/sh","ready_when":{"log_line":"Server is Ready"},
           "stop":{"sequence":[{"step":"sigkill","terminates":true}]}}})";

inline korvane::Result<korvane::ProcessResult> dockerCli(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    korvane::ProcessOptions o;
    o.timeout = std::chrono::seconds(120);
    return korvane::run_process(korvane::Context::background(), args, o);
}

// Makes the image (one tag per test process). Empty result and *why set when
// the engine or the docker command line is not there.
inline std::string makeKxInitImage(std::string* why) {
    using namespace korvane;
    auto engine = gameserver::docker::Client::FromEnv();
    if (!engine || !(*engine)->Ping(Context::background().with_timeout(std::chrono::seconds(5)))) {
        *why = "no Docker engine reachable (run scripts/docker-up.sh)";
        return {};
    }
    if (!find_executable("docker")) {
        *why = "docker command line not found (needed to make the test image)";
        return {};
    }
    const std::string tag = "korvane-test/kxinit:p" + std::to_string(::getpid());
    const std::string tmp = "kx-img-" + std::to_string(::getpid());
    TempDir d;
    d.write("kx-init", kKxInitScript);
    auto c = dockerCli({"create", "--name", tmp, "korvane-test/busybox:latest", "/bin/true"});
    auto cp = dockerCli({"cp", (d / "kx-init").string(), tmp + ":/kx-init"});
    auto commit = dockerCli({"commit", "--change", R"(ENTRYPOINT ["/bin/sh", "/kx-init"])", tmp, tag});
    (void)dockerCli({"rm", "-f", tmp});
    if (!c || !c->success() || !cp || !cp->success() || !commit || !commit->success()) {
        *why = "could not make the test image from korvane-test/busybox:latest: " +
               (commit ? commit->output : commit.error().text());
        return {};
    }
    return tag;
}

inline void removeKxInitImage(const std::string& tag) {
    if (!tag.empty()) (void)dockerCli({"rmi", "-f", tag});
}

}  // namespace ktest
