#pragma once
// The test image of the container-start tests: the project's busybox image
// plus an init script that stands in for the in-container init. It reads the
// job, prints console lines, answers console input and exits on cue.
#include <unistd.h>

#include <string>
#include <utility>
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

// Whether test images can be made here: the engine answers and the docker
// command line is there. Otherwise false with *why set.
inline bool canMakeImages(std::string* why) {
    using namespace korvane;
    auto engine = gameserver::docker::Client::FromEnv();
    if (!engine || !(*engine)->Ping(Context::background().with_timeout(std::chrono::seconds(5)))) {
        *why = "no Docker engine reachable (run scripts/docker-up.sh)";
        return false;
    }
    if (!find_executable("docker")) {
        *why = "docker command line not found (needed to make the test image)";
        return false;
    }
    return true;
}

// Commits korvane-test/busybox:latest with files copied in (host path, path
// in the image) as tag, with the given "--change" instructions.
inline bool imageFromBusybox(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& files,
                             const std::vector<std::string>& changes, std::string* why) {
    const std::string tmp = "kx-img-" + std::to_string(::getpid());
    auto c = dockerCli({"create", "--name", tmp, "korvane-test/busybox:latest", "/bin/true"});
    bool copied = true;
    for (const auto& [from, to] : files) {
        auto cp = dockerCli({"cp", from, tmp + ":" + to});
        copied = copied && cp && cp->success();
    }
    std::vector<std::string> args = {"commit"};
    for (const auto& ch : changes) {
        args.push_back("--change");
        args.push_back(ch);
    }
    args.push_back(tmp);
    args.push_back(tag);
    auto commit = dockerCli(args);
    (void)dockerCli({"rm", "-f", tmp});
    if (!c || !c->success() || !copied || !commit || !commit->success()) {
        *why = "could not make the test image from korvane-test/busybox:latest: " +
               (commit ? commit->output : commit.error().text());
        return false;
    }
    return true;
}

// Makes the image (one tag per test process). Empty result and *why set when
// the engine or the docker command line is not there.
inline std::string makeKxInitImage(std::string* why) {
    if (!canMakeImages(why)) return {};
    const std::string tag = "korvane-test/kxinit:p" + std::to_string(::getpid());
    TempDir d;
    d.write("kx-init", kKxInitScript);
    if (!imageFromBusybox(tag, {{(d / "kx-init").string(), "/kx-init"}}, {R"(ENTRYPOINT ["/bin/sh", "/kx-init"])"},
                          why))
        return {};
    return tag;
}

inline void removeKxInitImage(const std::string& tag) {
    if (!tag.empty()) (void)dockerCli({"rmi", "-f", tag});
}

}  // namespace ktest
