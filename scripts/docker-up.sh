#!/usr/bin/env bash
# Starts Debian's dockerd when the socket does not answer, waits for it, and
# imports the local test image korvane-test/busybox:latest from busybox-static.
# No image is ever pulled.
set -euo pipefail
SOCK=/var/run/docker.sock
answers() { docker version >/dev/null 2>&1; }
if ! answers; then
  mkdir -p /var/log
  if ! pgrep -x dockerd >/dev/null 2>&1; then
    nohup dockerd --host=unix://$SOCK >>/var/log/korvane-dockerd.log 2>&1 &
  fi
  for _ in $(seq 1 120); do answers && break; sleep 0.5; done
  answers || { echo "dockerd did not come up; see /var/log/korvane-dockerd.log" >&2; tail -20 /var/log/korvane-dockerd.log >&2 || true; exit 1; }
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
