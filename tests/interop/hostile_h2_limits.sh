#!/usr/bin/env bash
# HTTP/2 peers that stop half-way or stay idle (hostile_h2_limits.py) against examples/http_hello --http2, over
# h2c prior knowledge and TLS (ALPN h2), on a thread per connection, epoll loops and io_uring loops. The time
# limits are shortened to 1 s by the example's flags; a build whose example lacks the flags runs with its
# defaults, and the cases then show its connections still open well past the 1 s they are checked against.
# Usage: hostile_h2_limits.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_h2_limits.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
limit=1000
work_area hostile_h2_limits
make_cert "$work/cert.pem" "$work/key.pem"

hello="$build/examples/http_hello"
limits=()
help=$("$hello" --help 2>&1)  # (the usage text; the program exits non-zero after it)
if [[ $help == *--head-timeout* ]]; then
  limits=(--head-timeout "$limit" --keepalive-timeout "$limit" --body-idle-timeout "$limit")
else
  echo "note: $hello has no time limit flags; it runs with its defaults"
fi

for mode in threads epoll uring; do
  case $mode in
    threads) flags=(--threads) ;;
    epoll) flags=(--epoll 2 --work-ops 4) ;;
    uring) flags=(--uring 2 --work-ops 4) ;;
  esac
  for transport in h2c tls; do
    tls=()
    [[ $transport == tls ]] && tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
    tag="$mode $transport"
    if ! spawn_server "$work/server.log" "$hello" --http2 "${flags[@]}" "${tls[@]}" "${limits[@]}"; then
      check "[$tag] the server listens" false
      cat "$work/server.log"
      stop_server
      continue
    fi
    args=("$port" "$limit")
    [[ $transport == tls ]] && args+=(--tls)
    run_tagged "$tag" "$work/client.log" "$python" "$here/hostile_h2_limits.py" "${args[@]}"
    check "[$tag] the server is still running" running "$pid"
    stop_server
  done
done
finish
