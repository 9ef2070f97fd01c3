#!/usr/bin/env bash
# Headless Chromium against the echo server with TLS and HTTP/2 on (h2_browser.mjs): the page comes over HTTP/2
# (ALPN "h2"), and a WSS WebSocket from it echoes. On threads and on epoll and io_uring loops.
# Usage: h2_browser.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail
build=$(cd "${1:?usage: h2_browser.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
server=$build/examples/echo_server
work=$(mktemp -d /tmp/corvane-h2browser.XXXXXX)
pid=""
profile=$work/none
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  local p
  for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [[ ! -x /usr/bin/chromium || -z "$(command -v node)" || ! -d "$here/node_modules/playwright-core" ]]; then
  check "headless Chromium, node and playwright-core are there" false
  finish; exit
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
for mode in threads "epoll 1" "uring 1"; do
  read -r -a flags <<<"${mode/threads/}"
  [[ ${#flags[@]} -gt 0 ]] && flags[0]=--${flags[0]}
  port=$(free_port)
  "$server" --port "$port" --http2 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" "${flags[@]}" \
    >"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
  profile=$(mktemp -d "$work/profile.XXXXXX")
  timeout -k 5 120 node "$here/h2_browser.mjs" "$profile" "https://127.0.0.1:$port" >"$work/browser.log" 2>&1
  rc=$?
  sed "s/^\(ok   \|FAIL \)- /&[$mode] /" "$work/browser.log" | grep -E '^(ok   |FAIL )- '
  pass=$((pass + $(grep -c '^ok   - ' "$work/browser.log")))
  bad=$(grep -c '^FAIL - ' "$work/browser.log")
  fail=$((fail + bad))
  if [[ $rc -ne 0 && $bad -eq 0 ]]; then
    fail=$((fail + 1)); echo "FAIL - [$mode] h2_browser.mjs ended with status $rc:"; tail -5 "$work/browser.log"
  fi
  for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
done
finish
