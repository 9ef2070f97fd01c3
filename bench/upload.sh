#!/usr/bin/env bash
# One multipart upload with curl over loopback to our upload program and to nginx storing request bodies in
# files, in the same run. Prints wall time, throughput and peak RSS for both, and for ours the time from the
# answer to the extracted file being complete.
# Usage: bench/upload.sh [size, default 4G]   (sizes as understood by truncate: 512M, 4G, ...; LOOPS=N loop threads)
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

# Ours: the upload program itself, run headless in its own folder.
(cd "$work/ours" && exec "$root/build/kfxHTTPPostBigFile" --headless --bind 127.0.0.1 --iocp "${LOOPS:-1}" >"$work/ours.log" 2>&1) &
ourpid=$!; pids+=($ourpid)
for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:5555/ && break; sleep 0.05; done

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
best_ours=""; best_x=""; best_ng=""; our_ok=identical; ng_ok="body file complete"
better() { [[ -z "$1" ]] || (( $(echo "$2 < $1" | bc) )); }
for ((r = 1; r <= rounds; r++)); do
  settle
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
  cmp -s "$work/ours/upload.bin" "$work/src/upload.bin" || our_ok=DIFFERENT
  rm -f "$work/ours/upload.bin"
  o=$(echo "$t1 - $t0" | bc); x=$(echo "$t2 - $t1" | bc)
  if better "$best_ours" "$o"; then best_ours=$o; best_x=$x; fi

  settle
  t3=$(now)
  (cd "$work/src" && curl -s -o "$work/nginx.answer" -F file_1=@upload.bin http://127.0.0.1:18082/file)
  t4=$(now)
  # With client_body_in_file_only on, nginx keeps the body file: it must hold the whole body.
  stored=$(find "$work/nginx/body" -type f -printf '%s\n' | sort -n | tail -1)
  [[ ${stored:-0} -ge $bytes ]] || ng_ok="body file INCOMPLETE (${stored:-0} bytes)"
  find "$work/nginx/body" -type f -delete
  n=$(echo "$t4 - $t3" | bc)
  if better "$best_ng" "$n"; then best_ng=$n; fi
  echo "round $r: corvane $o s (extraction $x s), nginx $n s"
done
our_rss=$(peak_rss_kb $ourpid)
ng_rss=$(peak_rss_kb "$worker")

awk -v b="$bytes" -v o="$best_ours" -v x="$best_x" -v n="$best_ng" -v orss="$our_rss" -v nrss="$ng_rss" \
    -v ok="$our_ok" -v nok="$ng_ok" -v r="$rounds" 'BEGIN {
  mib = b / 1048576
  printf "upload: %.0f MiB of random data, curl -F over loopback, best of %d alternating rounds\n", mib, r
  printf "corvane: %.2f s, %.0f MiB/s, peak RSS %.1f MiB; extraction after the answer %.2f s (%.2fx receive time); file %s\n", o, mib / o, orss / 1024, x, x / o, ok
  printf "nginx:   %.2f s, %.0f MiB/s, peak RSS %.1f MiB (worker); %s\n", n, mib / n, nrss / 1024, nok
  printf "throughput ratio corvane/nginx: %.2f\n", n / o
}'
