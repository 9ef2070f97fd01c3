#!/usr/bin/env bash
# TLS with real clients against the echo server (and http_hello): curl over HTTPS trusting only a fresh
# self-signed certificate, `openssl s_client` offering h2,http/1.1 (the server answers http/1.1, and h2 once
# HTTP/2 is on), Python `websockets` over WSS, a clear-text request on the TLS port dropped. On threads (a thread
# per connection), on epoll loops and on io_uring loops.
# Usage: tls_clients.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

build=$(cd "${1:?usage: tls_clients.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
echo_server=$build/examples/echo_server
hello=$build/examples/http_hello

work_area corvane-tls

for prog in "$echo_server" "$hello"; do
  [[ -x $prog ]] || { check "$prog is built" false; finish; exit; }
done
cert=$work/cert.pem key=$work/key.pem
check "openssl makes a self-signed certificate for localhost" make_cert "$cert" "$key"

# start PROGRAM ARGS...: on a free port, with the certificate (sets port and pid); waits for TLS to answer.
start() {
  local prog=$1
  shift
  spawn_server "$work/server.log" "$prog" --tls-cert "$cert" --tls-key "$key" "$@"
}
stop() { stop_server; }
alpn() {  # alpn PORT OFFER: the protocol the server chose, as openssl s_client reports it
  openssl s_client -connect "127.0.0.1:$1" -alpn "$2" </dev/null 2>/dev/null | sed -n 's/^ALPN protocol: //p'
}
https_get() {  # https_get PORT PATH EXPECTED
  [[ "$(curl -sS --max-time 10 --cacert "$cert" "https://localhost:$1$2")" == "$3" ]]
}
wss_echo() {  # wss_echo PORT: a text and a 300 kB binary message, echoed
  "$python" - "$1" "$cert" <<'EOF'
import asyncio, ssl, sys, websockets
async def main(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(f"wss://localhost:{port}/", ssl=ctx, max_size=None) as ws:
        await ws.send("hello over tls")
        assert await ws.recv() == "hello over tls"
        blob = bytes(range(256)) * 1200
        await ws.send(blob)
        assert await ws.recv() == blob
asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2]), 20))
EOF
}
keep_alive() {  # keep_alive PORT: 50 answers over one TLS connection
  local urls=() i out
  for ((i = 1; i <= 50; i++)); do urls+=("https://localhost:$1/$i"); done
  out=$(curl -sS --max-time 20 --cacert "$cert" -w '\n%{num_connects}\n' "${urls[@]}")
  [[ $(grep -c '^Hello, World!$' <<<"$out") -eq 50 && $(grep -cx 1 <<<"$out") -eq 1 ]]
}
clear_text_dropped() {  # clear_text_dropped PORT: no answer, and the connection is closed
  local out
  out=$(timeout 10 curl -s --max-time 5 "http://127.0.0.1:$1/" -w '%{http_code}')
  [[ $? -ne 124 && "$out" == "000" ]]
}

for mode in threads "epoll 2" "uring 2"; do
  flags=()
  if [[ $mode == threads ]]; then flags=(--threads); else flags=("--${mode% *}" "${mode#* }"); fi
  tag=${mode% *}
  if ! start "$echo_server" "${flags[@]}"; then
    check "[$tag] the echo server starts with TLS" false
    cat "$work/server.log"
    continue
  fi
  check "[$tag] the echo server says it listens with TLS" grep -q "(TLS)" "$work/server.log"
  check "[$tag] curl --cacert: HTTPS GET of the built-in script" \
    bash -c "curl -sS --max-time 10 --cacert '$cert' -o /dev/null -w '%{http_code}' https://localhost:$port/Corvane.js | grep -qx 200"
  check "[$tag] openssl s_client -alpn h2,http/1.1: http/1.1 (HTTP/2 off)" test "$(alpn "$port" h2,http/1.1)" = http/1.1
  check "[$tag] openssl s_client -alpn h2: no ALPN answer" test -z "$(alpn "$port" h2)"
  check "[$tag] Python websockets over WSS: text and 300 kB binary echoed" wss_echo "$port"
  check "[$tag] clear-text HTTP on the TLS port: closed without an answer" clear_text_dropped "$port"
  stop
  start "$echo_server" "${flags[@]}" --http2 || true
  check "[$tag] openssl s_client -alpn h2,http/1.1 with --http2: h2" test "$(alpn "$port" h2,http/1.1)" = h2
  stop
  if start "$hello" "${flags[@]}"; then
    check "[$tag] http_hello over HTTPS: 50 keep-alive requests in one curl, one connection" keep_alive "$port"
    stop
  else
    check "[$tag] http_hello starts with TLS" false
  fi
done

missing_key_refused() {
  local out rc
  out=$(timeout 10 "$hello" --port "$(free_port)" --tls-cert "$cert" --tls-key "$work/missing.pem" 2>&1)
  rc=$?
  [[ $rc -eq 1 && $out == *missing.pem* ]]
}
check "a key file that does not exist stops the start, naming the file" missing_key_refused
finish
