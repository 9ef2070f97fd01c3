#!/usr/bin/env bash
# Real WebSocket clients against the echo server: Node's `ws` (ws_client_node.mjs) and Python's websockets
# (ws_client_py.py) exchange text and binary messages of 0 B to 16 MiB, without compression, with
# permessage-deflate declined, with it on, and with a 10-bit server window and no context takeover, the last two
# also against a server on the io_uring loops; all twelve sessions run at once. Then headless Chromium
# (ws_browser.mjs) does the same from a page, against each of the three servers.
# Usage: ws_clients.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# CORVANE_ECHO_SERVER="prog args" replaces the server (e.g. the stand-in ws_reference_echo.py).
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail

build=$(cd "${1:?usage: ws_clients.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3 # Debian's interpreter: the one that has the websockets module
chromium=/usr/bin/chromium
read -r -a server <<<"${CORVANE_ECHO_SERVER:-$build/examples/echo_server}"

work=$(mktemp -d /tmp/corvane-ws-clients.XXXXXX)
profile=$work/profile
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# --- What the test needs.
if [[ -z "${CORVANE_ECHO_SERVER:-}" && ! -x "${server[0]}" ]]; then
  check "the echo server ${server[0]} is built" false
  finish; exit
fi
check "Python's websockets module is there (python3-websockets)" "$python" -c 'import websockets'
if command -v node >/dev/null && [[ ! -f "$here/node_modules/ws/package.json" || ! -f "$here/node_modules/playwright-core/package.json" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1
fi
check "node and the ws package are there" test -f "$here/node_modules/ws/package.json" -a -n "$(command -v node)"
check "chromium and playwright-core are there" test -x "$chromium" -a -f "$here/node_modules/playwright-core/package.json"

# --- Three servers: without and with permessage-deflate, and with it on the io_uring loops.
start_server() {  # start_server NAME FLAGS...: sets port
  local name=$1 i
  shift
  port=$(free_port)
  "${server[@]}" --port "$port" "$@" >"$work/server-$name.log" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 200; i++)); do listening "$port" && break; sleep 0.05; done
  check "the echo server ($name) listens on 127.0.0.1:$port" listening "$port"
}
start_server plain --threads
plain_url=ws://127.0.0.1:$port/
start_server deflate --permessage-deflate
deflate_url=ws://127.0.0.1:$port/
start_server ring --permessage-deflate --uring 2
ring_url=ws://127.0.0.1:$port/

# Runs a helper, bounded in time, that prints "ok   - ..." / "FAIL - ..." lines into a log; the lines are
# folded into the counts by collect.
sessions=()
session_pids=()
session() {  # session LOG COMMAND...
  local log=$1
  shift
  (timeout -k 5 400 "$@" >"$log" 2>&1; echo "exit $?" >>"$log") &
  session_pids+=($!)
  sessions+=("$log")
}
collect() {  # collect LOG: echo its checks and add them up
  local log=$1 ok bad rc
  grep -E '^(ok   |FAIL )- ' "$log"
  ok=$(grep -c '^ok   - ' "$log")
  bad=$(grep -c '^FAIL - ' "$log")
  rc=$(sed -n 's/^exit //p' "$log" | tail -1)
  pass=$((pass + ok))
  fail=$((fail + bad))
  if [[ "$rc" != 0 && $bad -eq 0 ]]; then
    fail=$((fail + 1))
    echo "FAIL - $(basename "$log" .log) ended with status ${rc:-unknown}:"
    grep -vE '^(ok   |FAIL )- |^exit ' "$log" | tail -5
  fi
}

for client in py node; do
  for pair in "plain $plain_url" "declined $plain_url" "deflate $deflate_url" "small-window $deflate_url" \
    "deflate $ring_url" "small-window $ring_url"; do
    read -r mode url <<<"$pair"
    tag=${url##*:}
    tag=${tag%/}  # the port: the same mode runs against two servers
    if [[ $client == py ]]; then
      session "$work/python-$mode-$tag.log" "$python" "$here/ws_client_py.py" "$url" "$mode"
    else
      session "$work/node-$mode-$tag.log" node "$here/ws_client_node.mjs" "$url" "$mode"
    fi
  done
done
wait "${session_pids[@]}"
for log in "${sessions[@]}"; do collect "$log"; done

# --- The browser, one connection to each server.
mkdir -p "$profile"
session_pids=()
session "$work/chromium.log" node "$here/ws_browser.mjs" "$profile" "$work/echo.html" \
  "plain=$plain_url" "deflate=$deflate_url" "deflate-ring=$ring_url"
wait "${session_pids[@]}"
collect "$work/chromium.log"
left=$(browser_pids)
check "no browser process is left" test -z "$left"

# --- The servers outlived every client, and stop when asked.
for p in "${pids[@]}"; do
  check "the echo server (pid $p) is still running after the clients" running "$p"
  kill -TERM "$p" 2>/dev/null
  (sleep 10; kill -KILL "$p" 2>/dev/null) &
  guard=$!
  wait "$p"
  rc=$?
  kill "$guard" 2>/dev/null
  wait "$guard" 2>/dev/null
  check "the echo server (pid $p) stops within 10 s of SIGTERM" test "$rc" -ne 137
done
pids=()
finish
