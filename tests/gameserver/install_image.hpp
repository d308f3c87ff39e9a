#pragma once
// The test image of the install tests: the project's busybox image with
// /bin/bash handing over to busybox's sh (busybox has no bash applet, so a
// plain symlink would not run; the scripts of these tests are POSIX sh) and a
// stand-in for SteamCMD at the place the recipe runner calls it. The stand-in
// prints its arguments, an app information dump, progress lines and the
// success line, and writes a marker into the install folder; for app 13 it
// reports a missing subscription and writes nothing. It shows the command
// file given with +runscript when /mnt/server/.kx-show-runscript exists
// (else only its number of lines) and takes the app id of an app_update in
// it; it shows how many STEAM_ variables it saw and the command lines and
// environments of the container's processes; while /mnt/server/.kx-hold
// exists it waits (having written .kx-held), so a test can look at it from
// the host. With the shared depot cache it notes its start and end there, so
// tests see whether two overlapped.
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
    +runscript) if [ -e /mnt/server/.kx-show-runscript ]; then echo "steamcmd-standin runscript: $(cat "$2")"
      else echo "steamcmd-standin runscript: $(wc -l < "$2") lines"; fi
      a=$(sed -n 's/^app_update "\([^"]*\)".*/\1/p' "$2"); [ -n "$a" ] && app="$a"; shift ;;
  esac
  shift
done
echo '"'"$app"'"'
echo '{'
echo '	"common" "x"'
echo '}'
if [ "$app" = "13" ]; then echo "ERROR! Failed to install app '13' (No subscription)"; exit 0; fi
if [ "$HOME" = /mnt/steamcache ]; then echo "start $app" >> /mnt/steamcache/order; sleep 1; fi
echo " Update state (0x61) downloading, progress: 45.20 (1 / 2)"
echo " Update state (0x61) downloading, progress: 45.20 (1 / 2)"
echo " Update state (0x61) downloading, progress: 100.00 (2 / 2)"
mkdir -p "$dir" && echo "$app" > "$dir/steam-app.txt"
echo "HOME=$HOME" > "$dir/steam-home.txt"
echo "steamcmd-standin env: $(env | grep -c '^STEAM_')"
echo "steamcmd-standin cmdlines: $(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ')"
echo "steamcmd-standin environs: $(cat /proc/[0-9]*/environ 2>/dev/null | tr '\0' ' ')"
# A test that looks at the update from the host holds it here until it has looked.
if [ -e /mnt/server/.kx-hold ]; then
  : > /mnt/server/.kx-held; n=0
  while [ -e /mnt/server/.kx-hold ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done
fi
[ "$HOME" = /mnt/steamcache ] && echo "end $app" >> /mnt/steamcache/order
echo "Success! App '$app' fully installed."
)SH";

inline std::string makeInstallImage(std::string* why) {
    if (!canMakeImages(why)) return {};
    const std::string tag = pidName("korvane-test/install:p");
    const std::string tmp = pidName("kx-inst-img-");
    TempDir d;
    d.write("bash", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    d.write("steamcmd.sh", kSteamStandIn);
    if (!imageFromBusybox(tag + "-stage",
                          {{(d / "bash").string(), "/bin/bash"}, {(d / "steamcmd.sh").string(), "/steamcmd.sh"}}, {},
                          why))
        return {};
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

// The image as the Docker test fixture makes it.
struct InstallImage {
    static std::string make(std::string* why) { return makeInstallImage(why); }
};

inline void removeInstallImage(const std::string& tag) {
    if (!tag.empty()) (void)dockerCli({"rmi", "-f", tag});
}

}  // namespace ktest
