#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when they are all there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  liblzo2-dev libogg-dev libvorbis-dev libxxhash-dev
  googletest libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libopenmpt-dev libfuse3-dev fuse3
  lzop vorbis-tools valgrind locales zip zstd xz-utils man-db
  python3 python3-venv
)

missing=()
for p in "${packages[@]}"; do
  # Compared whole rather than piped into grep -q, which may leave dpkg-query
  # to die of SIGPIPE and so count an installed package as missing.
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
