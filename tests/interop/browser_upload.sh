#!/usr/bin/env bash
# A real browser uploads a ~3 MB file to the headless upload program: headless Chromium driven by
# playwright-core (browser_upload.mjs) submits the upload form; the saved file must match byte for byte.
# Usage: browser_upload.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # the helpers run through traps and wait_until
set -uo pipefail

build=$(cd "${1:?usage: browser_upload.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"  # browser_pids; the counting helpers below are this script's own
exe=$build/kfxHTTPPostBigFile
chromium=/usr/bin/chromium
port=5555
url=http://127.0.0.1:$port/post.html
passed=0
failed=0

pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1${2:+ -- $2}"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}

work=$(mktemp -d /tmp/kfx-browser.XXXXXX)
profile=$work/profile
server=""
cleanup() {
  [[ -n "$server" ]] && kill -KILL "$server" 2>/dev/null
  local p
  for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_until() {  # wait_until SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}
not() { ! "$@"; }
answers() { [[ "$(curl -s -m 2 "$url" 2>/dev/null)" == *'name="file_1"'* ]]; }
port_busy() { [[ -n "$(ss -Htln "sport = :$port" 2>/dev/null)" ]]; }
kfx_ps_left() { compgen -G "$work/srv/*.kfx_ps" >/dev/null; }

# --- What the test needs.
if [[ ! -x "$chromium" || -z "$(command -v node)" ]] && [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends chromium nodejs >/dev/null
fi
if [[ ! -x "$chromium" ]]; then fail "tools" "$chromium is missing"; finish; fi
if ! command -v node >/dev/null; then fail "tools" "node is missing"; finish; fi
if [[ ! -f "$here/node_modules/playwright-core/package.json" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1
fi
if [[ ! -f "$here/node_modules/playwright-core/package.json" ]]; then
  fail "tools" "could not install playwright-core: $(tail -3 "$work/npm.log")"
  finish
fi
if [[ ! -x "$exe" ]]; then fail "program" "$exe not found"; finish; fi

# Other tests on this machine use the same fixed port: wait for them rather than fight over it.
if ! wait_until 120 not port_busy; then fail "port $port" "it stayed in use: $(ss -Htlnp "sport = :$port")"; finish; fi

# --- The server, in a working directory of its own (uploads are saved there).
mkdir -p "$work/srv" "$work/src" "$profile"
(cd "$work/srv" && exec "$exe" --headless --bind 127.0.0.1 >"$work/server.log" 2>&1) &
server=$!
if wait_until 20 answers; then
  pass "the server answers on port $port"
else
  fail "the server answers on port $port" "$(tail -5 "$work/server.log")"
  finish
fi

# --- The browser uploads a ~3 MB file of random bytes.
file=$work/src/browser_upload.bin
head -c 3141592 /dev/urandom >"$file"
shot=$work/browser_upload.png
node "$here/browser_upload.mjs" "$url" "$file" "$shot" "$profile" >"$work/node.log" 2>&1
node_rc=$?
grep -E '^(PASS|FAIL): ' "$work/node.log"
passed=$((passed + $(grep -c '^PASS: ' "$work/node.log")))
node_failed=$(grep -c '^FAIL: ' "$work/node.log")
failed=$((failed + node_failed))
if [[ $node_rc -ne 0 && $node_failed -eq 0 ]]; then
  fail "the browser script ran" "exit $node_rc"
fi
if [[ $node_rc -ne 0 ]]; then echo "--- browser script output:"; tail -20 "$work/node.log"; fi

saved=$work/srv/browser_upload.bin
if wait_until 10 cmp -s "$file" "$saved"; then
  pass "the file is in the server's working directory, byte-identical"
else
  fail "the file is in the server's working directory, byte-identical" "$(ls -l "$work/srv")"
fi
if not kfx_ps_left; then pass "no *.kfx_ps body file is left"; else fail "no *.kfx_ps body file is left" "$(ls "$work/srv")"; fi

if [[ -s "$shot" ]] && [[ "$(identify -format '%m' "$shot" 2>/dev/null || file -b "$shot")" == PNG* ]]; then
  mkdir -p "$root/tests/artifacts"
  cp "$shot" "$root/tests/artifacts/browser_upload.png"
  pass "the browser screenshot was taken (tests/artifacts/browser_upload.png)"
else
  fail "the browser screenshot was taken"
fi

# --- SIGINT stops the server cleanly, and it says so.
kill -INT "$server"
if wait_until 15 not kill -0 "$server" 2>/dev/null; then
  wait "$server"
  rc=$?
  server=""
else
  rc=timeout
fi
if [[ "$rc" == 0 ]]; then pass "SIGINT stops the server (exit 0)"; else fail "SIGINT stops the server (exit 0)" "status $rc"; fi
if grep -qx '#started' "$work/server.log" && grep -qx '#stopped' "$work/server.log" &&
  [[ $(grep -nx '#started' "$work/server.log" | head -1 | cut -d: -f1) -lt $(grep -nx '#stopped' "$work/server.log" | tail -1 | cut -d: -f1) ]]; then
  pass "the server logged #started, then #stopped"
else
  fail "the server logged #started, then #stopped" "$(cat "$work/server.log")"
fi
if grep -q '^saved browser_upload.bin ' "$work/server.log"; then
  pass "the server logged the saved file"
else
  fail "the server logged the saved file" "$(cat "$work/server.log")"
fi
left=$(browser_pids)
if [[ -z "$left" ]]; then pass "no browser process is left"; else fail "no browser process is left" "pids $left"; fi

finish
