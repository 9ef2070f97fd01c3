#!/usr/bin/env bash
# What the server's options promise, seen from outside (http_hello): a built-in client file is served as exactly
# its text (curl over HTTP/1.1 on threads, epoll and io_uring, and over HTTP/2), the SETTINGS never offer extended
# CONNECT (nghttp), and idle loop threads sleep for IOCP.TimeOut (10 s by default) instead of waking all the time.
# Usage: options_served.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: options_served.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
work_area options_served

# The text the server sends for one built-in file: its placeholders filled in for this address, then CR LF.
expected() {  # expected FILE PORT OUT
  "$python" - "$1" "$2" "$3" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for name, value in (("host", "127.0.0.1"), ("port", sys.argv[2]), ("ssl", "")):
    text = re.sub(re.escape("{%" + name + "%}"), value, text, flags=re.I)
open(sys.argv[3], "wb").write(text.encode("utf-8") + b"\r\n")
EOF
}

# Voluntary context switches of the server's loop threads so far (each one ends a wait).
loop_sleeps() {  # loop_sleeps PID
  local t total=0 n
  for t in /proc/"$1"/task/*; do
    [[ $(cat "$t/comm" 2>/dev/null) == "Thread IOCP"* ]] || continue
    n=$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$t/status")
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

for mode in threads epoll uring; do
  case $mode in
    threads) args=(--threads) ;;
    epoll) args=(--epoll 2) ;;
    uring) args=(--uring 2) ;;
  esac
  if ! spawn_server "$work/server.log" "$build/examples/http_hello" "${args[@]}" --http2; then
    check "[$mode] the server listens" false
    stop_server
    continue
  fi
  expected "$repo/resources/files/Corvane.js" "$port" "$work/want.js"
  timeout 10 curl -s -o "$work/got.js" "http://127.0.0.1:$port/Corvane.js"
  check "[$mode] Corvane.js over HTTP/1.1 is exactly its text ($(stat -c %s "$work/got.js" 2>/dev/null) of $(stat -c %s "$work/want.js") octets)" \
    cmp -s "$work/got.js" "$work/want.js"
  timeout 10 curl -s --http2-prior-knowledge -o "$work/got2.js" "http://127.0.0.1:$port/Corvane.js"
  check "[$mode] Corvane.js over HTTP/2 is exactly its text" cmp -s "$work/got2.js" "$work/want.js"
  settings=$(timeout 10 nghttp -v "http://127.0.0.1:$port/" 2>&1 | sed -n '/recv SETTINGS/,/recv /p')
  check "[$mode] the server's SETTINGS arrive and offer no extended CONNECT" \
    bash -c '[[ $1 == *SETTINGS_MAX_CONCURRENT_STREAMS* && $1 != *0x08* && $1 != *ENABLE_CONNECT* ]]' _ "$settings"
  if [[ $mode != threads ]]; then
    sleep 0.3
    before=$(loop_sleeps "$pid")
    sleep 2
    slept=$(($(loop_sleeps "$pid") - before))
    check "[$mode] idle loop threads slept through 2 s (woke $slept times; polling every 100 ms, about 40)" \
      test "$slept" -le 6
  fi
  stop_server
done
finish
