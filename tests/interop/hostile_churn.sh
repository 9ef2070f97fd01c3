#!/usr/bin/env bash
# Connection churn against examples/echo_server (hostile_churn.py): 4,000 WebSocket clients (8 at a time) each
# upgrade, echo one 60 KB text and close, on a thread per connection, on epoll and on io_uring loops, plain and with
# permessage-deflate. The server's resident memory is read right after the churn, while the free list (a minute)
# still holds every ended connection: it may grow by at most 16 KiB per connection (64,000 KiB in all).
# Why that bound: what may wait on the list is a shell of a few KiB (its GUID, addresses, header lines); one that
# still held its last 60 KB message would need 60 KiB, and its deflate windows hundreds. (A peer in another language,
# under the same load, grows by about 50 MiB.)
# Usage: hostile_churn.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_churn.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
count=4000 concurrent=8 size=61440
per_conn_kib=16
bound=$((count * per_conn_kib))
pids=()
cleanup() { local p; for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

for engine in threads epoll uring; do
  for deflate in 0 1; do
    tag=$engine$([[ $deflate == 1 ]] && echo "+deflate")
    args=()
    if [[ $engine == threads ]]; then args+=(--threads); else args+=(--"$engine" 2); fi
    [[ $deflate == 1 ]] && args+=(--permessage-deflate)
    port=$(free_port)
    "$build/examples/echo_server" --port "$port" "${args[@]}" >/dev/null 2>&1 &
    server=$!; pids=("$server")
    started=$SECONDS
    for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
    check "[$tag] the server listens" listening "$port"
    out=$(timeout -k 5 90 "$python" "$here/hostile_churn.py" "$port" "$server" "$count" "$concurrent" "$size" "$deflate" 2>&1)
    rc=$?
    took=$((SECONDS - started))
    while read -r line; do check "[$tag] ${line#* - }" test "${line%% *}" = ok; done < <(grep -E '^(ok|FAIL) ' <<<"$out")
    grep -E '^rss ' <<<"$out" | sed "s/^/[$tag] /"
    growth=$(sed -n 's/^growth //p' <<<"$out")
    check "[$tag] RSS growth ${growth:-?} KiB within $bound KiB ($per_conn_kib KiB a connection)" \
      test "${growth:-999999999}" -le "$bound"
    # The free-list timer first fires a minute after the start: measured before, so nothing was freed by it.
    check "[$tag] measured before the first free-list tick (${took} s after the start)" test "$took" -lt 55
    check "[$tag] the churn run finished" test "$rc" -eq 0
    check "[$tag] the server survived" running "$server"
    kill -TERM "$server"; wait "$server" 2>/dev/null
    pids=()
  done
done
finish
