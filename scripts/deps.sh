#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the daemon need. Idempotent.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libssl-dev openssl
  libsqlite3-dev libsqlitecpp-dev
  nlohmann-json3-dev libfyaml-dev libre2-dev libspdlog-dev libfmt-dev zlib1g-dev
  libutf8proc-dev
  libssh-dev libcrypt-dev uuid-dev
  libarchive-dev
  default-jdk-headless libyaml-snake-java python3-yaml python3-ruamel.yaml
  docker.io busybox-static tar passwd util-linux procps time
  debootstrap wget
  xfsprogs e2fsprogs systemd
  openssh-client openssh-server sshpass python3-paramiko python3-asyncssh rclone sshfs lftp mariadb-server mariadb-client
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
