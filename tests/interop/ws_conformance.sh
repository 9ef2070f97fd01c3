#!/usr/bin/env bash
# Our WebSocket conformance suite (ws_conformance.py) against the echo server: crafted frames over raw
# sockets, grouped as the well-known suite groups them, each case checking the exact answer or close code.
# The suite runs three times: with a thread per connection, on the epoll loop (--epoll 2) and on the io_uring
# loop (--uring 2, which runs on epoll where the kernel refuses rings).
# Usage: ws_conformance.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# CORVANE_ECHO_SERVER="prog args" replaces the server (e.g. the stand-in, with WS_CONFORMANCE_ARGS=--stand-in).
set -uo pipefail
build=$(cd "${1:?usage: ws_conformance.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3   # Debian's interpreter (the suite itself needs only the standard library)

read -r -a server <<<"${CORVANE_ECHO_SERVER:-$build/examples/echo_server}"
if [[ -z "${CORVANE_ECHO_SERVER:-}" && ! -x "${server[0]}" ]]; then
  echo "FAIL - the echo server ${server[0]} is not built"
  echo "0 passed, 1 failed"
  exit 1
fi
read -r -a extra <<<"${WS_CONFORMANCE_ARGS:-}"
# Bounded as a whole too: every case has its own time limit, this catches anything that slips past them.
if [[ -n "${CORVANE_ECHO_SERVER:-}" ]]; then
  exec timeout -k 10 900 "$python" "$here/ws_conformance.py" "${extra[@]}" "${server[@]}"
fi
# Our server three times: a thread per connection, then established connections served by each loop engine.
passed=0 failed=0
for engine in "--threads" "--epoll 2" "--uring 2"; do
  echo "# engine: ${engine:-a thread per connection}"
  read -r -a engine_args <<<"$engine"
  log=$(timeout -k 10 900 "$python" "$here/ws_conformance.py" "${extra[@]}" "${server[@]}" "${engine_args[@]}" 2>&1)
  echo "$log"
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' <<<"$log" | tail -n1)
  if [[ -z $summary ]]; then failed=$((failed + 1)); continue; fi
  read -r p _ f _ <<<"$summary"
  passed=$((passed + p)) failed=$((failed + f))
done
echo "$passed passed, $failed failed"
((failed == 0))
