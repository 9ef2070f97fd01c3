#!/usr/bin/env bash
# A close the server starts, against real peers: the echo server with --close-after 2 closes each connection
# with 1000 "done" after two echoes; Python's websockets, a raw Python socket and Node's ws must see the close
# frame, answer it, and see the server end the TCP connection right after, with OnDisconnect already run. On a
# thread per connection and on both event-loop engines.
# Usage: ws_close.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

build=$(cd "${1:?usage: ws_close.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
server=$build/examples/echo_server
work=$(mktemp -d /tmp/corvane-ws-close.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT


check "the echo server is built" test -x "$server"
check "Python's websockets module is there" "$python" -c 'import websockets'
if command -v node >/dev/null && [[ ! -f "$here/node_modules/ws/package.json" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1
fi
check "node and the ws package are there" test -f "$here/node_modules/ws/package.json" -a -n "$(command -v node)"

for engine in threads "epoll 1" "uring 1"; do
  read -r name threads <<<"$engine"
  flags=()
  if [[ $name == threads ]]; then flags=(--threads); else flags=("--$name" "$threads"); fi
  port=$(free_port)
  log=$work/server-$name.log
  "$server" --port "$port" --close-after 2 --log-events "${flags[@]}" >"$log" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 200; i++)); do listening "$port" && break; sleep 0.05; done
  check "[$name] the echo server listens" listening "$port"
  out=$(timeout -k 5 60 "$python" "$here/ws_close_py.py" "$port" "$log" 2>&1)
  rc=$?
  while read -r line; do check "[$name] ${line#* - }" test "${line%% *}" = ok; done < <(grep -E '^(ok|FAIL) ' <<<"$out")
  check "[$name] the Python peers finished" test "$rc" -eq 0
  [[ $rc -ne 0 ]] && tail -5 <<<"$out"
  out=$(timeout -k 5 60 node "$here/ws_close_node.mjs" "ws://127.0.0.1:$port/" 2>&1)
  rc=$?
  while read -r line; do check "[$name] ${line#* - }" test "${line%% *}" = ok; done < <(grep -E '^(ok|FAIL) ' <<<"$out")
  check "[$name] the Node peer finished" test "$rc" -eq 0
  [[ $rc -ne 0 ]] && tail -5 <<<"$out"
  check "[$name] every connection's OnDisconnect saw code 1000" \
    bash -c "[[ \$(grep -c '^disconnect .* code 1000 ' '$log') -eq 3 && \$(grep -c '^disconnect ' '$log') -eq 3 ]]"
done
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
pids=()
finish
