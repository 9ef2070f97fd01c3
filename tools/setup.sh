#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then configures and builds.
# Usage: tools/setup.sh [--tests]  Fast when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PKGS=(cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcurl4-openssl-dev liburing-dev qt6-base-dev
            libgtest-dev libgmock-dev libbenchmark-dev)
TEST_PKGS=(curl openssl clang libclang-rt-14-dev xvfb xauth xdotool imagemagick chromium python3-websockets nghttp2-client
           python3-hyperframe python3-hpack)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  want+=("${TEST_PKGS[@]}")
  # Node may come from elsewhere than Debian; only a machine without npm gets Debian's.
  command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j"$(nproc)"
