#!/usr/bin/env bash
# HTTP/2: small GETs with h2load (100 concurrent streams: 10 connections x 10 streams), h2c and over TLS, against
# nghttpd and h2o serving the same file, one server thread each, in the same run: ours with its handlers on the
# loop thread (as the others serve files) and as "corvane-wo" with them on work-operation threads (the default;
# a document-root file kept in memory needs no handler, so both answer it where it is read).
# Then a multipart upload with curl over HTTP/2 against the same over HTTP/1.1 to our server (saved to disk,
# compared byte for byte), the two taking turns for the same number of rounds.
# Prints requests/s and the server's CPU time per request for each server with their ratios to nghttpd and h2o,
# and the upload throughputs and their ratio.
# Usage: bench/h2.sh [rounds, default 3]    env: REQUESTS (200000), UPLOAD (1G; sizes as numfmt --from=iec reads; 0: no upload),
#   BUILD (the build folder of ours, default build), BASELINE (another build folder: its http_hello runs in the same
#   rounds as "base" and "base-wo", for a before/after comparison that the host's drift does not blur)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
build=$(realpath "${BUILD:-build}")
baseline=${BASELINE:+$(realpath "$BASELINE")}
requests=${REQUESTS:-200000}
upload=${UPLOAD:-1G}
for p in nghttp2-client nghttp2-server h2o curl openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null; }
done
tools/setup.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-h2-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docs" "$work/up"
# The page every server serves: a small HTML file, as a typical first request would fetch.
head -c 600 /dev/zero | tr '\0' 'x' | sed 's/^/<html><body>/; s/$/<\/body><\/html>\n/' >"$work/docs/index.html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_listen() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start NAME TLS(0|1): one server, its port in $port, its pid in $pid.
start() {
  local name=$1 tls=$2
  port=$(free_port)
  case $name in
    corvane | corvane-wo | base | base-wo)
      local t=() bin=$build
      [[ $name == base* ]] && bin=$baseline
      ((tls)) && t=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
      [[ $name == corvane || $name == base ]] && t+=(--inline)
      "$bin/examples/http_hello" --port "$port" --http2 --epoll 1 --document-root "$work/docs" "${t[@]}" \
        >"$work/$name.log" 2>&1 &
      ;;
    nghttpd)
      if ((tls)); then nghttpd -n 1 -d "$work/docs" "$port" "$work/key.pem" "$work/cert.pem" >"$work/$name.log" 2>&1 &
      else nghttpd -n 1 --no-tls -d "$work/docs" "$port" >"$work/$name.log" 2>&1 &
      fi
      ;;
    h2o)
      {
        echo "num-threads: 1"
        echo "error-log: $work/h2o-error.log"
        [[ $(id -u) -eq 0 ]] && echo "user: root"  # (as root it would move to nobody, who cannot read the work folder)
        echo "listen:"
        echo "  host: 127.0.0.1"
        echo "  port: $port"
        if ((tls)); then
          echo "  ssl:"
          echo "    certificate-file: $work/cert.pem"
          echo "    key-file: $work/key.pem"
          echo "    ocsp-update-interval: 0"
        fi
        echo "hosts:"
        echo "  default:"
        echo "    paths:"
        echo "      /:"
        echo "        file.dir: $work/docs"
      } >"$work/h2o.conf"
      h2o -c "$work/h2o.conf" >"$work/$name.log" 2>&1 &
      ;;
  esac
  pid=$!
  pids+=("$pid")
  wait_listen "$port" || { echo "$name did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

# load URL: requests per second from h2load; a run with failed or errored requests counts as 0.
load() {
  local out
  out=$(h2load -n "$requests" -c 10 -m 10 "$1" 2>&1)
  if ! grep -qE 'requests: [0-9]+ total, [0-9]+ started, [0-9]+ done, [0-9]+ succeeded, 0 failed, 0 errored' <<<"$out"; then
    grep -E '^requests:|^status' <<<"$out" >&2
    echo 0
    return
  fi
  sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out"
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# CPU time of a process so far (all its threads, user and system), in clock ticks.
hz=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

servers="corvane corvane-wo nghttpd h2o"
[[ -n $baseline ]] && servers="base base-wo $servers"
declare -A rps cpu
for mode in h2c tls; do
  tls=0; scheme=http
  [[ $mode == tls ]] && { tls=1; scheme=https; }
  for name in $servers; do : >"$work/$name.$mode"; : >"$work/$name.$mode.cpu"; done
  for r in $(seq "$rounds"); do
    for name in $servers; do
      start "$name" "$tls"
      load "$scheme://127.0.0.1:$port/index.html" >/dev/null  # warm-up
      t0=$(cpu_ticks "$pid")
      v=$(load "$scheme://127.0.0.1:$port/index.html")
      t1=$(cpu_ticks "$pid")
      stop
      us=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}')
      echo "$v" >>"$work/$name.$mode"
      echo "$us" >>"$work/$name.$mode.cpu"
      printf 'round %d  %-4s %-10s %12s req/s  %6s us CPU/request\n' "$r" "$mode" "$name" "$v" "$us"
    done
  done
  for name in $servers; do
    rps[$name.$mode]=$(median <"$work/$name.$mode")
    cpu[$name.$mode]=$(median <"$work/$name.$mode.cpu")
  done
done

# Ratios to nghttpd and h2o are taken round by round (the servers of a round run one after another, so the host's speed,
# which drifts by a third over minutes here, cancels out), and their median is shown.
ratio() { paste "$work/$1" "$work/$2" | awk '{print ($2 > 0 ? $1 / $2 : 0)}' | median; }
echo
echo "h2load -n $requests -c 10 -m 10, one server thread each; median of $rounds round(s)"
echo "(CPU per request: every thread of the server, user and system; ratios: median of the per-round ratios)"
printf '%-6s %-11s %12s %10s %10s %14s %10s %10s\n' mode server "requests/s" "vs nghttpd" "vs h2o" "us CPU/req" \
  "vs nghttpd" "vs h2o"
for mode in h2c tls; do
  for name in $servers; do
    printf '%-6s %-11s %12.0f %10.2f %10.2f %14s %10.2f %10.2f\n' "$mode" "$name" "${rps[$name.$mode]}" \
      "$(ratio "$name.$mode" "nghttpd.$mode")" "$(ratio "$name.$mode" "h2o.$mode")" "${cpu[$name.$mode]}" \
      "$(ratio "$name.$mode.cpu" "nghttpd.$mode.cpu")" "$(ratio "$name.$mode.cpu" "h2o.$mode.cpu")"
  done
done
if [[ -n $baseline ]]; then
  echo "ours against the baseline build, same rounds (CPU per request; below 1 is less):"
  for mode in h2c tls; do
    printf '%-6s corvane/base %6.2f   corvane-wo/base-wo %6.2f\n' "$mode" "$(ratio "corvane.$mode.cpu" "base.$mode.cpu")" \
      "$(ratio "corvane-wo.$mode.cpu" "base-wo.$mode.cpu")"
  done
fi

[[ $upload == 0 ]] && exit 0
# The upload: the same file over HTTP/2 (prior knowledge) and HTTP/1.1 to our server, saved to disk.
head -c "$(numfmt --from=iec "$upload")" /dev/urandom >"$work/upload.bin"
bytes=$(stat -c %s "$work/upload.bin")
port=$(free_port)
"$build/examples/http_hello" --port "$port" --http2 --epoll 1 --upload-dir "$work/up" >"$work/upload.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_listen "$port"
# The disk's write-back makes single uploads vary a lot: the protocols take turns, the median of the rounds counts.
declare -A mbps
for r in $(seq "$rounds"); do
  for proto in http2 http1.1; do
    flag=--http2-prior-knowledge
    [[ $proto == http1.1 ]] && flag=--http1.1
    rm -f "$work/up/upload.bin"
    sync
    t0=$(date +%s.%N)
    code=$(curl -s -o /dev/null -w '%{http_code}' "$flag" -F "file_1=@$work/upload.bin" "http://127.0.0.1:$port/file")
    # Done when the file is saved whole (over HTTP/1.1 the answer may come before the extraction ends).
    for _ in $(seq 6000); do
      [[ $(stat -c %s "$work/up/upload.bin" 2>/dev/null || echo 0) -eq $bytes ]] && break
      sleep 0.01
    done
    t1=$(date +%s.%N)
    same=no
    cmp -s "$work/upload.bin" "$work/up/upload.bin" && same=yes
    v=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN {printf "%.1f", b / (z - a) / 1048576}')
    echo "$v" >>"$work/upload.$proto"
    printf 'round %d  upload %-8s %s  %8s MiB/s  saved byte-identical: %s  server VmHWM %s kB\n' "$r" "$proto" "$code" \
      "$v" "$same" "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
  done
done
for proto in http2 http1.1; do
  mbps[$proto]=$(median <"$work/upload.$proto")
  printf 'upload %-8s median %8s MiB/s\n' "$proto" "${mbps[$proto]}"
done
printf 'upload over HTTP/2 vs HTTP/1.1 (median of the per-round ratios): %.2f\n' "$(ratio upload.http2 upload.http1.1)"
