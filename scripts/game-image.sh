#!/usr/bin/env bash
# Makes the image of a real dedicated game server from Debian 12's packages:
# OpenTTD 13 (its console on standard input, "quit" ends it) with its base
# graphics, in a minimal bookworm made by debootstrap, the game installed by
# apt inside it, and tools/realgame/kx-init.sh as the entry point. The tree is
# imported with `docker import`; nothing is pulled from a container registry.
#
# Kept once made: the build is skipped while the image carries the checksum of
# this script and of the init. Exit 0: the image is there; exit 2: debootstrap,
# root or Debian's mirror is not at hand here (the reason on standard error);
# any other exit: the build failed.
#
# GAME_IMAGE overrides the tag; DEBIAN_MIRROR the mirror (default: the one
# /etc/apt uses for bookworm, else deb.debian.org).
set -euo pipefail
cd "$(dirname "$0")/.."
IMAGE=${GAME_IMAGE:-korvane-test/openttd:13}
SUM=$(cat tools/realgame/kx-init.sh scripts/game-image.sh | sha256sum | cut -c1-16)
made() { [ "$(docker image inspect -f '{{index .Config.Labels "korvane.game.init"}}' "$IMAGE" 2>/dev/null)" = "$SUM" ]; }
made && exit 0
unavailable() { echo "game-image.sh: $*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || unavailable "debootstrap needs root"
command -v debootstrap >/dev/null || unavailable "debootstrap is not installed (bash scripts/deps.sh installs it)"
command -v docker >/dev/null || unavailable "the docker command line is not installed"

# The mirror the host's apt uses for bookworm (deb822 or one-line form).
mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             { uri = ""; ok = 0
               for (i = 1; i <= NF; i++) {
                 n = split($i, w, /[ \t]+/)
                 if (w[1] == "URIs:") uri = w[2]
                 if (w[1] == "Suites:") for (j = 2; j <= n; j++) if (w[j] == "bookworm") ok = 1
               }
               if (ok && uri != "") { print uri; exit } }' "$f"
    done
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        awk '$1 == "deb" { sub(/\[[^]]*\][ \t]*/, ""); if ($3 == "bookworm") print $2 }'
}
found=$(mirror)
MIRROR=${DEBIAN_MIRROR:-${found%%$'\n'*}}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
if command -v wget >/dev/null; then
    wget -q -O /dev/null --timeout=20 --tries=2 "$MIRROR/dists/bookworm/Release" ||
        unavailable "Debian's mirror $MIRROR does not answer"
fi

# One build at a time; a build that waited finds the image made.
exec 9>"${TMPDIR:-/var/tmp}/korvane-game-image.lock"
flock 9
made && exit 0

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-game-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
started=$(date +%s)
echo "game-image.sh: debootstrap bookworm from $MIRROR ..."
if ! debootstrap --variant=minbase bookworm "$root" "$MIRROR" >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    grep -q "Failed getting release file\|Couldn't download\|Failure trying to run" "$work/debootstrap.log" &&
        unavailable "debootstrap could not fetch from $MIRROR"
    echo "game-image.sh: debootstrap failed" >&2
    exit 1
fi
echo "game-image.sh: apt-get install openttd openttd-opengfx jq ..."
cp /etc/resolv.conf "$root/etc/resolv.conf"
if ! chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends openttd openttd-opengfx jq' \
    >"$work/apt.log" 2>&1; then
    tail -n 20 "$work/apt.log" >&2
    echo "game-image.sh: apt-get in the new tree failed" >&2
    exit 1
fi
chroot "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/* "$root"/usr/share/doc "$root"/usr/share/man "$root"/usr/share/info \
    "$root"/usr/share/locale "$root"/var/log/* "$root"/etc/resolv.conf
install -m 0755 tools/realgame/kx-init.sh "$root/usr/local/bin/kx-init"

echo "game-image.sh: docker import $IMAGE ..."
tar --numeric-owner -C "$root" -c . |
    docker import \
        --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games' \
        --change 'ENTRYPOINT ["/usr/local/bin/kx-init"]' \
        --change "LABEL korvane.game.init=$SUM" \
        - "$IMAGE" >/dev/null
echo "game-image.sh: $IMAGE made in $(($(date +%s) - started)) s ($(docker image inspect -f '{{.Size}}' "$IMAGE") bytes)"
