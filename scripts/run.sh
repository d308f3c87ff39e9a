#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it from a folder of its
# own (default ./run: the binary, daemon.yaml, korvane.db, daemon.log side by
# side) against the local fake dashboard, which is started beside it.
# Ctrl+C stops the daemon (orderly shutdown) and then the fake dashboard.
#   RUN_DIR=...  the run folder        FAKE_PORT=...  the fake dashboard's port (8443)
#   BUILD_DIR=... the build folder
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
bash scripts/docker-up.sh

BUILD=${BUILD_DIR:-$ROOT/build-run}
# g++ 12 reports false positives of these three warnings in optimised builds.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow"
cmake --build "$BUILD" --target korvane-daemon fake-dashboard

# The configuration needs the system user the game servers' files belong to.
getent passwd korvane >/dev/null || useradd --system --no-create-home --shell /usr/sbin/nologin korvane

RUN=${RUN_DIR:-$ROOT/run}
PORT=${FAKE_PORT:-8443}
mkdir -p "$RUN/fake"
cp "$BUILD/src/daemon/korvane-daemon" "$RUN/korvane-daemon"

"$BUILD/tools/fake-dashboard" --port "$PORT" --dir "$RUN/fake" --session-token local-session \
  </dev/null >"$RUN/fake-dashboard.log" 2>&1 &
FAKE=$!
trap 'kill "$FAKE" 2>/dev/null || true; wait "$FAKE" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^ca:' "$RUN/fake-dashboard.log" 2>/dev/null && break
  kill -0 "$FAKE" 2>/dev/null || { cat "$RUN/fake-dashboard.log"; exit 1; }
  sleep 0.1
done
CA=$(sed -n 's/^ca: *//p' "$RUN/fake-dashboard.log")
URL=$(sed -n 's/^url: *//p' "$RUN/fake-dashboard.log")
echo "fake dashboard: $URL (frames in $RUN/fake-dashboard.log)"

if [ ! -f "$RUN/daemon.yaml" ]; then
  cat >"$RUN/daemon.yaml" <<YAML
daemon:
  name: local-daemon
  daemon_id: 00000000-0000-4000-8000-000000000001
  token: local-setup-token
dashboard:
  url: $URL
filesystem:
  base_directory: $RUN/volumes
sftp:
  enabled: false
YAML
fi

# The daemon trusts the fake's certificate authority through SSL_CERT_FILE.
# It is not exec'd so that the trap above stops the fake dashboard afterwards.
set +e
SSL_CERT_FILE="$CA" "$RUN/korvane-daemon" &
DAEMON=$!
trap 'kill -TERM "$DAEMON" 2>/dev/null' INT TERM
wait "$DAEMON"; status=$?
# wait returns early when a trapped signal arrives; wait for the daemon's own end.
while kill -0 "$DAEMON" 2>/dev/null; do wait "$DAEMON"; status=$?; done
exit "$status"
