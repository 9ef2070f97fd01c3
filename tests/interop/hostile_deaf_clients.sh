#!/usr/bin/env bash
# Clients that ask for a large file and never read (hostile_deaf_clients.py) against examples/http_hello with a
# document root, on a thread per connection, epoll loops and io_uring loops (two work-operation threads, taken
# by the deaf answers). The send time limit is set to 2 s (--write-timeout); the deaf connections must be closed
# by it and a normal client served. A build whose example lacks the flag runs with its defaults, and the cases
# then show its deaf connections still open well past the 2 s they are checked against.
# Usage: hostile_deaf_clients.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_deaf_clients.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
limit=2000
work_area hostile_deaf_clients
mkdir -p "$work/root"
# Far more than the socket buffers and the output a loop's connection keeps waiting (a few MiB) hold.
head -c $((24 * 1024 * 1024)) /dev/zero >"$work/root/big.bin"
hello="$build/examples/http_hello"
limits=()
help=$("$hello" --help 2>&1)  # (the usage text; the program exits non-zero after it)
if [[ $help == *--write-timeout* ]]; then
  limits=(--write-timeout "$limit")
else
  echo "note: $hello has no --write-timeout flag; it runs with its defaults"
fi

for mode in threads epoll uring; do
  case $mode in
    threads) flags=(--threads) ;;
    epoll) flags=(--epoll 2 --work-ops 2) ;;
    uring) flags=(--uring 2 --work-ops 2) ;;
  esac
  if ! spawn_server "$work/server.log" "$hello" "${flags[@]}" --document-root "$work/root" "${limits[@]}"; then
    check "[$mode] the server listens" false
    cat "$work/server.log"
    stop_server
    continue
  fi
  run_tagged "$mode" "$work/client.log" "$python" "$here/hostile_deaf_clients.py" "$port" "$limit" /big.bin 4
  check "[$mode] the server is still running" running "$pid"
  stop_server
done
finish
