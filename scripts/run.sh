#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it from a folder of its
# own (default ./run: the binary, daemon.yaml, korvane.db, daemon.log side by
# side) in the background, and gives the terminal to the local fake dashboard
# it connects to: type short commands (help lists them) and see the replies
# and events. "install 1001" and "start 1001" install and start a demo game
# server (tools/demo) in a container of the local test image. SFTP is on, on
# loopback only: "sftp-user 1001 NAME PASSWORD", then "sftp NAME" logs in
# from this terminal. quit or Ctrl+C ends the fake dashboard, then the daemon
# shuts down in order.
#   RUN_DIR=...  the run folder        FAKE_PORT=...  the fake dashboard's port (8443)
#   BUILD_DIR=... the build folder     SFTP_PORT=...  the daemon's SFTP port (2022)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
bash scripts/docker-up.sh
bash scripts/demo-image.sh

BUILD=${BUILD_DIR:-$ROOT/build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target korvane-daemon fake-dashboard

# The configuration needs the system user the game servers' files belong to.
getent passwd korvane >/dev/null || useradd --system --no-create-home --shell /usr/sbin/nologin korvane

RUN=${RUN_DIR:-$ROOT/run}
PORT=${FAKE_PORT:-8443}
SFTP=127.0.0.1:${SFTP_PORT:-2022}
URL="wss://127.0.0.1:$PORT/ws"
CA="$RUN/fake/fake-dashboard-ca.pem"
mkdir -p "$RUN/fake"
cp "$BUILD/src/daemon/korvane-daemon" "$RUN/korvane-daemon"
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
  enabled: true
  address: $SFTP
YAML
fi
if grep -Eq "address: \"?$SFTP\"?\$" "$RUN/daemon.yaml"; then
  echo "sftp: $SFTP (loopback; host key $RUN/ssh_host_ed25519_key): sftp-user ID NAME PASSWORD, then sftp NAME"
else
  echo "note: $RUN/daemon.yaml has no sftp address $SFTP (an older run folder?): set sftp.enabled and sftp.address there"
fi

# The daemon starts once the fake has written its certificate authority,
# which it trusts through SSL_CERT_FILE. Its output is in daemon.log.
rm -f "$CA"
(
  for _ in $(seq 1 300); do [ -s "$CA" ] && break; sleep 0.1; done
  exec env SSL_CERT_FILE="$CA" "$RUN/korvane-daemon" </dev/null >"$RUN/daemon.out" 2>&1
) &
DAEMON=$!
stop_daemon() {
  if kill -0 "$DAEMON" 2>/dev/null; then
    echo "stopping the daemon (it stops its running game servers; log: $RUN/daemon.log) ..."
    kill -TERM "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
  fi
}
trap stop_daemon EXIT
echo "daemon: $RUN (log: $RUN/daemon.log); every frame as received: $RUN/frames.log"

# Ctrl+C reaches the fake dashboard (the daemon in the background ignores it)
# and ends it; the trap then stops the daemon.
set +e
"$BUILD/tools/fake-dashboard" --port "$PORT" --dir "$RUN/fake" --session-token local-session \
  --demo-package "$ROOT/tools/demo/package.json" --demo-image "${DEMO_IMAGE:-korvane-test/kxdemo:latest}" \
  --frames "$RUN/frames.log"
