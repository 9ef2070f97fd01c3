#!/usr/bin/env bash
# What idle connections cost the server: N WebSocket connections, then N kept-alive HTTP connections, held open
# while the server's CPU time (over a quiet window), resident memory and thread count are measured. Runs the
# echo server with a thread per connection (the default) and on one event loop thread (epoll, then io_uring).
# Usage: bench/idle.sh [N] [window seconds]   (N up to 10,000: the descriptor limit is 20,000 a process)
#   env: BUILD (the build folder whose examples run, default build), MODES (default "threads epoll uring")
# Kept-alive HTTP connections are closed by the server after 15 s without a request: the HTTP rows count what is
# left of them when measured (see the thread count).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}; window=${2:-10}
tools/setup.sh >/dev/null
python=/usr/bin/python3
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system CPU, in clock ticks
hz=$(getconf CLK_TCK)
printf '%-8s %-5s %6s %12s %14s %9s\n' mode kind conns "CPU % core" "RSS KiB/conn" threads
build=${BUILD:-build}
for name in ${MODES:-threads epoll uring}; do
  flags=("--$name" 1)
  # A thread per connection is the examples' --threads (older builds: no flag, it was their default).
  if [[ $name == threads ]]; then
    flags=(); help=$("$build/examples/echo_server" --help 2>&1 || true)
    [[ $help == *--threads* ]] && flags=(--threads)
  fi
  for kind in ws http; do
    port=$((19000 + RANDOM % 1000))
    prog=$build/examples/echo_server; [[ $kind == http ]] && prog=$build/examples/http_hello  # (keeps alive)
    "$prog" --port "$port" "${flags[@]}" >/dev/null 2>&1 &
    server=$!; pids+=("$server")
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
    rss0=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
    coproc CLIENT { "$python" bench/idle_clients.py "$port" "$count" "$kind" $((window + 120)); }
    read -r line <&"${CLIENT[0]}"
    [[ $line == ready ]] || { echo "client: $line"; exit 1; }
    sleep 2  # set-up settles
    t0=$(ticks "$server"); sleep "$window"; t1=$(ticks "$server")
    rss1=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
    nthreads=$(awk '/Threads/ {print $2}' "/proc/$server/status")
    exec {CLIENT[1]}>&-
    wait "$CLIENT_PID" 2>/dev/null || true
    cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.2f", 100 * d / hz / w}')
    per=$(awk -v a="$rss0" -v b="$rss1" -v n="$count" 'BEGIN {printf "%.1f", (b - a) / n}')
    printf '%-8s %-5s %6d %12s %14s %9d\n' "$name" "$kind" "$count" "$cpu" "$per" "$nthreads"
    kill "$server"; wait "$server" 2>/dev/null || true
  done
done
