#!/usr/bin/env bash
# Broadcast fan-out: N idle WebSocket subscribers and one publisher on the chat server (one io_uring loop, and one
# epoll loop as corvane-epoll), against
# minimal fan-out servers on Boost.Beast and on Node's `ws` (bench/peers/), in the same run, one server at a time.
# The publisher sends M messages; every subscriber must get all of them. Prints deliveries per second (N x M over
# the time from the first publish to the last delivery), each server's RSS per idle connection (what the
# subscribers added to the server's RSS, divided by their number) and its peak per connection during the run
# (the peak RSS less the RSS before the subscribers came, divided alike), with the ratios to Beast's: each
# round's ratio, and their median.
# The delivered messages are the same size everywhere: ours wraps the text in its JSON message, the peers get a
# text of that length to pass on as it is.
# Usage: bench/broadcast.sh [rounds, default 3]
#   env: SUBSCRIBERS (counts to run, default "5000 10000"), SIZES (text bytes, default "64 4096"),
#        MESSAGES (100), BUILD (the build folder whose chat_server runs, default build), SERVERS (to run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
sub_counts=${SUBSCRIBERS:-5000 10000}
sizes=${SIZES:-64 4096}
msgs=${MESSAGES:-100}
corvane_build=${BUILD:-build}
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
max_subs=$(printf '%s\n' $sub_counts | sort -n | tail -1)
if (($(ulimit -n) < max_subs + 100)); then  # (per process: the client and each server hold one each)
  echo "the descriptor limit ($(ulimit -n)) is too low for $max_subs subscribers; set SUBSCRIBERS lower" >&2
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
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

run() {  # run NAME -> "deliveries/s idle-KiB-per-connection peak-KiB-per-connection" or "failed failed failed"
  local name=$1 port
  port=$(free_port 19500)
  case $name in
    corvane) "$corvane_build/examples/chat_server" --port "$port" --uring 1 >"$work/$name.log" 2>&1 & ;;
    corvane-epoll) "$corvane_build/examples/chat_server" --port "$port" --epoll 1 >"$work/$name.log" 2>&1 & ;;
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
  local idle peak
  idle=$(rss_kib "$server_pid")
  touch "$ready.go"
  wait "$load" || true
  peak=$(hwm_kib "$server_pid")
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  local result
  result=$(grep '^RESULT' "$work/load.log" || true)
  if [[ $result != *complete=1* ]]; then
    echo "$name: run incomplete:" >&2
    sed 's/^/  /' "$work/load.log" >&2
    echo "failed failed failed"
    return
  fi
  echo "$(sed -E 's/.*deliveries_per_s=([0-9.]+).*/\1/' <<<"$result")" \
    "$(awk -v a="$before" -v b="$idle" -v n="$subs" 'BEGIN { printf "%.1f", (b - a) / (n + 1) }')" \
    "$(awk -v a="$before" -v b="$peak" -v n="$subs" 'BEGIN { printf "%.1f", (b - a) / (n + 1) }')"
}

median() {
  local -a v
  read -ra v <<<"$1"
  if [[ " $1 " == *" failed "* || " $1 " == *" n/a "* ]]; then echo n/a; return; fi
  printf '%s\n' "${v[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { [[ $1 == failed || $2 == failed ]] && { echo n/a; return; }; awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

read -ra servers <<<"${SERVERS:-corvane corvane-epoll beast node-ws}"
summary=$work/summary
for subs in $sub_counts; do
  for size in $sizes; do
    text=$(head -c "$size" /dev/zero | tr '\0' x)
    # What ours delivers for that text: {"op":"message","from":"<32 hex digits>","text":"<text>"}.
    delivered_len=$((24 + 32 + 10 + ${#text} + 2))
    peer_text=$(head -c "$delivered_len" /dev/zero | tr '\0' y)
    declare -A rate=() ratios=() mem=() peak=()
    for round in $(seq 1 "$rounds"); do
      for name in "${servers[@]}"; do
        read -r r m p <<<"$(run "$name")"
        rate[$name]=$r
        mem[$name]+="$m "
        peak[$name]+="$p "
      done
      for name in "${servers[@]}"; do
        q=n/a; [[ -n ${rate[beast]:-} ]] && q=$(ratio "${rate[$name]}" "${rate[beast]}")
        ratios[$name]+="$q "
        printf 'N=%-6d %5d B round %d  %-13s %12s deliveries/s  %6s x beast  %7s KiB idle  %7s KiB peak per connection\n' \
          "$subs" "$size" "$round" "$name" "${rate[$name]}" "$q" "$(awk '{print $NF}' <<<"${mem[$name]}")" \
          "$(awk '{print $NF}' <<<"${peak[$name]}")"
      done
    done
    for name in "${servers[@]}"; do
      printf '%-6d %7d %-13s %14s %16s %16s\n' "$subs" "$delivered_len" "$name" "$(median "${ratios[$name]}")" \
        "$(median "${mem[$name]}")" "$(median "${peak[$name]}")" >>"$summary"
    done
  done
done
echo
echo "$msgs messages per run, one server thread; medians of $rounds round(s): per-round ratio of deliveries/s to beast's"
printf '%-6s %7s %-13s %14s %16s %16s\n' subs bytes server "x beast" "KiB/conn idle" "KiB/conn peak"
cat "$summary"
