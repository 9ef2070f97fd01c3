#!/usr/bin/env bash
# Our HTTP/2 conformance suite (h2_conformance.py) against http_hello --http2: frames crafted octet by octet
# over raw sockets, grouped by RFC 9113 and RFC 7541 sections, each case checking the exact answer (GOAWAY or
# RST_STREAM with its code, or the response). The suite runs with a thread per connection, on the epoll loop
# (--epoll 2), with the handlers on the loop thread (--epoll 1 --inline, where the answers of one read go out
# together), on the io_uring loop (--uring 2, which runs on epoll where the kernel refuses rings), and once more
# on the epoll loop over TLS with ALPN "h2" (a throwaway certificate).
# Usage: h2_conformance.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# CORVANE_H2_SERVER=/path/to/http_hello replaces $BUILD_DIR/examples/http_hello (e.g. a prebuilt binary), then
# BUILD_DIR is not looked at.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3   # Debian's interpreter, with python3-hyperframe and python3-hpack

if [[ -n "${CORVANE_H2_SERVER:-}" ]]; then
  server=$CORVANE_H2_SERVER
else
  build=$(cd "${1:?usage: h2_conformance.sh BUILD_DIR}" && pwd)
  server=$build/examples/http_hello
fi
if [[ ! -x $server ]]; then
  echo "FAIL - the server $server is not built"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! "$python" -c 'import hyperframe, hpack' 2>/dev/null; then
  echo "FAIL - $python lacks hyperframe or hpack (apt install python3-hyperframe python3-hpack)"
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0 failed=0
# mode: the suite's own flags, then the engine flags passed to the server
for mode in ":--threads" ":--epoll 2" ":--epoll 1 --inline" ":--uring 2" "--tls:--epoll 2"; do
  suite_flags=${mode%%:*} engine=${mode#*:}
  echo "# engine: ${engine:-a thread per connection}${suite_flags:+ over TLS}"
  read -r -a suite_args <<<"$suite_flags"
  read -r -a engine_args <<<"$engine"
  # Bounded as a whole too: every case has its own time limit, this catches anything that slips past them.
  log=$(timeout -k 10 300 "$python" "$here/h2_conformance.py" "${suite_args[@]}" "$server" "${engine_args[@]}" 2>&1)
  echo "$log"
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' <<<"$log" | tail -n1)
  if [[ -z $summary ]]; then
    echo "FAIL - the suite ended without a summary (${engine:-threads}${suite_flags:+, TLS})"
    failed=$((failed + 1))
    continue
  fi
  read -r p _ f _ <<<"$summary"
  passed=$((passed + p)) failed=$((failed + f))
done
echo "$passed passed, $failed failed"
((failed == 0))
