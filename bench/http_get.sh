#!/usr/bin/env bash
# Small keep-alive GETs with wrk against our server on its event loops and nginx, in the same run on this machine:
# 1 nginx worker against 1 loop thread, then 2 against 2, at 50 and 1,000 connections. Ours runs twice: with its
# handler on the work-operation threads (the default) and with the handler inline on the loop
# (IOHandlerOptions.IOCP.InlineHandlers, for handlers that never block).
# Usage: bench/http_get.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-8}
for p in wrk nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
tools/setup.sh >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

nginx_conf() {  # nginx_conf WORKERS
  cat >"$work/nginx.conf" <<CONF
worker_processes $1;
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
}
run() {  # run URL CONNECTIONS -> requests/s
  wrk -t2 -c"$2" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
started() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

echo "wrk -t2, ${secs}s each; 2 cores shared by client and server"
printf '%-7s %6s %14s %14s %14s %10s %10s\n' threads conns nginx corvane "corvane-inline" ratio ratio-inline
for n in 1 2; do
  nginx_conf "$n"
  nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)
  build/examples/http_hello --port 18080 --iocp "$n" --work-ops "$n" >/dev/null & pids+=($!)
  build/examples/http_hello --port 18082 --iocp "$n" --inline >/dev/null & pids+=($!)
  started 18081; started 18080; started 18082
  for c in 50 1000; do
    theirs=$(run http://127.0.0.1:18081/ "$c")
    ours=$(run http://127.0.0.1:18080/ "$c")
    inline=$(run http://127.0.0.1:18082/ "$c")
    printf '%-7s %6s %14s %14s %14s %10s %10s\n' "$n" "$c" "$theirs" "$ours" "$inline" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$inline" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
