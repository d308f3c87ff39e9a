#pragma once
// The test image of the install tests: the project's busybox image with
// /bin/bash handing over to busybox's sh (busybox has no bash applet, so a
// plain symlink would not run; the scripts of these tests are POSIX sh) and a
// stand-in for SteamCMD at the place the recipe runner calls it. The stand-in
// prints its arguments, an app information dump, progress lines and the
// success line, and writes a marker into the install folder; for app 13 it
// reports a missing subscription and writes nothing.
#include <unistd.h>

#include <string>

#include "common/fs.hpp"
#include "gameserver/docker/engine.hpp"
#include "kxinit_image.hpp"
#include "support/support.hpp"

namespace ktest {

inline const char* kSteamStandIn = R"SH(#!/bin/sh
echo "steamcmd-standin: $*"
dir=""; app=""
while [ $# -gt 0 ]; do
  case "$1" in
    +force_install_dir) dir="$2"; shift ;;
    +app_update) app="$2"; shift ;;
  esac
  shift
done
echo '"'"$app"'"'
echo '{'
echo '	"common" "x"'
echo '}'
if [ "$app" = "13" ]; then echo "ERROR! Failed to install app '13' (No subscription)"; exit 0; fi
echo " Update state (0x61) downloading, progress: 45.20 (1 / 2)"
echo " Update state (0x61) downloading, progress: 45.20 (1 / 2)"
echo " Update state (0x61) downloading, progress: 100.00 (2 / 2)"
mkdir -p "$dir" && echo "$app" > "$dir/steam-app.txt"
echo "HOME=$HOME" > "$dir/steam-home.txt"
echo "Success! App '$app' fully installed."
)SH";

inline std::string makeInstallImage(std::string* why) {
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
    const std::string tag = "korvane-test/install:p" + std::to_string(::getpid());
    const std::string tmp = "kx-inst-img-" + std::to_string(::getpid());
    TempDir d;
    d.write("bash", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    d.write("steamcmd.sh", kSteamStandIn);
    auto c = dockerCli({"create", "--name", tmp, "korvane-test/busybox:latest", "/bin/true"});
    auto cp1 = dockerCli({"cp", (d / "bash").string(), tmp + ":/bin/bash"});
    auto cp2 = dockerCli({"cp", (d / "steamcmd.sh").string(), tmp + ":/steamcmd.sh"});
    auto commit = dockerCli({"commit", tmp, tag + "-stage"});
    (void)dockerCli({"rm", "-f", tmp});
    if (!c || !c->success() || !cp1 || !cp1->success() || !cp2 || !cp2->success() || !commit ||
        !commit->success()) {
        *why = "could not make the install test image from korvane-test/busybox:latest";
        return {};
    }
    // Modes and the SteamCMD folder need a run inside the image.
    auto r = dockerCli({"run", "--name", tmp, "--entrypoint", "/bin/sh", tag + "-stage", "-c",
                        "chmod 755 /bin/bash && mkdir -p /opt/kx/steamcmd && mv /steamcmd.sh "
                        "/opt/kx/steamcmd/steamcmd.sh && chmod 755 /opt/kx/steamcmd/steamcmd.sh"});
    auto commit2 = dockerCli({"commit", "--change", "ENTRYPOINT []", "--change", "CMD [\"/bin/sh\"]", tmp, tag});
    (void)dockerCli({"rm", "-f", tmp});
    (void)dockerCli({"rmi", "-f", tag + "-stage"});
    if (!r || !r->success() || !commit2 || !commit2->success()) {
        *why = "could not finish the install test image";
        return {};
    }
    return tag;
}

inline void removeInstallImage(const std::string& tag) {
    if (!tag.empty()) (void)dockerCli({"rmi", "-f", tag});
}

}  // namespace ktest
