#!/usr/bin/env bash
# One multipart upload with curl over loopback to our upload program and to nginx storing request bodies in
# files, in the same run. Prints wall time, throughput and peak RSS for both, and for ours the time from the
# answer to the extracted file being complete.
# Usage: bench/upload.sh [size, default 4G]   (sizes as understood by truncate: 512M, 4G, ...; LOOPS=N loop threads,
#        ROUNDS=N rounds; BASE=path/to/another/kfxHTTPPostBigFile runs that build too, alternating with ours in each
#        round, to compare two builds in the same run). Run it under taskset to pin server and clients together.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-4G}
for p in nginx-light curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
tools/setup.sh >/dev/null
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-upload-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; tail -3 "$work/nginx-error.log" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/src" "$work/ours" "$work/nginx/body"
chmod 755 "$work"; chown -R nobody "$work/nginx" 2>/dev/null || chmod -R 777 "$work/nginx"
# Random data, so that nothing on the way can take a shortcut through zero pages.
head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$work/src/upload.bin"
bytes=$(stat -c %s "$work/src/upload.bin")

peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
settle() { sync; sleep 2; }  # each leg starts with nothing left to write back from the one before

# Ours: the upload program itself, run headless in its own folder; started for each leg (BASE shares the port).
ourpid=""
start_ours() {
  (cd "$work/ours" && exec "$1" --headless --bind 127.0.0.1 --iocp "${LOOPS:-1}" >>"$work/ours.log" 2>&1) &
  ourpid=$!; pids+=($ourpid)
  for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:5555/ && return; sleep 0.05; done
  echo "the upload program did not start"; exit 1
}
stop_ours() { kill "$ourpid" 2>/dev/null || true; wait "$ourpid" 2>/dev/null || true; }

# nginx: request bodies kept in files, as the comparison asks; the answer comes once the body is stored.
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/body;
  client_body_in_file_only on;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:18082;
    location /file { proxy_pass http://127.0.0.1:18083; }
  }
  server {
    listen 127.0.0.1:18083;
    location / { return 200 "File Received"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for i in $(seq 1 100); do [[ -s "$work/nginx.pid" ]] && break; sleep 0.05; done
worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)

rounds=${ROUNDS:-2}
ours_bin="$root/build/kfxHTTPPostBigFile"
ng_ok="body file complete"
declare -A times extr rss ok
# One upload to a build of ours: curl's time to the answer, then the time until the extracted file is complete.
leg_ours() {  # name binary
  start_ours "$2"
  settle
  local t0 t1 t2 deadline
  t0=$(now)
  (cd "$work/src" && curl -s -o "$work/ours.answer" -F file_1=@upload.bin http://127.0.0.1:5555/file)
  t1=$(now)
  # The extraction ends when the body file is gone and the output has its full size.
  deadline=$(( $(date +%s) + 600 ))
  while [[ $(stat -c %s "$work/ours/upload.bin" 2>/dev/null || echo 0) -ne $bytes ]] || compgen -G "$work/ours/*.kfx_ps" >/dev/null; do
    (( $(date +%s) < deadline )) || { echo "extraction did not finish; answer: $(cat "$work/ours.answer")"; exit 1; }
    sleep 0.005
  done
  t2=$(now)
  cmp -s "$work/ours/upload.bin" "$work/src/upload.bin" || ok[$1]=DIFFERENT
  rm -f "$work/ours/upload.bin"
  rss[$1]=$(peak_rss_kb "$ourpid")
  stop_ours
  times[$1]+="$(echo "$t1 - $t0" | bc) "; extr[$1]+="$(echo "$t2 - $t1" | bc) "
}
leg_nginx() {
  settle
  local t3 t4 stored
  t3=$(now)
  (cd "$work/src" && curl -s -o "$work/nginx.answer" -F file_1=@upload.bin http://127.0.0.1:18082/file)
  t4=$(now)
  # With client_body_in_file_only on, nginx keeps the body file: it must hold the whole body.
  stored=$(find "$work/nginx/body" -type f -printf '%s\n' | sort -n | tail -1)
  [[ ${stored:-0} -ge $bytes ]] || ng_ok="body file INCOMPLETE (${stored:-0} bytes)"
  find "$work/nginx/body" -type f -delete
  times[nginx]+="$(echo "$t4 - $t3" | bc) "
}
builds=(corvane); [[ -n "${BASE:-}" ]] && builds=(base corvane)
for ((r = 1; r <= rounds; r++)); do
  # Alternate the order of the builds, so neither always follows the nginx leg (the disk's write-back).
  order=("${builds[@]}"); (( r % 2 == 0 )) && [[ ${#builds[@]} -eq 2 ]] && order=(corvane base)
  for b in "${order[@]}"; do
    if [[ $b == base ]]; then leg_ours base "$BASE"; else leg_ours corvane "$ours_bin"; fi
  done
  leg_nginx
  line="round $r:"
  for b in "${builds[@]}"; do
    o=$(echo ${times[$b]} | awk '{print $NF}'); x=$(echo ${extr[$b]} | awk '{print $NF}')
    line+=" $b $o s (extraction $x s),"
  done
  echo "$line nginx $(echo ${times[nginx]} | awk '{print $NF}') s"
done
ng_rss=$(peak_rss_kb "$worker")

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "upload: $(( bytes / 1048576 )) MiB of random data, curl -F over loopback, $rounds rounds (ratio = nginx time / ours: above 1 is faster than nginx)"
for b in "${builds[@]}"; do
  read -ra ot <<<"${times[$b]}"; read -ra nt <<<"${times[nginx]}"; read -ra xt <<<"${extr[$b]}"
  ratios=""; for i in "${!ot[@]}"; do ratios+="$(echo "scale=3; ${nt[$i]} / ${ot[$i]}" | bc) "; done
  mo=$(echo "${times[$b]}" | median); mx=$(echo "${extr[$b]}" | median); mr=$(echo "$ratios" | median)
  awk -v b="$bytes" -v o="$mo" -v x="$mx" -v rs="${rss[$b]}" -v ok="${ok[$b]:-identical}" -v name="$b" -v rr="$ratios" -v mr="$mr" 'BEGIN {
    mib = b / 1048576
    printf "%s: median %.2f s, %.0f MiB/s, peak RSS %.1f MiB; extraction after the answer: median %.3f s; file %s\n", name, o, mib / o, rs / 1024, x, ok
    printf "%s: per-round ratios to nginx: %s; median %.2f\n", name, rr, mr
  }'
  echo "$b: per-round extraction after the answer (s): ${extr[$b]}"
done
awk -v b="$bytes" -v n="$(echo "${times[nginx]}" | median)" -v nrss="$ng_rss" -v nok="$ng_ok" 'BEGIN {
  mib = b / 1048576
  printf "nginx:   median %.2f s, %.0f MiB/s, peak RSS %.1f MiB (worker); %s\n", n, mib / n, nrss / 1024, nok
}'
echo "nginx: per-round times (s): ${times[nginx]}"
