#!/usr/bin/env bash
# Starts Debian's dockerd when the socket does not answer, waits for it, and
# imports the local test image korvane-test/busybox:latest from busybox-static.
# No image is ever pulled. The engine outlives its caller: under systemd it is
# the docker unit's; otherwise dockerd runs in a session of its own (setsid),
# reading nothing and writing to its log, so a test run that is interrupted
# (Ctrl-C, a time-out that ends its process group) leaves it and every
# container on the host running.
set -euo pipefail
SOCK=/var/run/docker.sock
LOG=${KORVANE_DOCKERD_LOG:-/var/log/korvane-dockerd.log}
answers() { docker version >/dev/null 2>&1; }
if ! answers; then
  if [ -d /run/systemd/system ] && systemctl cat docker.service >/dev/null 2>&1; then
    systemctl start docker.service || { echo "systemctl start docker.service failed" >&2; exit 1; }
  elif ! pgrep -x dockerd >/dev/null 2>&1; then
    mkdir -p "$(dirname "$LOG")"
    setsid -f dockerd --host=unix://$SOCK </dev/null >>"$LOG" 2>&1
  fi
  for _ in $(seq 1 120); do answers && break; sleep 0.5; done
  answers || { echo "dockerd did not come up; see $LOG" >&2; tail -20 "$LOG" >&2 || true; exit 1; }
fi
if ! docker image inspect korvane-test/busybox:latest >/dev/null 2>&1; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,tmp,home/container,proc,sys,dev,run}
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for app in $("$root/bin/busybox" --list); do
    [ "$app" = busybox ] || ln -sf /bin/busybox "$root/bin/$app"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
  echo 'root:x:0:' > "$root/etc/group"
  tar -C "$root" -c . | docker import - korvane-test/busybox:latest >/dev/null
fi
echo "docker ready"
