#!/usr/bin/env bash
# Small keep-alive GETs with wrk against our server and nginx, in the same run on this machine.
# Usage: bench/http_get.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}; conns=${2:-50}
for p in wrk nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
tools/setup.sh >/dev/null
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:18081;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
build/examples/http_hello --port 18080 >/dev/null &
pids+=($!)
sleep 1

run() {  # run URL -> requests/s
  wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ours=$(run http://127.0.0.1:18080/)
theirs=$(run http://127.0.0.1:18081/)
echo "connections: $conns, duration: ${secs}s each, 2 cores shared by client and server"
echo "corvane: $ours requests/s"
echo "nginx:   $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio corvane/nginx: %.2f\n", a / b }'
