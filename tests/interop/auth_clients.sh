#!/usr/bin/env bash
# Real clients authenticating against the echo server: curl with Basic and bearer tokens on HTTP/1.1, Python's
# websockets and Node's `ws` upgrading with Basic, URL, session-id and bearer-token credentials. Tokens are
# made here by independent tools: HS256 and RS256 with the openssl command line, ES256 with Node's crypto.
# Refused upgrades must get no handshake; the close-code variant must complete it and close with the code.
# Usage: auth_clients.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # cleanup runs through the trap
set -uo pipefail

build=$(cd "${1:?usage: auth_clients.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.bash
source "$here/lib.bash"
python=/usr/bin/python3 # Debian's interpreter: the one that has the websockets module
echo_server=$build/examples/echo_server
work=$(mktemp -d /tmp/corvane-auth.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do { kill -TERM "$p" && wait "$p"; } 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start() {  # start VAR FLAGS...: starts an echo server, stores its port in VAR
  local var=$1 port
  shift
  port=$(free_port)
  "$echo_server" --port "$port" "$@" >"$work/server-$port.log" 2>&1 &
  pids+=($!)
  wait_port "$port" || { check "echo server on $port starts ($*)" false; finish; exit; }
  printf -v "$var" '%s' "$port"
}

if [[ ! -x $echo_server ]]; then check "the echo server is built" false; finish; exit; fi
if command -v node >/dev/null && [[ ! -f "$here/node_modules/ws/package.json" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1
fi
check "node and the ws package are there" test -f "$here/node_modules/ws/package.json" -a -n "$(command -v node)"
check "openssl is there" test -n "$(command -v openssl)"

py() { "$python" "$here/auth_client_py.py" "$@" 2>>"$work/clients.log"; }
nd() { node "$here/auth_client_node.mjs" "$@" 2>>"$work/clients.log"; }
both() {  # both "what" URL EXPECT [HEADER...]: the same upgrade from both clients
  local what=$1
  shift
  check "python websockets: $what" py "$@"
  check "node ws: $what" nd "$@"
}
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
basic() { printf 'Authorization: Basic %s' "$(printf '%s' "$1" | openssl base64 -A)"; }

# --- Basic, URL and session ids (and the Basic gate for plain HTTP requests).
start A --auth-users 'alice=s3:cret,bob=pw' --basic --url-auth --session-auth --log-file "$work/traffic.log"
base=http://127.0.0.1:$A
check "curl -u with the right password (it holds a colon) gets through" \
  test "$(curl -s -u 'alice:s3:cret' "$base/x")" = "hello alice"
check "curl -u with a wrong password: 401" test "$(status -u alice:wrong "$base/x")" = 401
check "curl without credentials: 401 with the Basic realm" \
  grep -qi '^WWW-Authenticate: Basic realm="Corvane 4.4.9"' <(curl -s -D - -o /dev/null "$base/x")
both "Basic, right password" "ws://127.0.0.1:$A/chat" open "$(basic 'ALICE:s3:cret')"
both "Basic, wrong password: no handshake" "ws://127.0.0.1:$A/chat" refused "$(basic 'alice:nope')"
both "no credentials: no handshake" "ws://127.0.0.1:$A/chat" refused
both "URL credentials" "ws://127.0.0.1:$A/kfx/auth/url/bob/pw" open
both "URL credentials, wrong password" "ws://127.0.0.1:$A/kfx/auth/url/bob/px" refused
check "a session request with a wrong password: 404" \
  test "$(status "$base/kfx/req/auth/session/bob/bad")" = 404
id1=$(curl -s "$base/kfx/req/auth/session/bob/pw" | head -n1 | tr -d '\r')
id2=$(curl -s "$base/kfx/req/auth/session/alice/s3%3Acret" | head -n1 | tr -d '\r')
check "session requests hand out ids" test "${#id1}" = 32 -a "${#id2}" = 32 -a "$id1" != "$id2"
check "python websockets: a session id opens once" py "ws://127.0.0.1:$A/kfx/auth/session/$id1" open
check "python websockets: the same id again: no handshake" py "ws://127.0.0.1:$A/kfx/auth/session/$id1" refused
check "node ws: a session id opens once" nd "ws://127.0.0.1:$A/kfx/auth/session/$id2" open
check "node ws: the same id again: no handshake" nd "ws://127.0.0.1:$A/kfx/auth/session/$id2" refused

# The traffic log of all this: raw and decoded lines, and none of the passwords, credentials or session ids.
log=$work/traffic.log
check "the traffic log is the owner's only (0600)" test "$(stat -c %a "$log" 2>/dev/null)" = 600
check "the traffic log has raw lines both ways" grep -q ' Recv .*GET /chat HTTP/1.1' "$log"
check "the traffic log has the answers as sent" grep -q ' Sent .*HTTP/1.1 101' "$log"
check "the traffic log has decoded message lines" grep -qa ' <<-- .*\[text\] ' "$log"
for secret in 's3:cret' 's3%3Acret' "$(printf '%s' 'ALICE:s3:cret' | openssl base64 -A)" "$id1" "$id2" \
  '/bob/pw' '/alice/'; do
  check "the traffic log does not hold '${secret:0:12}...'" bash -c "! grep -qaF -- '$secret' '$log'"
done

# --- A refused client hears a close code of the application's choice.
start C --auth-users 'alice=pw' --basic --auth-close-code 4001
both "wrong password with a chosen close code: handshake, then close 4001" "ws://127.0.0.1:$C/chat" close:4001 \
  "$(basic alice:bad)"
both "right password next to the close-code option: open" "ws://127.0.0.1:$C/chat" open "$(basic alice:pw)"

# --- Bearer tokens: HS256 and RS256 signed by openssl, ES256 by Node's crypto.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
secret=$(openssl rand -hex 32)
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa_pub.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl pkey -in "$work/ec.pem" -pubout -out "$work/ec_pub.pem"
now=$(date +%s)
claims() { printf '{"sub":"alice","iat":%s,"exp":%s}' "$now" "$1" | b64url; }
signing_input() { printf '%s.%s' "$(printf '{"alg":"%s","typ":"JWT"}' "$1" | b64url)" "$2"; }
hs256() { local i; i=$(signing_input HS256 "$1"); printf '%s.%s' "$i" "$(printf '%s' "$i" | openssl dgst -sha256 -mac HMAC -macopt "key:$secret" -binary | b64url)"; }
rs256() { local i; i=$(signing_input RS256 "$1"); printf '%s.%s' "$i" "$(printf '%s' "$i" | openssl dgst -sha256 -sign "$work/rsa.pem" -binary | b64url)"; }
es256() {
  local i; i=$(signing_input ES256 "$1")
  printf '%s.%s' "$i" "$(node -e '
    const c = require("crypto"), fs = require("fs");
    const sig = c.sign("sha256", Buffer.from(process.argv[1]), { key: fs.readFileSync(process.argv[2]), dsaEncoding: "ieee-p1363" });
    process.stdout.write(sig.toString("base64url"));' "$i" "$work/ec.pem")"
}
good=$(claims $((now + 300)))
expired=$(claims $((now - 100)))
tok_hs=$(hs256 "$good"); tok_rs=$(rs256 "$good"); tok_es=$(es256 "$good")
tok_expired=$(hs256 "$expired")
tok_tampered="${tok_hs%%.*}.$(claims $((now + 9999))).${tok_hs##*.}"
tok_none="$(printf '{"alg":"none"}' | b64url).$good."
check "the tokens were made" test -n "$tok_hs" -a -n "$tok_rs" -a -n "$tok_es"

start B --jwt-hs256-secret "$secret" --jwt-rs256-pubkey "$work/rsa_pub.pem" --jwt-es256-pubkey "$work/ec_pub.pem"
base=http://127.0.0.1:$B
for t in hs rs es; do
  v=tok_$t
  both "${t^^}256 bearer token" "ws://127.0.0.1:$B/chat" open "Authorization: Bearer ${!v}"
  check "curl with the ${t^^}256 bearer token: 200" test "$(status -H "Authorization: Bearer ${!v}" "$base/x")" = 200
done
both "expired token: no handshake" "ws://127.0.0.1:$B/chat" refused "Authorization: Bearer $tok_expired"
both "tampered payload: no handshake" "ws://127.0.0.1:$B/chat" refused "Authorization: Bearer $tok_tampered"
both "alg none: no handshake" "ws://127.0.0.1:$B/chat" refused "Authorization: Bearer $tok_none"
both "no token: no handshake" "ws://127.0.0.1:$B/chat" refused
check "python websockets: token as a query parameter" py "ws://127.0.0.1:$B/chat?authorization=bearer%20$tok_hs" open
check "curl with the expired token: 401" test "$(status -H "Authorization: Bearer $tok_expired" "$base/x")" = 401
check "curl without a token: 401" test "$(status "$base/x")" = 401

if ((fail > 0)); then echo "--- client messages:"; cat "$work/clients.log"; fi
finish
