#!/usr/bin/env bash
# HTTP/2 with real clients against http_hello --http2: nghttp and curl with prior knowledge (h2c), curl and
# openssl s_client over TLS with ALPN "h2" (a fresh self-signed certificate), a large multipart upload over
# HTTP/2 (curl with prior knowledge and over TLS, nghttp with a body made here) that must land byte-identical on
# disk while the server's resident memory stays flat, and h2load with many streams per connection. On threads
# (a thread per connection), on epoll loops and on io_uring loops.
# Usage: h2_clients.sh BUILD_DIR [UPLOAD_MIB]   Prints "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

build=$(cd "${1:?usage: h2_clients.sh BUILD_DIR [UPLOAD_MIB]}" && pwd)
upload_mib=${2:-1024}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
hello=$build/examples/http_hello

work_area corvane-h2

[[ -x $hello ]] || { check "$hello is built" false; finish; exit; }
for tool in nghttp h2load curl openssl; do
  command -v "$tool" >/dev/null || { check "$tool is installed (tools/setup.sh --tests)" false; finish; exit; }
done
cert=$work/cert.pem key=$work/key.pem
check "openssl makes a self-signed certificate for localhost" make_cert "$cert" "$key"

mkdir -p "$work/root" "$work/uploads"
printf '<html><body>h2 page</body></html>' >"$work/root/index.html"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"
head -c $((upload_mib * 1024 * 1024)) /dev/urandom >"$work/upload.bin"
# The same file as a multipart body for nghttp, which sends a body as it is given.
boundary=corvane-h2-interop-boundary
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="nghttp.bin"\r\n' "$boundary"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  cat "$work/upload.bin"
  printf '\r\n--%s--\r\n' "$boundary"
} >"$work/multipart.body"

# start ARGS...: http_hello with HTTP/2, the document root and the upload folder on a free port (sets port, pid).
start() {
  spawn_server "$work/server.log" "$hello" --http2 --document-root "$work/root" --upload-dir "$work/uploads" "$@"
}
stop() { stop_server; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }

nghttp_page() {  # the page over h2c, with frames shown: a HEADERS :status 200 and the page's text
  local out
  out=$(nghttp -nv "http://127.0.0.1:$port/index.html" 2>&1) || return 1
  grep -q ':status: 200' <<<"$out" && grep -q 'recv SETTINGS frame' <<<"$out" && grep -q 'send GOAWAY\|recv DATA' <<<"$out"
}
nghttp_body() { [[ "$(nghttp "http://127.0.0.1:$port/index.html")" == '<html><body>h2 page</body></html>' ]]; }
curl_h2c() {  # a file larger than every default window, byte for byte, and curl says HTTP/2
  local v
  v=$(curl -sS --max-time 20 --http2-prior-knowledge -o "$work/got.bin" -w '%{http_version} %{http_code}' \
    "http://127.0.0.1:$port/big.bin") || return 1
  [[ $v == "2 200" ]] && cmp -s "$work/got.bin" "$work/root/big.bin"
}
curl_head() {  # HEAD: the length, no body
  local h
  h=$(curl -sS --http2-prior-knowledge -I "http://127.0.0.1:$port/big.bin") || return 1
  grep -qi '^HTTP/2 200' <<<"$h" && grep -qi "^content-length: $((3 * 1024 * 1024))" <<<"$h"
}
# saved NAME ANSWER CMD...: an upload by CMD, whose output must be ANSWER; the file lands as NAME byte-identical,
# no body file is left behind and the server's resident memory grows by less than 64 MiB.
saved() {
  local name=$1 answer=$2 before after v
  shift 2
  rm -f "$work/uploads/$name"
  before=$(rss_kib)
  v=$("$@") || return 1
  after=$(rss_kib)
  echo "     (${name}: '${v}', RSS ${before} -> ${after} KiB)"
  [[ $v == "$answer" ]] && cmp -s "$work/upload.bin" "$work/uploads/$name" &&
    ((after - before < 64 * 1024)) && ! ls "$work/uploads/"*.kfx_ps >/dev/null 2>&1
}
upload() {
  saved upload.bin "uploaded 2" curl -sS --max-time 300 --http2-prior-knowledge -F "file=@$work/upload.bin" -w ' %{http_version}' \
    "http://127.0.0.1:$port/file"
}
upload_nghttp() {
  saved nghttp.bin uploaded timeout 300 nghttp -d "$work/multipart.body" \
    -H "content-type: multipart/form-data; boundary=$boundary" "http://127.0.0.1:$port/file"
}
tls_upload() {
  saved upload.bin "uploaded 2" curl -sS --max-time 300 --http2 --cacert "$cert" -F "file=@$work/upload.bin" \
    -w ' %{http_version}' "https://localhost:$port/file"
}
load() {  # 2000 requests on 10 connections, 10 streams each at a time: all answered
  local out
  out=$(timeout 60 h2load -n 2000 -c 10 -m 10 "http://127.0.0.1:$port/" 2>&1) || return 1
  grep -q 'requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored' <<<"$out"
}
tls_curl() {  # over TLS curl negotiates h2 with ALPN
  local v
  v=$(curl -sS --max-time 10 --http2 --cacert "$cert" -w ' %{http_version}' "https://localhost:$port/") || return 1
  [[ $v == "Hello, World! 2" ]]
}
tls_alpn() { [[ "$(openssl s_client -connect "127.0.0.1:$port" -alpn h2,http/1.1 </dev/null 2>/dev/null |
  sed -n 's/^ALPN protocol: //p')" == h2 ]]; }
tls_nghttp() { nghttp -nv "https://127.0.0.1:$port/index.html" 2>&1 | grep -q ':status: 200'; }

for mode in threads epoll uring; do
  case $mode in
    threads) args=(--threads) ;;
    epoll) args=(--epoll 2) ;;
    uring) args=(--uring 2) ;;
  esac
  check "[$mode] http_hello --http2 starts" start "${args[@]}"
  check "[$mode] nghttp -nv fetches the page over h2c" nghttp_page
  check "[$mode] nghttp gets the page's text" nghttp_body
  check "[$mode] curl --http2-prior-knowledge: 3 MiB file byte-identical, HTTP/2" curl_h2c
  check "[$mode] curl --http2-prior-knowledge: HEAD carries the length" curl_head
  check "[$mode] curl: ${upload_mib} MiB multipart upload over HTTP/2 lands on disk, RSS flat" upload
  check "[$mode] nghttp: ${upload_mib} MiB multipart upload over HTTP/2 lands on disk, RSS flat" upload_nghttp
  check "[$mode] h2load -n 2000 -c 10 -m 10: 0 failed, 0 errored" load
  stop
  check "[$mode] http_hello --http2 with TLS starts" start "${args[@]}" --tls-cert "$cert" --tls-key "$key"
  check "[$mode] curl --http2 over TLS reports HTTP/2" tls_curl
  check "[$mode] openssl s_client -alpn h2,http/1.1 is answered h2" tls_alpn
  check "[$mode] nghttp over TLS fetches the page" tls_nghttp
  check "[$mode] curl --http2 over TLS: ${upload_mib} MiB multipart upload lands on disk, RSS flat" tls_upload
  stop
done
finish
