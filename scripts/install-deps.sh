#!/usr/bin/env bash
# Installs everything the build, the tests and the fuzzers need on Debian 12.
# Idempotent: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  # torvik
  libprotobuf-dev protobuf-compiler flex bison uidmap passt
  # encoder
  libboost1.81-dev nlohmann-json3-dev libkainjow-mustache-dev
  # tests
  chromium ffmpeg bubblewrap python3 curl iproute2 util-linux passwd procps
  # benchmarks
  socat hyperfine jq libseccomp-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
