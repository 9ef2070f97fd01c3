#!/usr/bin/env bash
# Credentials against the traffic log (hostile_traffic_log.py): HTTP/1.1 and WebSocket header lines cut inside
# the credential over two TCP writes, HTTP/2 fields as HPACK literals, indexed, in CONTINUATION frames and
# Huffman-coded. Once the server has stopped (its log written out), no half of any secret may be in the file,
# while the requests themselves are. On threads, on epoll and on io_uring loops.
# Usage: hostile_traffic_log.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
build=$(cd "${1:?usage: hostile_traffic_log.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3
work_area hostile_traffic_log

for mode in threads epoll uring; do
  case $mode in
    threads) loops=(--threads) ;;
    epoll) loops=(--epoll 2) ;;
    uring) loops=(--uring 2) ;;
  esac
  log=$work/$mode.log
  check "[$mode] the server listens" spawn_server "$work/$mode.out" "$build/examples/echo_server" --http2 \
    --log-file "$log" "${loops[@]}"
  secret=$("$python" -c 'import secrets; print(secrets.token_hex(6))')
  sent=$(timeout -k 5 60 "$python" "$here/hostile_traffic_log.py" "$port" "$secret" 2>"$work/$mode.err")
  check "[$mode] the clients ran" test -n "$sent"
  [[ -n $sent ]] || tail -5 "$work/$mode.err"
  stop_server  # a stopped server has its log on disk
  check "[$mode] the log has the connections and their requests" \
    bash -c 'grep -q " Stat Connected" "$1" && grep -aq "/hostile-log" "$1"' _ "$log"
  while read -r _ tag first second huff; do
    if [[ -z $huff ]]; then
      check "[$mode] $tag: neither half of the secret is in the log" \
        bash -c '! grep -aqF -e "$2" -e "$3" "$1"' _ "$log" "$first" "$second"
    else
      check "[$mode] $tag: neither half of the secret nor its Huffman octets are in the log" \
        "$python" -c 'import sys; t = open(sys.argv[1], "rb").read()
sys.exit(any(x in t for x in (sys.argv[2].encode(), sys.argv[3].encode(), bytes.fromhex(sys.argv[4]))))' \
        "$log" "$first" "$second" "$huff"
    fi
  done <<<"$sent"
  check "[$mode] HTTP/2 header fields are written decoded, the credentials masked" \
    bash -c 'grep -aq "^authorization: Basic \*\*\*" "$1" && grep -aq "^cookie: sid=\*\*\*" "$1" &&
             grep -aq "^proxy-authorization: Bearer \*\*\*" "$1"' _ "$log"
done
finish
