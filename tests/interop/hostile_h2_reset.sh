#!/usr/bin/env bash
# Hostile HTTP/2 clients (hostile_h2_reset.py, raw frames) against http_hello --http2 on threads, epoll and
# io_uring loops: a rapid-reset client (HEADERS + RST_STREAM many thousand times) must get GOAWAY
# ENHANCE_YOUR_CALM and a closed connection with few handler runs, and POST streams whose bodies never end must
# not grow the server beyond its per-connection budget for bodies kept in memory.
# Usage: hostile_h2_reset.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_h2_reset.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
work_area hostile_h2_reset

# http_hello keeps request bodies in memory (no --upload-dir): 4 MiB per connection at most, by default. The
# limit leaves room for the connection window in flight, read buffers and the allocator.
body_limit_mib=24
for mode in threads epoll uring; do
  case $mode in
    threads) flags=(--threads) ;;
    epoll) flags=(--epoll 2 --work-ops 4) ;;
    uring) flags=(--uring 2 --work-ops 4) ;;
  esac
  count=count
  if ! spawn_server "$work/server.log" "$build/examples/http_hello" --http2 --count "${flags[@]}"; then
    stop_server
    count=  # an older program without --count: the handler runs cannot be checked
    spawn_server "$work/server.log" "$build/examples/http_hello" --http2 "${flags[@]}"
  fi
  check "[$mode] the server listens" listening "$port"
  run_tagged "$mode" "$work/reset.log" "$python" "$here/hostile_h2_reset.py" "$port" "$pid" reset 50000 $count
  stop_server

  spawn_server "$work/server.log" "$build/examples/http_hello" --http2 "${flags[@]}"
  check "[$mode] the server listens" listening "$port"
  run_tagged "$mode" "$work/bodies.log" "$python" "$here/hostile_h2_reset.py" "$port" "$pid" bodies 50 8 "$body_limit_mib"
  stop_server
done
finish
