#!/usr/bin/env bash
# The upload program as a user runs it, driven by curl.
set -u
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
work=$(mktemp -d)
pid=""
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

start() {  # start [prefix command...]
  "$@" "$build/kfxHTTPPostBigFile" --headless --bind 127.0.0.1 >server.log 2>&1 &
  pid=$!
  wait_port 5555 10
}
stop() {
  kill -INT "$pid"; wait "$pid"; local rc=$?; pid=""; return $rc
}

check "server starts on 5555" start
check "log says #started" grep -qx '#started' server.log

curl -si http://127.0.0.1:5555/anything >anything.txt
check "unknown path answers a complete HTTP/1.1 response" grep -q $'^HTTP/1.1 404 Not Found\r$' anything.txt
check "every answer names the server" grep -q $'^Server: Corvane 4.4.9\r$' anything.txt

printf '%s\r\n' '<html>' '    <head><title>Corvane - Upload Big File</title></head>' '    <body>' \
  '        <form action="http://127.0.0.1:5555/file" method="post" enctype="multipart/form-data">' \
  '            <input type="file" name="file_1" />' '            <input type="submit" />' '        </form>' \
  '    </body>' '</html>' >expected.html
curl -s -D page.hdr -o page.html http://127.0.0.1:5555/post.html
check "upload page is exactly the nine lines" cmp -s page.html expected.html
check "upload page is text/html" grep -qi $'^Content-Type: text/html' page.hdr
curl -s -o q.html "http://127.0.0.1:5555/post.html?x=1&y=2"
check "a query string does not disturb the route" cmp -s q.html expected.html
check "the route is case-sensitive" bash -c '[[ $(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:5555/POST.HTML) == 404 ]]'

mkdir src && head -c 300000000 /dev/urandom >src/big.bin
answer=$(cd src && curl -s -F file_1=@big.bin http://127.0.0.1:5555/file)
check "upload answered File Received" [ "$answer" = "File Received" ]
for i in $(seq 1 300); do [[ -f big.bin ]] && cmp -s big.bin src/big.bin && break; sleep 0.1; done
check "uploaded file is in the working directory, byte-identical" cmp -s big.bin src/big.bin
check "no body file is left" bash -c '! ls *.kfx_ps >/dev/null 2>&1'
check "the save was logged" grep -q '^saved big.bin' server.log

printf 'name with spaces' >"src/a b.txt"
(cd src && curl -s -F "file_1=@a b.txt" -F note=hello http://127.0.0.1:5555/file >/dev/null)
for i in $(seq 1 50); do [[ -f "a b.txt" ]] && break; sleep 0.1; done
check "a file name with blanks arrives whole" cmp -s "a b.txt" "src/a b.txt"

head -c 2000000 /dev/urandom >src/chunked.bin
(cd src && curl -s -H 'Transfer-Encoding: chunked' -F file_1=@chunked.bin http://127.0.0.1:5555/file >/dev/null)
for i in $(seq 1 50); do [[ -f chunked.bin ]] && cmp -s chunked.bin src/chunked.bin && break; sleep 0.1; done
check "a chunked upload arrives whole" cmp -s chunked.bin src/chunked.bin

check "SIGINT stops the server cleanly" stop
check "log says #stopped" grep -qx '#stopped' server.log

# A full disk (here: a file-size limit) must not be reported as success, nor leave files behind.
rm -f big.bin
if command -v prlimit >/dev/null; then
  check "server starts under a 50 MB file-size limit" start prlimit --fsize=50000000
  code=$(cd src && curl -s -o /dev/null -w '%{http_code}' -F file_1=@big.bin http://127.0.0.1:5555/file)
  check "an upload that cannot be stored is answered 500" [ "$code" = 500 ]
  sleep 0.3
  check "nothing is left of it" bash -c '! ls *.kfx_ps big.bin >/dev/null 2>&1'
  stop
fi
finish
