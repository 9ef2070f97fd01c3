#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (only the sources each one needs) and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${FUZZ_SECONDS:-15}
if [[ ! -f build-fuzz/build.ninja ]]; then
  CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCORVANE_WITH_QT=OFF >/dev/null
fi
targets=()
for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null
pass=0; fail=0
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  if (cd "$corpus" && "$root/build-fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 . 2>"$corpus.log"); then
    pass=$((pass + 1)); echo "ok   - $t ($(grep -o 'Done [0-9]* runs' "$corpus.log" || true))"
  else
    fail=$((fail + 1)); echo "FAIL - $t"; tail -30 "$corpus.log"
  fi
  rm -rf "$corpus" "$corpus.log"
done
echo "$pass passed, $fail failed"
[[ $fail -eq 0 ]]
