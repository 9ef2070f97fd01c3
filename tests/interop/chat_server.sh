#!/usr/bin/env bash
# The chat server with Python `websockets` clients (chat_clients.py): the broadcast rules over channels,
# sub-protocols, include and exclude lists and sends to one GUID, then 1,000 connections of which a third
# subscribes, each receiving exactly its messages once. On threads (a thread per connection), on epoll loops and
# on io_uring loops. Headless Chromium then runs the built-in test page over WebSocket and over an event stream
# with posts (chat_browser.mjs). Then the heartbeat (chat_clients.py --heartbeat): a client that answers pings stays, a silent one goes.
# Usage: chat_server.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail

build=$(cd "${1:?usage: chat_server.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
server=$build/examples/chat_server
many=${CHAT_CLIENTS:-1000}

work=$(mktemp -d /tmp/corvane-chat.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ ! -x "$server" ]]; then
  check "the chat server $server is built" false
  finish; exit
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
check "the chat server prints its options with --help" bash -c "'$server' --help | grep -q -- --protocols"
check "the chat server refuses an unknown option" bash -c "! '$server' --no-such-option 2>/dev/null"

# run_clients TAG ARGS...: chat_clients.py with ARGS.
run_clients() {
  local tag=$1
  shift
  run_tagged "$tag" "$work/clients.log" "$python" "$here/chat_clients.py" "$@"
}
# start TAG FLAGS...: a chat server on a free port (sets port and pid).
start() {
  local tag=$1
  shift
  port=$(free_port)
  "$server" --port "$port" "$@" >"$work/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port" 10
  check "[$tag] the chat server listens on 127.0.0.1:$port" listening "$port"
}

for mode in threads "epoll 2" "uring 2"; do
  read -r -a flags <<<"$mode"
  [[ ${#flags[@]} -gt 0 ]] && flags[0]=--${flags[0]}
  start "$mode" --protocols chat "${flags[@]}"
  run_clients "$mode" "$port" "$many"
  check "[$mode] the chat server is still running after the clients" running "$pid"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done

# Event streams and XHR posts beside WebSocket clients.
start sse --epoll 1 --sse
run_clients sse "$port" --sse
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

# Headless Chromium on the built-in test page: WebSocket, a forced event stream with posts, and the XHR-streaming
# EventSource, seeing the same messages (chat_browser.mjs); on threads and on epoll loops.
if [[ -x /usr/bin/chromium && -n "$(command -v node)" && -d "$here/node_modules/playwright-core" ]]; then
  for mode in threads "epoll 1"; do
    read -r -a flags <<<"$mode"
    [[ ${#flags[@]} -gt 0 ]] && flags[0]=--${flags[0]}
    start "browser, $mode" --html-files --sse --flash "${flags[@]}"
    profile=$(mktemp -d "$work/profile.XXXXXX")
    run_tagged "browser, $mode" "$work/browser.log" node "$here/chat_browser.mjs" "$profile" "http://127.0.0.1:$port"
    for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
else
  check "headless Chromium, node and playwright-core are there for the browser test" false
fi

# The heartbeat with real peers: pings every second, a client unanswered for 2 s is dropped.
start heartbeat --epoll 1 --heartbeat 1,2
run_clients heartbeat "$port" --heartbeat 1 2
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pids=()
finish
