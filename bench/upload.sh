#!/usr/bin/env bash
# One multipart upload with curl over loopback to our upload program and to nginx storing request bodies in
# files, in the same run. Prints wall time, throughput and peak RSS for both, and for ours the time from the
# answer to the extracted file being complete.
# Usage: bench/upload.sh [size, default 4G]   (sizes as understood by truncate: 512M, 4G, ...)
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
# Each leg starts with nothing waiting to be written back, so neither pays for the other's writes.
sync

peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }

# Ours: the upload program itself, run headless in its own folder.
(cd "$work/ours" && exec "$root/build/kfxHTTPPostBigFile" --headless --bind 127.0.0.1 >"$work/ours.log" 2>&1) &
ourpid=$!; pids+=($ourpid)
for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:5555/ && break; sleep 0.05; done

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
our_rss=$(peak_rss_kb $ourpid)
cmp -s "$work/ours/upload.bin" "$work/src/upload.bin" && our_ok=identical || our_ok=DIFFERENT
rm -f "$work/ours/upload.bin"
sync

# nginx: request bodies kept in files, as the comparison asks.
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
  client_body_buffer_size 128k;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:18082;
    location /file {
      # Reading the body into its file happens before the handler answers.
      client_body_in_file_only on;
      proxy_pass http://127.0.0.1:18083;
      proxy_request_buffering on;
    }
  }
  server {
    listen 127.0.0.1:18083;
    location / { return 200 "File Received"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5
for i in $(seq 1 100); do [[ -s "$work/nginx.pid" ]] && break; sleep 0.05; done
worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
t3=$(now)
(cd "$work/src" && curl -s -o "$work/nginx.answer" -F file_1=@upload.bin http://127.0.0.1:18082/file)
t4=$(now)
ng_rss=$(peak_rss_kb "$worker")
# With client_body_in_file_only on, nginx keeps the body file: it must hold the whole body.
stored=$(find "$work/nginx/body" -type f -printf '%s\n' | sort -n | tail -1)
[[ ${stored:-0} -ge $bytes ]] && ng_ok="body file complete" || ng_ok="body file INCOMPLETE (${stored:-0} bytes)"

awk -v b="$bytes" -v o="$(echo "$t1 - $t0" | bc)" -v x="$(echo "$t2 - $t1" | bc)" -v n="$(echo "$t4 - $t3" | bc)" \
    -v orss="$our_rss" -v nrss="$ng_rss" -v ok="$our_ok" -v nok="$ng_ok" 'BEGIN {
  mib = b / 1048576
  printf "upload: %.0f MiB of random data, curl -F over loopback\n", mib
  printf "corvane: %.2f s, %.0f MiB/s, peak RSS %.1f MiB; extraction after the answer %.2f s (%.2fx receive time); file %s\n", o, mib / o, orss / 1024, x, x / o, ok
  printf "nginx:   %.2f s, %.0f MiB/s, peak RSS %.1f MiB (worker); %s\n", n, mib / n, nrss / 1024, nok
  printf "throughput ratio corvane/nginx: %.2f\n", n / o
}'
