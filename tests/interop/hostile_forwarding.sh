#!/usr/bin/env bash
# Forwarding against hostile requests and a hostile upstream: http_hello forwards /up to a Python upstream
# (hostile_forwarding_upstream.py), curl is the client, on threads, epoll and io_uring, over HTTP/1.1 and HTTP/2
# (prior knowledge). Encoded separators reach the upstream as sent (never a path the front did not route), an
# upstream that never answers or stalls mid-body ends within the time limit, and fields of one hop stay on it. An
# upstream that pauses longer than the send limit is no client that stopped reading; a hundred forwarded streams on
# one HTTP/2 connection (nghttp) run no more upstream transfers (threads, upstream connections) than the limit.
# Usage: hostile_forwarding.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_forwarding.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
work_area hostile_forwarding
upstream=
cleanup_all() {
  [[ -n $upstream ]] && { kill -KILL "$upstream" 2>/dev/null; wait "$upstream" 2>/dev/null; }
  _work_area_end
}
trap cleanup_all EXIT

upport=$(free_port)
"$python" "$here/hostile_forwarding_upstream.py" "$upport" >"$work/upstream.log" 2>&1 &
upstream=$!
for _ in $(seq 100); do listening "$upport" && break; sleep 0.05; done
check "the upstream listens" listening "$upport"

idle=1000  # ms the front waits for a silent upstream
# body_is EXPECTED CURL_ARGS...: curl's body is exactly EXPECTED (and it ended well).
body_is() {
  local want=$1 got
  shift
  got=$(curl -sS --path-as-is -m 8 "$@" 2>"$work/curl.err") || { echo "  curl: $(cat "$work/curl.err")"; return 1; }
  [[ $got == "$want" ]] || { echo "  got: ${got:0:200}"; return 1; }
}
# ends_within STATUS|exit:CODE MAX_SECONDS CURL_ARGS...: the answer's status (or curl's exit code) in time.
ends_within() {
  local want=$1 most=$2 t0 t1 code rc
  shift 2
  t0=$(date +%s%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 10 "$@")
  rc=$?
  t1=$(date +%s%N)
  local ms=$(((t1 - t0) / 1000000))
  echo "  status $code, curl exit $rc, after $ms ms"
  if [[ $want == exit:* ]]; then [[ $rc -eq ${want#exit:} ]] || return 1; else [[ $code == "$want" ]] || return 1; fi
  ((ms <= most * 1000))
}
# no_fields FILE NAME...: none of the fields is in FILE (a head or an echoed header list); case-insensitive.
no_fields() {
  local f=$1 n
  shift
  for n in "$@"; do
    if grep -qi "^$n:" "$f"; then echo "  $n crossed: $(grep -i "^$n:" "$f" | head -1 | tr -d '\r')"; return 1; fi
  done
}
# fan_out: 100 streams to /up/hold on one connection; each gets 200 (whole) or 503, the upstream never sees more
# than the per-connection limit (8) at once, and the front's threads grow by no more than that (and a few).
fan_out() {
  local before peak n ok refused most
  curl -s -m 5 "$base/up/most" >/dev/null  # sets the count back
  before=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  peak=$before
  nghttp -n -s -m 100 -t 15 "$base/up/hold" >"$work/fan.out" 2>&1 &
  local client=$!
  for ((i = 0; i < 400; i++)); do
    running "$client" || break
    n=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    ((n > peak)) && peak=$n
    sleep 0.01
  done
  wait "$client"
  ok=$(grep -cE ' 200 +4 /up/hold$' "$work/fan.out")
  refused=$(grep -cE ' 503 +[0-9]+ /up/hold$' "$work/fan.out")
  most=$(curl -s -m 5 "$base/up/most")
  echo "  $ok whole, $refused refused; upstream at once: $most; front threads $before -> $peak"
  ((ok + refused == 100 && ok >= 8 && most >= 1 && most <= 8 && peak <= before + 12))
}
has_field() { grep -qi "^$2:" "$1" || { echo "  no $2 in $(tr -d '\r' <"$1" | head -c 300)"; return 1; }; }

for mode in threads epoll uring; do
  case $mode in
    threads) args=(--threads) ;;
    epoll) args=(--epoll 2 --work-ops 4) ;;
    uring) args=(--uring 2 --work-ops 4) ;;
  esac
  if ! spawn_server "$work/server.log" "$build/examples/http_hello" "${args[@]}" --http2 \
    --forward "/up=http://127.0.0.1:$upport" --forward-idle "$idle" --body-idle-timeout 300; then
    check "[$mode] the front listens" false
    stop_server
    continue
  fi
  base="http://127.0.0.1:$port"
  for proto in h1 h2; do
    p=(--http1.1)
    [[ $proto == h2 ]] && p=(--http2-prior-knowledge)
    tag="[$mode $proto]"
    check "$tag an encoded ? stays in the path upstream" body_is "/target/a%3Fb" "${p[@]}" "$base/up/target/a%3Fb"
    check "$tag an encoded / and .. stay data upstream" \
      body_is "/target/a%2F..%2F..%2Fheaders" "${p[@]}" "$base/up/target/a%2F..%2F..%2Fheaders"
    check "$tag an encoded space and the query go as sent" \
      body_is "/target/a%20b?q=%2F%3F" "${p[@]}" "$base/up/target/a%20b?q=%2F%3F"
    check "$tag an upstream pausing past the send limit, within its own, gives the whole answer" \
      body_is "0123456789abcdefghij" "${p[@]}" "$base/up/pause"
    check "$tag an upstream that never answers gives 504 in time" ends_within 504 4 "${p[@]}" "$base/up/silent"
    # HTTP/1.1 closes a body it cannot finish (curl: 18, partial file); HTTP/2 resets its stream (curl: 92).
    want=exit:18
    [[ $proto == h2 ]] && want=exit:92
    check "$tag an upstream stalling mid-body breaks the answer off in time" ends_within "$want" 4 "${p[@]}" \
      "$base/up/stall"
    # (An Upgrade field would make the front's intake take the request for a protocol switch: it is left out. On
    # HTTP/2 curl sends no Connection field, so X-Hop is an end-to-end field there.)
    rm -f "$work/echo"
    curl -sS -m 8 "${p[@]}" -o "$work/echo" -H "Connection: X-Hop" -H "X-Hop: secret" -H "Keep-Alive: 300" \
      -H "TE: trailers" -H "Proxy-Authorization: Basic eDp5" -H "Trailer: X-T" -H "X-End: 1" \
      "$base/up/headers" 2>"$work/curl.err"
    hop=(Connection Keep-Alive TE Proxy-Authorization Trailer)
    [[ $proto == h1 ]] && hop+=(X-Hop)
    check "$tag request fields of one hop stay at the front" no_fields "$work/echo" "${hop[@]}"
    check "$tag end-to-end request fields go upstream" has_field "$work/echo" X-End
    rm -f "$work/head"
    curl -sS -m 8 "${p[@]}" -D "$work/head" -o /dev/null "$base/up/hopresp" 2>"$work/curl.err"
    check "$tag answer fields of one hop stay upstream" \
      no_fields "$work/head" X-Up-Hop Keep-Alive Upgrade Trailer Proxy-Authenticate
    check "$tag end-to-end answer fields come back" has_field "$work/head" X-Up-End
  done
  check "[$mode h2] a hundred forwarded streams on one connection stay within the transfer limit" fan_out
  check "[$mode] the front still answers" body_is "Hello, World!" "$base/"
  stop_server
done
finish
