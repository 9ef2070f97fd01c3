#!/usr/bin/env bash
# Hostile peers, side by side: what each server does with them, its CPU time and its memory. Every server is
# started fresh for each load, one at a time, on loopback.
#  - Rapid reset: one h2c connection sends HEADERS (a GET) and RST_STREAM(CANCEL) at once, for up to 50,000 streams,
#    without waiting (bench/hostile_h2.py reset). How many streams the server took before its GOAWAY or close, or
#    "never"; its CPU time and RSS growth (peak, and after).
#    Ours (http_hello --http2: a thread per connection, --epoll 1, --uring 1) against nghttpd and h2o.
#  - Unfinished bodies: one h2c connection opens 50 POST streams, sends each 8 MiB of DATA as the windows allow and
#    never ends them, then holds the connection 5 s (bench/hostile_h2.py bodies). How much the server accepted,
#    its RSS growth when sending stopped and after the hold, CPU time, whether it closed. Same servers, plus ours
#    with uploads to disk (--upload-dir, POST /file).
#  - Churn: 4,000 WebSocket connections, 50 at a time, that each upgrade, echo one 60 KiB text and close
#    (bench/ws_churn.mjs). The server's RSS growth right after and 5 s later, its CPU time, the run's time.
#    Ours (echo_server: threads, --epoll 2, --uring 2) against Node's `ws` (bench/peers/ws_echo.mjs).
# Targets: ours ends a rapid-reset connection no later than nghttpd does; churn growth at most Node ws's.
# Usage: bench/hostile.sh    env: STREAMS (50000), BODIES (50), BODY_SIZE (8M; as numfmt --from=iec reads),
#   CONNS (4000), MESSAGE (61440 octets), HOLD (5 seconds), BODY_PATH (/index.html: a file every server serves)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
streams=${STREAMS:-50000}
bodies=${BODIES:-50}
body_size=$(numfmt --from=iec "${BODY_SIZE:-8M}")
conns=${CONNS:-4000}
message=${MESSAGE:-61440}
hold=${HOLD:-5}
body_path=${BODY_PATH:-/index.html}
python=/usr/bin/python3

for p in nghttp2-server h2o python3-hyperframe python3-hpack; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null; }
done
command -v node >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null; }
[[ -f tests/interop/node_modules/ws/package.json ]] ||
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
if [[ -f build/build.ninja ]]; then
  cmake --build build --target http_hello echo_server >/dev/null
else
  tools/setup.sh >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-hostile-XXXXXX")
pid=
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/docs" "$work/up"
head -c 600 /dev/zero | tr '\0' 'x' | sed 's/^/<html><body>/; s/$/<\/body><\/html>\n/' >"$work/docs/index.html"

free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_listen() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
hz=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }  # all threads, user + system
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# start NAME: one server, its port in $port, its pid in $pid.
start() {
  local name=$1
  port=$(free_port)
  local hello=("$root/build/examples/http_hello" --port "$port" --http2 --document-root "$work/docs")
  local echo=("$root/build/examples/echo_server" --port "$port" --bind 127.0.0.1)
  local cmd
  case $name in
    corvane-threads) cmd=("${hello[@]}" --threads) ;;
    corvane-epoll) cmd=("${hello[@]}" --epoll 1) ;;
    corvane-uring) cmd=("${hello[@]}" --uring 1) ;;
    corvane-upload) cmd=("${hello[@]}" --epoll 1 --upload-dir "$work/up") ;;
    nghttpd) cmd=(nghttpd -n 1 --no-tls -a 127.0.0.1 -d "$work/docs" "$port") ;;
    h2o)
      {
        echo "num-threads: 1"
        echo "error-log: $work/h2o-error.log"
        [[ $(id -u) -eq 0 ]] && echo "user: root"  # (as root it would move to nobody, who cannot read the work folder)
        echo "listen:"
        echo "  host: 127.0.0.1"
        echo "  port: $port"
        echo "hosts:"
        echo "  default:"
        echo "    paths:"
        echo "      /:"
        echo "        file.dir: $work/docs"
      } >"$work/h2o.conf"
      cmd=(h2o -c "$work/h2o.conf")
      ;;
    echo-threads) cmd=("${echo[@]}" --threads) ;;
    echo-epoll) cmd=("${echo[@]}" --epoll 2) ;;
    echo-uring) cmd=("${echo[@]}" --uring 2) ;;
    node-ws) cmd=(node bench/peers/ws_echo.mjs "$port") ;;
  esac
  "${cmd[@]}" >"$work/$name.log" 2>&1 &
  pid=$!
  wait_listen "$port" || { echo "$name did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
  sleep 0.3  # (start-up allocations settle before the baseline RSS)
}
# stop: $died is "" if the server was still running, else how it ended (a crash under load is a result).
stop() {
  died=""
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    local rc=0
    wait "$pid" 2>/dev/null || rc=$?
    died="the server exited ($rc)"
  fi
  pid=
  rm -rf "${work:?}/up/"*
}
field() { sed -nE "s/.*(^| )$1=([^ ]*).*/\\2/p" <<<"$2"; }  # field KEY LINE
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# Rapid reset.
declare -A reset_streams reset_ms reset_died
h2_servers=(corvane-threads corvane-epoll corvane-uring nghttpd h2o)
rows=()
for name in "${h2_servers[@]}"; do
  start "$name"
  line=$(timeout 120 "$python" bench/hostile_h2.py reset --port "$port" --pid "$pid" --streams "$streams" \
    --path /index.html 2>"$work/client.log") || line=""
  stop
  [[ -n $line ]] || { echo "$name: the client failed:" >&2; cat "$work/client.log" >&2; line="ended=client failed"; }
  ended=${line#*ended=}
  [[ -n $died ]] && ended="$ended; $died"
  # Streams the server took before it ended the connection (never, or unknown if it closed without a GOAWAY).
  reset_streams[$name]=$(field end_streams "$line")
  reset_ms[$name]=$(field end_ms "$line")
  reset_died[$name]=$died
  rows+=("$(printf '%-16s %10s %9s %8s %11s %12s   %s' "$name" "$(field responses "$line")" "$(field run_ms "$line")" \
    "$(field cpu_s "$line")" "$(mib "$(field rss_peak_kib "$line")")" "$(mib "$(field rss_after_kib "$line")")" "$ended")")
done
echo
echo "Rapid reset: one h2c connection, HEADERS + RST_STREAM(CANCEL) x $streams, pipelined"
echo "(responses: HEADERS the server sent; run: until the server read our closing PING, or 2 s after its GOAWAY;"
echo " CPU: all the server's threads; RSS growth over the server's RSS before the run, peak sampled every 20 ms)"
printf '%-16s %10s %9s %8s %11s %12s   %s\n' server responses "run ms" "CPU s" "RSS peak MiB" "RSS after MiB" \
  "what the server did"
printf '%s\n' "${rows[@]}"

# Unfinished bodies.
rows=()
for name in "${h2_servers[@]}" corvane-upload; do
  path=$body_path
  [[ $name == corvane-upload ]] && path=/file
  start "$name"
  line=$(timeout 120 "$python" bench/hostile_h2.py bodies --port "$port" --pid "$pid" --streams "$bodies" \
    --size "$body_size" --hold "$hold" --path "$path" 2>"$work/client.log") || line=""
  stop
  [[ -n $line ]] || { echo "$name: the client failed:" >&2; cat "$work/client.log" >&2; line="ended=client failed"; }
  ended=${line#*ended=}
  [[ -n $died ]] && ended="$ended; $died"
  rows+=("$(printf '%-16s %-12s %14s %9s %8s %8s %12s %14s   %s' "$name" "$path" \
    "$(field accepted_mib "$line")/$(field of_mib "$line")" "$(field answered "$line")/$(field reset "$line")" \
    "$(field send_ms "$line")" "$(field cpu_s "$line")" "$(mib "$(field rss_sent_kib "$line")")" \
    "$(mib "$(field rss_held_kib "$line")")" "$ended")")
done
echo
echo "Unfinished bodies: one h2c connection, $bodies POST streams of $(numfmt --to=iec-i --suffix=B "$body_size") each as the windows"
echo "allow, never END_STREAM, then held ${hold} s (accepted: DATA the server's windows let us send; answered/reset:"
echo "responses and RST_STREAMs from the server; sending: until all was sent or 2 s without new window)"
printf '%-16s %-12s %14s %9s %8s %8s %12s %14s   %s\n' server path "accepted MiB" ans/reset "send ms" "CPU s" \
  "RSS +MiB" "RSS +MiB ${hold}s" "what the server did"
printf '%s\n' "${rows[@]}"

# Churn.
declare -A churn_after churn_held churn_bad
rows=()
for name in echo-threads echo-epoll echo-uring node-ws; do
  start "$name"
  rss0=$(rss_kib "$pid")
  t0=$(cpu_ticks "$pid")
  line=$(timeout 300 node bench/ws_churn.mjs "$port" "$conns" "$message" 50 2>"$work/client.log") || line=""
  if kill -0 "$pid" 2>/dev/null; then
    t1=$(cpu_ticks "$pid")
    rss1=$(rss_kib "$pid")
    sleep "$hold"
    rss2=$(rss_kib "$pid")
  else
    t1=$t0 rss1=$rss0 rss2=$rss0
  fi
  stop
  [[ -n $line ]] || { echo "$name: the client failed:" >&2; cat "$work/client.log" >&2; line="ok=0 failed=$conns"; }
  churn_after[$name]=$((rss1 - rss0))
  churn_held[$name]=$((rss2 - rss0))
  churn_bad[$name]=$(field failed "$line")
  [[ -n $died ]] && churn_bad[$name]=$died
  rows+=("$(printf '%-16s %6s %7s %8s %8s %10s %14s   %s' "$name" "$(field ok "$line")" "$(field failed "$line")" \
    "$(field run_ms "$line")" "$(awk -v t=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')" \
    "$(mib $((rss1 - rss0)))" "$(mib $((rss2 - rss0)))" "$(field errors "$line") $died")")
done
echo
echo "Churn: $conns WebSocket connections, 50 at a time, each upgrades, echoes one $message-octet text and closes"
echo "(ours: echo_server on a thread per connection, --epoll 2, --uring 2; RSS growth over the server's RSS before)"
printf '%-16s %6s %7s %8s %8s %10s %14s\n' server ok failed "run ms" "CPU s" "RSS +MiB" "RSS +MiB ${hold}s"
printf '%s\n' "${rows[@]}"

echo
# Ours ends a rapid reset no later than nghttpd: in streams, or in time when a server closed without a GOAWAY.
ng=${reset_streams[nghttpd]:-unknown} ng_ms=${reset_ms[nghttpd]:--}
for name in corvane-threads corvane-epoll corvane-uring; do
  v=${reset_streams[$name]:-unknown} ms=${reset_ms[$name]:--}
  if [[ -n ${reset_died[$name]} ]]; then verdict="missed (${reset_died[$name]})"
  elif [[ $ng == never ]]; then verdict=met
  elif [[ $v == never ]]; then verdict=missed
  elif [[ $v =~ ^[0-9]+$ && $ng =~ ^[0-9]+$ ]]; then ((v <= ng)) && verdict=met || verdict=missed
  elif [[ $ms =~ ^[0-9]+$ && $ng_ms =~ ^[0-9]+$ ]]; then ((ms <= ng_ms)) && verdict="met (by time)" || verdict="missed (by time)"
  else verdict=unknown
  fi
  printf 'target: %-16s ends a rapid reset after %s streams (%s ms), nghttpd after %s (%s ms): %s\n' "$name" "$v" "$ms" \
    "$ng" "$ng_ms" "$verdict"
done
# Churn growth at most Node ws's: right after the run and once settled; a server that failed connections misses.
for name in echo-threads echo-epoll echo-uring; do
  verdict=met
  if [[ ${churn_bad[$name]} != 0 ]]; then verdict="missed (failed: ${churn_bad[$name]})"
  elif ((churn_after[$name] > churn_after[node-ws] || churn_held[$name] > churn_held[node-ws])); then verdict=missed
  fi
  printf 'target: %-16s churn growth %s MiB, %s MiB after %s s; Node ws %s MiB, %s MiB: %s\n' "$name" \
    "$(mib "${churn_after[$name]}")" "$(mib "${churn_held[$name]}")" "$hold" "$(mib "${churn_after[node-ws]}")" \
    "$(mib "${churn_held[node-ws]}")" "$verdict"
done
