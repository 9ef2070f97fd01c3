#!/usr/bin/env bash
# The library as another project uses it: installed into a temporary prefix, found by find_package and by
# pkg-config, added as a subdirectory, and packaged as a .deb that apt-style installation puts under /usr. Each
# way builds the README's minimal server (tests/consumer/main.cpp, which must be the README's first C++ block),
# runs it, and checks an HTTP GET and a WebSocket echo (Python websockets).
# Usage: consumer.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail

build=$(cd "${1:?usage: consumer.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
work=$(mktemp -d /tmp/corvane-consumer.XXXXXX)
pid=""
installed_deb=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  [[ -n "$installed_deb" ]] && dpkg -r libcorvane-dev >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The README's first C++ block is the consumer's source, to the letter.
awk '/^```cpp$/ {on = 1; next} on && /^```$/ {exit} on {print}' "$root/README.md" >"$work/readme.cpp"
check "the README's first C++ block is tests/consumer/main.cpp" cmp -s "$work/readme.cpp" "$root/tests/consumer/main.cpp"
check "the README's minimal server is under 30 lines" test "$(wc -l <"$root/tests/consumer/main.cpp")" -lt 30

# exercise NAME BINARY: runs the server on a free port; a GET and a WebSocket echo must work, and SIGTERM end it.
exercise() {
  local name=$1 exe=$2 port
  "$exe" 0 >"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q "listening on" "$work/server.log" && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.log")
  check "[$name] the server starts and says its port" test -n "$port"
  check "[$name] it answers a GET" test "$(curl -s -m 5 "http://127.0.0.1:$port/from-$name")" = "Hello from /from-$name"
  check "[$name] it echoes a WebSocket message" /usr/bin/python3 - "$port" <<'PY'
import asyncio, sys, websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/") as ws:
        await ws.send("héllo")
        assert await asyncio.wait_for(ws.recv(), 5) == "héllo"
asyncio.run(main())
PY
  kill -TERM "$pid"
  local i
  for i in $(seq 50); do running "$pid" || break; sleep 0.1; done
  check "[$name] SIGTERM ends it" bash -c "! kill -0 $pid 2>/dev/null || ! grep -q . /proc/$pid/status 2>/dev/null"
  wait "$pid" 2>/dev/null
  pid=""
}

# 1. cmake --install into a prefix, then find_package(Corvane 4.4) against it.
prefix=$work/prefix
check "cmake --install puts the library in a prefix" cmake --install "$build" --prefix "$prefix" >/dev/null
check "the headers sit under include/corvane" test -f "$prefix/include/corvane/corvane/corvane.h" -a \
  -f "$prefix/include/corvane/server/ws_server.h"
check "the package config and its version file are there" test -f "$prefix/lib/cmake/Corvane/CorvaneConfig.cmake" -a \
  -f "$prefix/lib/cmake/Corvane/CorvaneConfigVersion.cmake"
if cmake -S "$root/tests/consumer" -B "$work/find" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/find.log" 2>&1 &&
  cmake --build "$work/find" >>"$work/find.log" 2>&1; then
  check "find_package(Corvane 4.4) builds the minimal server" true
  exercise find_package "$work/find/minimal_server"
else
  check "find_package(Corvane 4.4) builds the minimal server" false
  tail -20 "$work/find.log"
fi
mkdir -p "$work/v5"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p CXX)\nfind_package(Corvane 5 REQUIRED)\n' >"$work/v5/CMakeLists.txt"
check "find_package(Corvane 5) is refused" bash -c "! cmake -S '$work/v5' -B '$work/v5/b' -DCMAKE_PREFIX_PATH='$prefix' >/dev/null 2>&1"

# 2. pkg-config.
if g++ -O1 "$root/tests/consumer/main.cpp" -o "$work/pc_server" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs corvane) >"$work/pc.log" 2>&1; then
  check "pkg-config --cflags --libs corvane builds the minimal server" true
  exercise pkg-config "$work/pc_server"
else
  check "pkg-config --cflags --libs corvane builds the minimal server" false
  tail -20 "$work/pc.log"
fi

# 3. add_subdirectory of the source tree (the library alone is built; none of the project's own programs).
if cmake -S "$root/tests/consumer" -B "$work/sub" -G Ninja -DCORVANE_SOURCE_DIR="$root" \
  -DCMAKE_BUILD_TYPE=Release >"$work/sub.log" 2>&1 && cmake --build "$work/sub" -j"$(nproc)" >>"$work/sub.log" 2>&1; then
  check "add_subdirectory builds the minimal server" true
  check "add_subdirectory builds none of the project's own programs" \
    test ! -e "$work/sub/corvane/examples" -a ! -e "$work/sub/corvane/corvane_tests"
  exercise add_subdirectory "$work/sub/minimal_server"
else
  check "add_subdirectory builds the minimal server" false
  tail -20 "$work/sub.log"
fi

# 4. A Debian package by CPack; installed (as root, when no copy is installed already) it serves a consumer that
# names no prefix at all.
if (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1); then
  deb=$(ls "$work"/libcorvane-dev_*.deb 2>/dev/null | head -1)
  check "cpack -G DEB makes libcorvane-dev" test -n "$deb"
  dpkg-deb -c "$deb" >"$work/deb.list" 2>&1
  check "the package holds the library, headers, package config and pkg-config file" bash -c \
    "grep -q 'usr/lib/.*libcorvane.a' '$work/deb.list' && grep -q 'usr/include/corvane/corvane/corvane.h' '$work/deb.list' &&
     grep -q 'usr/lib/.*cmake/Corvane/CorvaneConfig.cmake' '$work/deb.list' && grep -q 'pkgconfig/corvane.pc' '$work/deb.list'"
  check "the package depends on the libraries' development packages" bash -c \
    "dpkg-deb -f '$deb' Depends | grep -q libssl-dev"
  if [[ $(id -u) -eq 0 ]] && ! dpkg-query -W libcorvane-dev >/dev/null 2>&1; then
    if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
      installed_deb=1
      check "the package installs" true
      if cmake -S "$root/tests/consumer" -B "$work/usr" -G Ninja >"$work/usr.log" 2>&1 &&
        cmake --build "$work/usr" >>"$work/usr.log" 2>&1; then
        check "find_package finds the installed package under /usr" true
        exercise deb "$work/usr/minimal_server"
      else
        check "find_package finds the installed package under /usr" false
        tail -20 "$work/usr.log"
      fi
      check "the package removes cleanly" dpkg -r libcorvane-dev
      installed_deb=""
    else
      check "the package installs" false
      tail -10 "$work/dpkg.log"
    fi
  else
    echo "skip - installing the package needs root and no copy installed already"
  fi
else
  check "cpack -G DEB makes libcorvane-dev" false
  tail -20 "$work/cpack.log"
fi
finish
