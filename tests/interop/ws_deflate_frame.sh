#!/usr/bin/env bash
# x-webkit-deflate-frame with Python's zlib as the peer (ws_deflate_frame.py): messages of several frames, each
# frame compressed on its own, both ways, against three echo servers: whole messages, fragments echoed as frames
# of a streamed message, and fragments delivered with the whole message echoed. No common client offers this
# extension, so the peer is hand-made over a raw socket.
# Usage: ws_deflate_frame.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail

build=$(cd "${1:?usage: ws_deflate_frame.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
server=$build/examples/echo_server

work=$(mktemp -d /tmp/corvane-ws-deflate-frame.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


if [[ ! -x "$server" ]]; then
  check "the echo server $server is built" false
  finish; exit
fi

ports=()
start_server() {  # start_server NAME FLAGS...
  local name=$1 port i
  shift
  port=$(free_port)
  "$server" --port "$port" --bind 127.0.0.1 --deflate-frame "$@" >"$work/server-$name.log" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 200; i++)); do listening "$port" && break; sleep 0.05; done
  check "the echo server ($name) listens on 127.0.0.1:$port" listening "$port"
  ports+=("$port")
}
start_server buffer
start_server fragments --fragmented fragmented
start_server all --fragmented all

timeout -k 5 300 "$python" "$here/ws_deflate_frame.py" "${ports[@]}" >"$work/peer.log" 2>&1
rc=$?
grep -E '^(ok   |FAIL )- ' "$work/peer.log"
pass=$((pass + $(grep -c '^ok   - ' "$work/peer.log")))
bad=$(grep -c '^FAIL - ' "$work/peer.log")
fail=$((fail + bad))
if [[ $rc -ne 0 && $bad -eq 0 ]]; then
  fail=$((fail + 1))
  echo "FAIL - ws_deflate_frame.py ended with status $rc:"
  grep -vE '^(ok   |FAIL )- ' "$work/peer.log" | tail -5
fi

for p in "${pids[@]}"; do
  check "the echo server (pid $p) is still running after the peer" running "$p"
  kill -TERM "$p" 2>/dev/null
  wait "$p" 2>/dev/null
done
pids=()
finish
