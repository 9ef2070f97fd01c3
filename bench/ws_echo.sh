#!/usr/bin/env bash
# WebSocket echo throughput on loopback: our echo server against echo servers on Boost.Beast, websocketpp and
# libwebsockets (bench/peers/), in the same run, for 512 B and 16 KiB binary messages over 100 connections. Two load
# clients drive every server in turn: bench/ws_load (ours) and bench/peers/beast_load (on Boost.Beast), so that no
# figure rests on our own client alone. Prints messages/s for each server and client, the ratios ours/Beast and
# ours/best peer, and each server's CPU time per message.
# Client and servers share the machine's 2 cores, so the ratios matter, not the absolute rates. Each round
# runs every server once per size and client, one server at a time; with several rounds the median is reported.
# The machine's speed drifts (shared host: the same binary runs up to twice as fast from one minute to the next),
# so ours and Beast run back to back in each round, taking turns at going first, and the median of the rounds'
# own ratios is the figure to read; the ratio of the medians is shown too.
# Usage: bench/ws_echo.sh [rounds, default 5]
#   env: CONNECTIONS (100), MESSAGES_512 (1000), MESSAGES_16K (400), PIPELINE (1, ws_load only), LIMIT (60 s per run),
#        THREADS (1: server threads for every server; libwebsockets as built by Debian serves from one thread),
#        CLIENTS ("ws_load beast_load")
# One server thread each by default: the client keeps one of the 2 cores busy, so each server gets the other one.
# With THREADS=2 three busy threads share the 2 cores and the figures follow the scheduler as much as the servers.
# Besides messages/s, each server's CPU time per message (user + system, from /proc, connection set-up included)
# is printed: it depends neither on how the cores are shared with the client nor on the thread count.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-5}
conns=${CONNECTIONS:-100}
pipeline=${PIPELINE:-1}
limit=${LIMIT:-60}
sizes=(512 16384)
declare -A messages=([512]=${MESSAGES_512:-1000} [16384]=${MESSAGES_16K:-400})
ours_bin=$root/build/examples/echo_server
# Our server runs its event loops on io_uring, on as many threads as the peers use (OURS_ARGS="" for a thread
# each); the same loops on epoll are measured too, as corvane-epoll (EPOLL_ARGS).
threads=${THREADS:-1}
read -r -a ours_args <<<"${OURS_ARGS---uring $threads}"
read -r -a epoll_args <<<"${EPOLL_ARGS---epoll $threads}"
out=$root/build-bench

for p in g++ libssl-dev liburing-dev libboost-dev libwebsocketpp-dev libwebsockets-dev iproute2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null; }
done

# Build the client and the peers into build-bench/ when their source is newer than the binary.
mkdir -p "$out"
build() {  # build NAME SOURCE STD EXTRA-FLAGS...
  local name=$1 src=$2 std=$3
  shift 3
  if [[ ! -x $out/$name || $src -nt $out/$name ]]; then
    echo "building $name" >&2
    g++ -std="$std" -O2 -DNDEBUG -Wall -Wextra -pthread "$src" -o "$out/$name" "$@"
  fi
}
build ws_load bench/ws_load.cpp c++20 -lcrypto -luring
build beast_echo bench/peers/beast_echo.cpp c++20
build wspp_echo bench/peers/wspp_echo.cpp c++17  # websocketpp 0.8.2 does not compile as C++20
build beast_load bench/peers/beast_load.cpp c++20
if [[ ! -x $out/lws_echo || bench/peers/lws_echo.c -nt $out/lws_echo ]]; then
  echo "building lws_echo" >&2
  gcc -O2 -DNDEBUG -Wall -Wextra bench/peers/lws_echo.c -o "$out/lws_echo" -lwebsockets
fi
read -r -a clients <<<"${CLIENTS:-ws_load beast_load}"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wsecho-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {  # free_port START -> first port from START on that nothing listens on
  local p=$1
  while [[ -n $(ss -Htln "sport = :$p") ]]; do p=$((p + 1)); done
  echo "$p"
}

start_server() {  # start_server NAME PORT -> sets server_pid; returns 1 if it does not come up
  local name=$1 port=$2
  case $name in
    corvane) "$ours_bin" --port "$port" "${ours_args[@]}" >"$work/$name.log" 2>&1 & ;;
    corvane-epoll) "$ours_bin" --port "$port" "${epoll_args[@]}" >"$work/$name.log" 2>&1 & ;;
    beast) "$out/beast_echo" "$port" "$threads" >"$work/$name.log" 2>&1 & ;;
    websocketpp) "$out/wspp_echo" "$port" "$threads" >"$work/$name.log" 2>&1 & ;;
    libwebsockets) "$out/lws_echo" "$port" >"$work/$name.log" 2>&1 & ;;
  esac
  server_pid=$!
  for _ in $(seq 1 100); do
    [[ -n $(ss -Htln "sport = :$port") ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start listening on port $port; its output:" >&2
  tail -5 "$work/$name.log" >&2
  stop_server
  return 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

peers=(beast websocketpp libwebsockets)
have_ours=0  # decided once: the binary may appear while this runs
if [[ -x $ours_bin ]]; then have_ours=1; else echo "corvane echo_server not built ($ours_bin)"; fi

declare -A results  # "client server size" -> space-separated messages/s of each round
declare -A cpu      # "client server size" -> space-separated server CPU microseconds per message of each round
ticks=$(getconf CLK_TCK)
server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
load() {  # load CLIENT PORT SIZE -> the client's output
  case $1 in
    ws_load) "$out/ws_load" --port "$2" --connections "$conns" --messages "${messages[$3]}" --size "$3" \
      --binary --pipeline "$pipeline" --duration-limit "$limit" 2>&1 ;;
    beast_load) "$out/beast_load" --port "$2" --connections "$conns" --messages "${messages[$3]}" --size "$3" \
      --binary --duration-limit "$limit" 2>&1 ;;
  esac
}
for round in $(seq 1 "$rounds"); do
  for client in "${clients[@]}"; do
    for size in "${sizes[@]}"; do
      # Ours and Beast run back to back, taking turns at going first; the host's speed drifts between runs, so a
      # ratio is only taken from two runs this close together.
      if ((round % 2)); then order=(corvane beast corvane-epoll websocketpp libwebsockets)
      else order=(beast corvane libwebsockets websocketpp corvane-epoll); fi
      ((have_ours)) || order=("${peers[@]}")
      for name in "${order[@]}"; do
        port=$(free_port 19300)
        rate=failed cpu_us=failed
        if start_server "$name" "$port"; then
          t0=$(server_ticks)
          log=$(load "$client" "$port" "$size") || true
          t1=$(server_ticks)
          stop_server
          result=$(grep '^RESULT' <<<"$log" || true)
          if [[ $result == *complete=1* ]]; then
            rate=$(sed -E 's/.*messages_per_s=([0-9.]+).*/\1/' <<<"$result")
            cpu_us=$(awk -v d=$((t1 - t0)) -v hz="$ticks" -v n=$((conns * messages[$size])) 'BEGIN { printf "%.2f", d / hz * 1e6 / n }')
          else
            echo "$name, $size B, $client: run incomplete or with errors:" >&2
            grep -v '^RESULT' <<<"$log" | sed 's/^/  /' >&2
          fi
        fi
        printf 'round %d  %-10s %-13s %6d B  %s messages/s, server CPU %s us/message\n' "$round" "$client" "$name" "$size" \
          "$rate" "$cpu_us"
        results["$client $name $size"]+="$rate "
        cpu["$client $name $size"]+="$cpu_us "
      done
    done
  done
done

median() {  # median of the values in the string given; "failed" if any run failed
  local -a v
  read -ra v <<<"$1"
  if [[ " $1 " == *" failed "* || ${#v[@]} -eq 0 ]]; then echo failed; return; fi
  printf '%s\n' "${v[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() {
  if [[ $1 == failed || $2 == failed || $1 == n/a || $2 == n/a ]]; then echo n/a; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
size_label() { if [[ $1 == 16384 ]]; then echo "16 KiB"; else echo "$1 B"; fi; }
# best HIGHER-IS-BETTER VALUES...: the best of the values that did not fail
best() {
  local up=$1; shift
  printf '%s\n' "$@" | grep -v -e failed -e n/a | sort -g | { if ((up)); then tail -1; else head -1; fi; } | grep . || echo n/a
}

all=(corvane corvane-epoll "${peers[@]}")
for client in "${clients[@]}"; do
  echo
  echo "== client $client: $conns connections, binary messages, $threads server thread(s) each, median of $rounds round(s)"
  echo "messages/s (client and server share 2 cores)"
  printf '%-8s' size; printf ' %14s' "${all[@]}" corvane/beast corvane/best-peer; echo
  for size in "${sizes[@]}"; do
    declare -A m=()
    for name in "${all[@]}"; do m[$name]=$(median "${results["$client $name $size"]:-failed}"); done
    top=$(best 1 "${m[beast]}" "${m[websocketpp]}" "${m[libwebsockets]}")
    printf '%-8s' "$(size_label "$size")"
    for name in "${all[@]}"; do printf ' %14s' "${m[$name]}"; done
    printf ' %14s %14s\n' "$(ratio "${m[corvane]}" "${m[beast]}")" "$(ratio "${m[corvane]}" "$top")"
  done
  echo "server CPU per message, user + system (microseconds, median; lower is better)"
  printf '%-8s' size; printf ' %14s' "${all[@]}" beast/corvane best-peer/corvane; echo
  for size in "${sizes[@]}"; do
    declare -A m=()
    for name in "${all[@]}"; do m[$name]=$(median "${cpu["$client $name $size"]:-failed}"); done
    top=$(best 0 "${m[beast]}" "${m[websocketpp]}" "${m[libwebsockets]}")
    printf '%-8s' "$(size_label "$size")"
    for name in "${all[@]}"; do printf ' %14s' "${m[$name]}"; done
    printf ' %14s %16s\n' "$(ratio "${m[beast]}" "${m[corvane]}")" "$(ratio "$top" "${m[corvane]}")"
  done
  if ((have_ours)); then
    echo "corvane/beast round by round (the two ran back to back in each round; the median is the figure to read):"
    for size in "${sizes[@]}"; do
      read -ra o <<<"${results["$client corvane $size"]}"
      read -ra b <<<"${results["$client beast $size"]}"
      per=()
      for i in "${!o[@]}"; do per+=("$(ratio "${o[$i]}" "${b[$i]:-failed}")"); done
      printf '%-8s %s  (median %s)\n' "$(size_label "$size")" "${per[*]}" \
        "$(printf '%s\n' "${per[@]}" | grep -v n/a | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
    done
  fi
done
