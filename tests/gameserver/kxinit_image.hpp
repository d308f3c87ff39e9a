#pragma once
// The test image of the container-start tests: the project's busybox image
// plus an init script that stands in for the in-container init. It reads the
// job, prints console lines, answers console input and exits on cue.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/docker_fixture.hpp"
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

// Makes image tag: busybox with script as its entry point /kx-init. False
// and *why set when it could not be made.
inline bool scriptImage(const std::string& tag, const std::string& script, std::string* why) {
    TempDir d;
    d.write("kx-init", script);
    return imageFromBusybox(tag, {{(d / "kx-init").string(), "/kx-init"}}, {R"(ENTRYPOINT ["/bin/sh", "/kx-init"])"},
                            why);
}

// Makes the image (one tag per test process). Empty result and *why set when
// the engine or the docker command line is not there.
inline std::string makeKxInitImage(std::string* why) {
    if (!canMakeImages(why)) return {};
    const std::string tag = pidName("korvane-test/kxinit:p");
    if (!scriptImage(tag, kKxInitScript, why)) return {};
    return tag;
}

// The image as the Docker test fixture makes it.
struct KxInitImage {
    static std::string make(std::string* why) { return makeKxInitImage(why); }
};

}  // namespace ktest
