#!/usr/bin/env bash
# Runs every test group and prints one summary line: "N passed, N failed".
# Groups: unit tests (release build), unit tests under ASan/UBSan and under TSan, interop tests against real clients,
# fuzz smoke runs. Set CORVANE_QUICK=1 to skip the sanitizer builds.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mkdir -p tests/artifacts
passed=0; failed=0; failures=()
log=$(mktemp)

# Runs one group, echoing its output, and adds the cases it counted (ctest's "out of N" line or a
# plain "N passed, N failed" line) to the totals. A group that fails without counting counts as one failure.
group() {  # group NAME COMMAND...
  local name=$1; shift
  echo "=== $name"
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} p="" f=""
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$line" ]]; then
    local total; total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    f=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line"); p=$((total - f))
  else
    line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
    if [[ -n "$line" ]]; then
      p=$(sed -E 's/^([A-Za-z]+: )?([0-9]+) passed.*/\2/' <<<"$line")
      f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    fi
  fi
  if [[ -z "$p" ]]; then p=0; f=0; [[ $rc -eq 0 ]] && p=1; fi
  if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  passed=$((passed + p)); failed=$((failed + f))
  if [[ $rc -eq 0 ]]; then echo "--- $name: ok ($p passed)"; else failures+=("$name"); echo "--- $name: FAILED"; fi
}

unit() {  # unit BUILD_DIR
  (cd "$1" && ctest --output-on-failure -j2 --timeout 300)
}

group "unit" unit build
# The server tests again with every connection on the event loops, from accept to close: epoll, then io_uring.
group "unit (epoll loops)" env CORVANE_TEST_LOOPS=epoll bash -c 'cd build && ctest --output-on-failure -j2 --timeout 300 -R "Test\.|Test/"'
group "unit (io_uring loops)" env CORVANE_TEST_LOOPS=uring bash -c 'cd build && ctest --output-on-failure -j2 --timeout 300 -R "Test\.|Test/"'

if [[ "${CORVANE_QUICK:-0}" != 1 ]]; then
  if [[ ! -f build-asan/build.ninja ]]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WITH_QT=OFF >/dev/null
  fi
  if cmake --build build-asan -j"$(nproc)" --target corvane_tests >/dev/null; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
    group "unit (asan+ubsan)" unit build-asan
  else
    failed=$((failed + 1)); failures+=("asan build")
  fi
  # The same tests under ThreadSanitizer: connections, loops, timers and dispatchers share objects across threads.
  if [[ ! -f build-tsan/build.ninja ]]; then
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_WITH_QT=OFF >/dev/null
  fi
  if cmake --build build-tsan -j"$(nproc)" --target corvane_tests >/dev/null; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp group "unit (tsan)" unit build-tsan
    # The server tests on both loops too: connections handed between loop and work-operation threads. (Under
    # io_uring the kernel does the socket I/O, so ThreadSanitizer sees no order through the socket: a test takes
    # its own lock, or uses an atomic, for whatever a handler records and the test reads.)
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp group "unit (tsan, epoll loops)" \
      env CORVANE_TEST_LOOPS=epoll bash -c 'cd build-tsan && ctest --output-on-failure -j2 --timeout 300 -R "Test\.|Test/"'
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp group "unit (tsan, io_uring loops)" \
      env CORVANE_TEST_LOOPS=uring bash -c 'cd build-tsan && ctest --output-on-failure -j2 --timeout 300 -R "Test\.|Test/"'
  else
    failed=$((failed + 1)); failures+=("tsan build")
  fi
fi

for t in tests/interop/*.sh; do
  [[ -f "$t" ]] || continue
  group "interop $(basename "$t" .sh)" bash "$t" "$root/build"
done

if [[ -x tools/fuzz_smoke.sh ]]; then
  group "fuzz smoke" tools/fuzz_smoke.sh
fi

echo
if ((failed)); then echo "failed groups: ${failures[*]}"; fi
echo "tests: $passed passed, $failed failed"
((failed == 0))
