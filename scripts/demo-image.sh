#!/usr/bin/env bash
# Makes the demo game image korvane-test/kxdemo:latest from the local test
# image: korvane-test/busybox plus tools/demo/kx-init.sh as its entry point.
# Nothing is pulled. Made again whenever the script changed.
set -euo pipefail
cd "$(dirname "$0")/.."
IMAGE=${DEMO_IMAGE:-korvane-test/kxdemo:latest}
SUM=$(sha256sum tools/demo/kx-init.sh | cut -c1-16)
have=$(docker image inspect -f '{{index .Config.Labels "korvane.demo.init"}}' "$IMAGE" 2>/dev/null || true)
[ "$have" = "$SUM" ] && exit 0
tmp=kxdemo-build-$$
trap 'docker rm -f "$tmp" >/dev/null 2>&1 || true' EXIT
docker create --name "$tmp" korvane-test/busybox:latest /bin/true >/dev/null
docker cp -q tools/demo/kx-init.sh "$tmp:/kx-init"
docker commit --change 'ENTRYPOINT ["/bin/sh", "/kx-init"]' --change "LABEL korvane.demo.init=$SUM" \
  "$tmp" "$IMAGE" >/dev/null
echo "demo image $IMAGE made"
