#!/usr/bin/env bash
# Headless Chromium against the echo server with TLS and HTTP/2 on (h2_browser.mjs): the page comes over HTTP/2
# (ALPN "h2"), and a WSS WebSocket from it echoes. On threads and on epoll and io_uring loops.
# Usage: h2_browser.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: h2_browser.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
server=$build/examples/echo_server
work_area corvane-h2browser
profile=$work/none
if [[ ! -x /usr/bin/chromium || -z "$(command -v node)" || ! -d "$here/node_modules/playwright-core" ]]; then
  check "headless Chromium, node and playwright-core are there" false
  finish; exit
fi
make_cert "$work/cert.pem" "$work/key.pem"
for mode in threads "epoll 1" "uring 1"; do
  read -r -a flags <<<"$mode"
  [[ ${#flags[@]} -gt 0 ]] && flags[0]=--${flags[0]}
  spawn_server "$work/server.log" "$server" --http2 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" "${flags[@]}"
  profile=$(mktemp -d "$work/profile.XXXXXX")
  run_tagged "$mode" "$work/browser.log" node "$here/h2_browser.mjs" "$profile" "https://127.0.0.1:$port"
  for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  stop_server
done
finish
