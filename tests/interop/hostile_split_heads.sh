#!/usr/bin/env bash
# Requests split over two writes with a pause between them (hostile_split_heads.py) against examples/echo_server
# on threads, epoll loops and io_uring loops: WebSocket upgrades (then an echo), a first frame split after the
# handshake, plain GETs, Hixie-76 heads with their challenge octets late, and HTTP/2 prefaces. Each must be
# answered as if it had come in one piece.
# Usage: hostile_split_heads.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_split_heads.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
pids=()
cleanup() { local p; for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; }
trap cleanup EXIT

for mode in threads "epoll 2" "uring 2"; do
  args=()
  if [[ $mode == threads ]]; then args=(--threads); else args=(--"${mode% *}" "${mode#* }"); fi
  tag=${mode% *}
  port=$(free_port)
  "$build/examples/echo_server" --port "$port" --http2 "${args[@]}" >/dev/null 2>&1 &
  server=$!; pids+=("$server")
  for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
  check "[$tag] the server listens" listening "$port"
  out=$(timeout -k 5 60 "$python" "$here/hostile_split_heads.py" "$port" 200 2>&1)
  rc=$?
  while read -r line; do
    check "[$tag] ${line#* - }" test "${line%% *}" = ok
  done < <(grep -E '^(ok|FAIL) ' <<<"$out")
  check "[$tag] the split run finished" test "$rc" -eq 0
  check "[$tag] the server is still up" running "$server"
  kill -TERM "$server"; wait "$server" 2>/dev/null
  pids=()
done
finish
