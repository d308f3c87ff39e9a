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
BUILD=${BUILD_DIR:-build-ci}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON -DKORVANE_BENCH=ON
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export KORVANE_BUILD_DIR="$PWD/$BUILD"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 600
