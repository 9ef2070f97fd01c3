#!/usr/bin/env bash
# Broadcast fan-out: N idle WebSocket subscribers and one publisher on the chat server (one io_uring loop, and one
# epoll loop as corvane-epoll), against
# minimal fan-out servers on Boost.Beast and on Node's `ws` (bench/peers/), in the same run, one server at a time.
# The publisher sends M messages; every subscriber must get all of them. Prints deliveries per second (N x M over
# the time from the first publish to the last delivery) and each server's RSS per idle connection (what the
# subscribers added to the server's RSS, divided by their number), with the ratios to Beast's.
# The delivered messages are the same size everywhere: ours wraps the text in its JSON message, the peers get a
# text of that length to pass on as it is.
# Usage: bench/broadcast.sh [rounds, default 3]    env: SUBSCRIBERS (10000), MESSAGES (100)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
subs=${SUBSCRIBERS:-10000}
msgs=${MESSAGES:-100}
out=$root/build-bench

for p in g++ libboost-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null; }
done
command -v node >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null; }
tools/setup.sh >/dev/null
[[ -f tests/interop/node_modules/ws/package.json ]] ||
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
mkdir -p "$out"
build() {  # build NAME SOURCE
  if [[ ! -x $out/$1 || $2 -nt $out/$1 ]]; then
    echo "building $1" >&2
    g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -pthread "$2" -o "$out/$1"
  fi
}
build fanout_load bench/peers/fanout_load.cpp
build beast_fanout bench/peers/beast_fanout.cpp
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < subs + 100)); then  # (per process: the client and each server hold one each)
  echo "the descriptor limit ($(ulimit -n)) is too low for $subs subscribers; set SUBSCRIBERS lower" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-broadcast-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p=$1
  while [[ -n $(ss -Htln "sport = :$p") ]]; do p=$((p + 1)); done
  echo "$p"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
text=$(printf 'x%.0s' $(seq 64))
# What ours delivers for that text: {"op":"message","from":"<32 hex digits>","text":"<text>"}.
delivered_len=$((24 + 32 + 10 + ${#text} + 2))
peer_text=$(printf 'y%.0s' $(seq "$delivered_len"))

run() {  # run NAME -> "deliveries/s KiB-per-connection" or "failed failed"
  local name=$1 port
  port=$(free_port 19500)
  case $name in
    corvane) build/examples/chat_server --port "$port" --uring 1 >"$work/$name.log" 2>&1 & ;;
    corvane-epoll) build/examples/chat_server --port "$port" --epoll 1 >"$work/$name.log" 2>&1 & ;;
    beast) "$out/beast_fanout" "$port" >"$work/$name.log" 2>&1 & ;;
    node-ws) node bench/peers/ws_fanout.mjs "$port" >"$work/$name.log" 2>&1 & ;;
  esac
  server_pid=$!
  for _ in $(seq 100); do [[ -n $(ss -Htln "sport = :$port") ]] && break; sleep 0.1; done
  local publish=$peer_text
  [[ $name == corvane* ]] && publish="{\"op\":\"publish\",\"text\":\"$text\"}"
  local before ready=$work/ready
  rm -f "$ready" "$ready.go"
  before=$(rss_kib "$server_pid")
  "$out/fanout_load" --port "$port" --subscribers "$subs" --messages "$msgs" --publish "$publish" \
    --ready-file "$ready" >"$work/load.log" 2>&1 &
  local load=$!
  for _ in $(seq 1200); do [[ -f $ready ]] && break; kill -0 "$load" 2>/dev/null || break; sleep 0.1; done
  sleep 1  # let the server settle with every subscriber idle
  local idle
  idle=$(rss_kib "$server_pid")
  touch "$ready.go"
  wait "$load" || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  local result
  result=$(grep '^RESULT' "$work/load.log" || true)
  if [[ $result != *complete=1* ]]; then
    echo "$name: run incomplete:" >&2
    sed 's/^/  /' "$work/load.log" >&2
    echo "failed failed"
    return
  fi
  echo "$(sed -E 's/.*deliveries_per_s=([0-9.]+).*/\1/' <<<"$result") $(awk -v a="$before" -v b="$idle" -v n="$subs" 'BEGIN { printf "%.1f", (b - a) / (n + 1) }')"
}

declare -A rate mem
servers=(corvane corvane-epoll beast node-ws)
for round in $(seq 1 "$rounds"); do
  for name in "${servers[@]}"; do
    read -r r m <<<"$(run "$name")"
    printf 'round %d  %-13s %12s deliveries/s  %8s KiB per idle connection\n' "$round" "$name" "$r" "$m"
    rate[$name]+="$r "
    mem[$name]+="$m "
  done
done
median() {
  local -a v
  read -ra v <<<"$1"
  if [[ " $1 " == *" failed "* ]]; then echo failed; return; fi
  printf '%s\n' "${v[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { [[ $1 == failed || $2 == failed ]] && { echo n/a; return; }; awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "$subs subscribers, $msgs messages of $delivered_len bytes each, one server thread; median of $rounds round(s)"
printf '%-13s %14s %14s %22s\n' server deliveries/s "vs beast" "KiB per idle conn"
b=$(median "${rate[beast]}")
for name in "${servers[@]}"; do
  r=$(median "${rate[$name]}")
  printf '%-13s %14s %14s %22s\n' "$name" "$r" "$(ratio "$r" "$b")" "$(median "${mem[$name]}")"
done
