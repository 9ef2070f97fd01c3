#!/usr/bin/env bash
# Hostile clients against the server on its event loops (hostile_clients.py): heads one byte a second, idle
# kept-alive connections and clients that never read, while a normal client keeps asking. Its threads must stay
# at the loops plus the work-operation threads (and the few of its own: acceptor, timers), on epoll and io_uring.
# Usage: hostile_clients.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_clients.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
pids=()
cleanup() { local p; for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

loops=2 workops=4  # http_hello takes the engine's default of 32 work-operation threads otherwise
for engine in iocp uring; do
  port=$(free_port)
  "$build/examples/http_hello" --port "$port" --"$engine" "$loops" --work-ops "$workops" >/dev/null 2>&1 &
  server=$!; pids+=("$server")
  for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
  check "[$engine] the server listens" listening "$port"
  out=$(timeout -k 5 120 "$python" "$here/hostile_clients.py" "$port" "$server" 1000 1000 200 8 2>&1)
  rc=$?
  while read -r line; do check "[$engine] ${line#* - }" test "${line%% *}" = ok; done < <(grep -E '^(ok|FAIL) ' <<<"$out")
  grep -E '^server threads' <<<"$out" | sed "s/^/[$engine] /"
  most=$(sed -n 's/^threads //p' <<<"$out")
  # main, acceptor, two time-limit threads and the free-connections timer besides the loops and work threads
  check "[$engine] server threads stayed at loops + work threads (+5): ${most:-?}" test "${most:-999}" -le $((loops + workops + 5))
  check "[$engine] the hostile run finished" test "$rc" -eq 0
  kill -TERM "$server"; wait "$server" 2>/dev/null
  pids=()
done
finish
