#!/usr/bin/env bash
# Installs everything, builds Debug with ASan+UBSan (warnings are errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/docker-up.sh
# The configuration needs the system user korvane. Made here, once, before the
# tests run in parallel: concurrent useradd calls fail on the password file's lock.
if ! id korvane >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO useradd --system --no-create-home --shell /usr/sbin/nologin korvane ||
    { echo "test.sh: could not create the system user korvane (useradd exit $?)" >&2; exit 1; }
fi
# Every thread in src/ is made through startThread; a thread made any other way fails the run before the build.
bash scripts/check-threads.sh
# The image of a real game server for the real-game test, made once and kept
# (scripts/game-image.sh skips the build while the image is current), beside
# the build. Where debootstrap or Debian's mirror is not at hand (exit 2) that
# test says why it skips; any other failure of the image build fails the run.
mkdir -p "${TMPDIR:-/tmp}"
image_log=$(mktemp "${TMPDIR:-/tmp}/korvane-game-image-log.XXXXXX")
bash scripts/game-image.sh >"$image_log" 2>&1 &
image_pid=$!
BUILD=${BUILD_DIR:-build-ci}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON -DKORVANE_BENCH=ON
cmake --build "$BUILD" -j"$(nproc)"
rc=0
wait "$image_pid" || rc=$?
cat "$image_log"
rm -f "$image_log"
if [ "$rc" -ne 0 ] && [ "$rc" -ne 2 ]; then
  echo "test.sh: the real-game image could not be made (scripts/game-image.sh exit $rc)" >&2
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export KORVANE_BUILD_DIR="$PWD/$BUILD"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 600
