#!/usr/bin/env bash
# Makes the demo game image korvane-test/kxdemo:latest from the local test
# image: korvane-test/busybox plus tools/demo/kx-init.sh as its entry point,
# and a /bin/bash that hands over to busybox's sh, since the install recipe's
# script steps run under /bin/bash (busybox has no bash applet, so a plain
# link would not run). Nothing is pulled. Made again whenever this script or
# kx-init.sh changed.
set -euo pipefail
cd "$(dirname "$0")/.."
IMAGE=${DEMO_IMAGE:-korvane-test/kxdemo:latest}
SUM=$(cat tools/demo/kx-init.sh scripts/demo-image.sh | sha256sum | cut -c1-16)
have=$(docker image inspect -f '{{index .Config.Labels "korvane.demo.init"}}' "$IMAGE" 2>/dev/null || true)
[ "$have" = "$SUM" ] && exit 0
tmp=kxdemo-build-$$
stage=$(mktemp -d)
trap 'docker rm -f "$tmp" >/dev/null 2>&1 || true; rm -rf "$stage"' EXIT
printf '#!/bin/sh\nexec /bin/sh "$@"\n' >"$stage/bash"
chmod 755 "$stage/bash"
docker create --name "$tmp" korvane-test/busybox:latest /bin/true >/dev/null
docker cp -q tools/demo/kx-init.sh "$tmp:/kx-init"
docker cp -q "$stage/bash" "$tmp:/bin/bash"
docker commit --change 'ENTRYPOINT ["/bin/sh", "/kx-init"]' --change "LABEL korvane.demo.init=$SUM" \
  "$tmp" "$IMAGE" >/dev/null
echo "demo image $IMAGE made"
