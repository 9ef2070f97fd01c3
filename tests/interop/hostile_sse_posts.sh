#!/usr/bin/env bash
# Hostile posts to event streams (hostile_sse_posts.py) against examples/chat_server --sse, on a thread per
# connection, on epoll and on io_uring: posts to several streams at once whose handlers broadcast (also with the
# handlers on the main thread, --notify sync), 40 posts whose bodies never come while plain GETs go on, and
# bodies that come after their heads and in pieces; and against examples/echo_server --sse --notify sync, posts
# to several streams whose handlers (on the main thread) write back to the stream posted to.
# Usage: hostile_sse_posts.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_sse_posts.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
work_area hostile_sse_posts

# A server wedged by a deadlock does not end on TERM: it gets a few seconds, then KILL.
stop_wedged() {
  [[ -n ${pid:-} ]] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 60); do running "$pid" || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}

for engine in threads "epoll 2" "uring 2"; do
  flags=()
  if [[ $engine == threads ]]; then flags=(--threads); else flags=(--${engine% *} "${engine#* }"); fi
  name=${engine% *}
  for notify in nosync sync; do
    mode=()
    [[ $notify == sync ]] && mode=(--notify sync)
    if ! spawn_server "$work/server.log" "$build/examples/chat_server" --sse "${mode[@]}" "${flags[@]}"; then
      check "[$name,$notify] chat_server listens" false
      continue
    fi
    cases=(broadcast split)
    [[ $notify == nosync ]] && cases=(broadcast stalled split)
    run_tagged "$name,$notify" "$work/client.log" "$python" "$here/hostile_sse_posts.py" "$port" "${cases[@]}"
    check "[$name,$notify] chat_server still answers a plain GET" \
      bash -c "curl -s -m 3 -o /dev/null -w '%{http_code}' http://127.0.0.1:$port/ | grep -q 200"
    stop_wedged
  done
  if ! spawn_server "$work/server.log" "$build/examples/echo_server" --sse --notify sync "${flags[@]}"; then
    check "[$name,echo-sync] echo_server listens" false
    continue
  fi
  run_tagged "$name,echo-sync" "$work/client.log" "$python" "$here/hostile_sse_posts.py" "$port" echo
  stop_wedged
done
finish
