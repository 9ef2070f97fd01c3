#!/usr/bin/env bash
# The upload program's window under a virtual X server: real mouse clicks (xdotool) and the window's
# KFX_TEST_SCRIPT hook stop and start the server; the port, an upload, the status list, the log order,
# a clean exit and a screenshot are checked. A second run holds port 5555 busy to see the error path.
# Usage: window_xvfb.sh BUILD_DIR   Prints "N passed, N failed"; exits non-zero on a failure.
# shellcheck disable=SC2317  # the helpers run through traps and wait_until
set -uo pipefail

build=$(cd "${1:?usage: window_xvfb.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$build/kfxHTTPPostBigFile
port=5555
url=http://127.0.0.1:$port/post.html
title="Corvane - HTTP Post Big File"
passed=0
failed=0

pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1${2:+ -- $2}"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}

need_tools() {
  local missing=()
  command -v xvfb-run >/dev/null || missing+=(xvfb)
  command -v xauth >/dev/null || missing+=(xauth)
  command -v xdotool >/dev/null || missing+=(xdotool)
  command -v identify >/dev/null || missing+=(imagemagick)
  command -v curl >/dev/null || missing+=(curl)
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  command -v xvfb-run >/dev/null && command -v xauth >/dev/null && command -v xdotool >/dev/null &&
    command -v identify >/dev/null && command -v curl >/dev/null
}

work=$(mktemp -d /tmp/kfx-window.XXXXXX)
group=""   # process group of the xvfb-run being driven (X server and program)
blocker=""
cleanup() {
  [[ -n "$group" ]] && kill -TERM -- "-$group" 2>/dev/null
  [[ -n "$blocker" ]] && kill -TERM "$blocker" 2>/dev/null
  sleep 0.3
  [[ -n "$group" ]] && kill -KILL -- "-$group" 2>/dev/null
  [[ -n "$blocker" ]] && kill -KILL "$blocker" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! need_tools; then fail "tools" "xvfb-run, xauth, xdotool, identify and curl are needed"; finish; fi
if [[ ! -x "$exe" ]]; then fail "program" "$exe not found"; finish; fi
if [[ "$(ldd "$exe" 2>/dev/null)" != *libQt6Widgets* ]]; then fail "program" "$exe was built without the Qt window"; finish; fi
answers() { [[ "$(curl -s -m 2 "$url" 2>/dev/null)" == *'name="file_1"'* ]]; }
wait_until() {  # wait_until SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}
not() { ! "$@"; }
port_busy() { [[ -n "$(ss -Htln "sport = :$port" 2>/dev/null)" ]]; }

# Other tests on this machine use the same fixed port: wait for them rather than fight over it.
if ! wait_until 120 not port_busy; then fail "port $port" "it stayed in use: $(ss -Htlnp "sport = :$port")"; finish; fi

# Starts the window in its own process group with a test script; the program writes its pid and
# X display to files in DIR, and runs with DIR/srv as working directory (where uploads land).
start_window() {  # start_window DIR SCRIPT
  local dir=$1
  mkdir -p "$dir/srv"
  (
    cd "$dir/srv" || exit 1
    export KFX_TEST_SCRIPT=$2 KFX_TEST_LOG=$dir/log.txt
    # shellcheck disable=SC2016  # expanded by the inner shell, inside the virtual display
    exec setsid xvfb-run -a -s "-screen 0 1024x768x24" bash -c \
      'echo "$$" > "$0/pid"; printf "%s\n%s\n" "$DISPLAY" "$XAUTHORITY" > "$0/display"; exec "$1" --bind 127.0.0.1 2> "$0/stderr.txt"' \
      "$dir" "$exe"
  ) &
  group=$!
  wait_until 20 test -s "$dir/display" && wait_until 5 test -s "$dir/pid"
}

# Waits for the driven window to exit by itself; sets rc to its exit status ("timeout" if it did not).
wait_window() {  # wait_window SECONDS
  if wait_until "$1" not kill -0 "$group" 2>/dev/null; then
    wait "$group"
    rc=$?
    group=""
  else
    rc=timeout
  fi
}

# --- Run 1: the normal life of the window.
run=$work/run1
mkdir -p "$run/src"
script="until:$run/slow,status:$run/inflight.txt,until:$run/go,status:$run/status.txt,stop,start,shot:$run/window.png,quit"
if ! start_window "$run" "$script"; then
  fail "window start" "$(cat "$run/srv/stderr.txt" 2>/dev/null)"
  finish
fi
pid=$(cat "$run/pid")
export DISPLAY XAUTHORITY
{ read -r DISPLAY; read -r XAUTHORITY; } < "$run/display"

if wait_until 20 answers; then
  pass "the port answers while the window's first start is running"
else
  fail "the port answers while the window's first start is running"
fi

# An upload through the window's server: saved in its working directory, listed in the status area.
head -c 2500000 /dev/urandom > "$run/src/upload.bin"
reply=$(curl -s -m 30 -F "file_1=@$run/src/upload.bin" "http://127.0.0.1:$port/file")
if [[ "$reply" == "File Received" ]] && cmp -s "$run/src/upload.bin" "$run/srv/upload.bin"; then
  pass "an upload is received and saved byte-identical"
else
  fail "an upload is received and saved byte-identical" "reply '$reply'"
fi

# A slow upload (rate-limited) is listed while it runs, with its name and amount. The server
# reports progress once per MiB, so the listing is read after more than one MiB has gone through.
head -c 3000000 /dev/urandom > "$run/src/slow.bin"
(cd "$run/src" && exec curl -s -m 60 --limit-rate 500K -F file_1=@slow.bin "http://127.0.0.1:$port/file" > "$run/slow.reply") &
slow=$!
sleep 3
touch "$run/slow"
wait_until 10 test -s "$run/inflight.txt"
wait "$slow"
inflight=$(cat "$run/inflight.txt" 2>/dev/null)
if grep -q "^Listening on port $port, 1 upload(s) in progress$" <<<"$inflight" &&
  grep -Eq '^Receiving slow\.bin: [0-9.]+ MiB( at [0-9.]+ (KiB|MiB)/s| so far)$' <<<"$inflight"; then
  pass "the status list shows an upload in flight with its name and amount"
else
  fail "the status list shows an upload in flight with its name and amount" "got: $inflight"
fi
if [[ "$(cat "$run/slow.reply" 2>/dev/null)" == "File Received" ]] && cmp -s "$run/src/slow.bin" "$run/srv/slow.bin"; then
  pass "the slow upload completes byte-identical"
else
  fail "the slow upload completes byte-identical"
fi

# Real mouse clicks at the buttons' centres, as a user would.
wid=$(timeout 15 xdotool search --sync --onlyvisible --name "^${title}\$" 2>/dev/null | head -1)
if [[ -n "$wid" ]]; then
  xdotool mousemove --window "$wid" 53 67 click 1   # Stop Server
  if wait_until 10 not answers; then pass "a click on Stop Server closes the port"; else fail "a click on Stop Server closes the port"; fi
  xdotool mousemove --window "$wid" 53 20 click 1   # Start Server
  if wait_until 10 answers; then pass "a click on Start Server opens the port again"; else fail "a click on Start Server opens the port again"; fi
else
  fail "the window is on screen with its caption" "xdotool found no window named '$title'"
fi
sleep 0.6   # one refresh of the status list after the last state change
touch "$run/go"

wait_window 40
if [[ "$rc" == 0 ]]; then pass "the window closes cleanly (exit 0)"; else fail "the window closes cleanly (exit 0)" "status $rc: $(tail -5 "$run/srv/stderr.txt")"; fi
if kill -0 "$pid" 2>/dev/null; then fail "no program left running"; else pass "no program left running"; fi

status=$(cat "$run/status.txt" 2>/dev/null)
if grep -q "^Listening on port $port" <<<"$status" && grep -Eq '^Saved upload\.bin \(2\.4 MiB\) as .*upload\.bin$' <<<"$status" &&
  grep -Eq '^Saved slow\.bin \(2\.9 MiB\) as .*slow\.bin$' <<<"$status"; then
  pass "the status list shows the server listening and the saved uploads"
else
  fail "the status list shows the server listening and the saved uploads" "got: $status"
fi

marks=$(grep -E '^#(started|stopped)$' "$run/log.txt" 2>/dev/null | tr '\n' ' ')
if grep -Eq '#started .*#stopped .*#started' <<<"$marks"; then
  pass "the log holds #started, #stopped, #started in that order"
else
  fail "the log holds #started, #stopped, #started in that order" "got: $marks"
fi
# Start (form), click stop/start, script stop/start, and the stop when the window is freed.
expected="#started #stopped #started #stopped #started #stopped "
if [[ "$marks" == "$expected" ]]; then
  pass "every start and stop logged exactly once, the last stop on close"
else
  fail "every start and stop logged exactly once, the last stop on close" "got: $marks"
fi

png=$run/window.png
if [[ -s "$png" ]] && [[ "$(identify -format '%m %wx%h' "$png" 2>/dev/null)" == "PNG 635x299" ]] &&
  (($(identify -format '%k' "$png") >= 16)) && (($(stat -c %s "$png") >= 4000)); then
  mkdir -p "$root/tests/artifacts"
  cp "$png" "$root/tests/artifacts/window.png"
  pass "the screenshot is a 635x299 PNG with real content (tests/artifacts/window.png)"
else
  fail "the screenshot is a 635x299 PNG with real content" "$(identify "$png" 2>&1)"
fi

# --- Run 2: port 5555 already taken; the error is shown and the window stays usable.
run=$work/run2
mkdir -p "$run"
wait_until 60 not port_busy
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # the first run leaves TIME_WAIT sockets on the port
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2], "w").close()
time.sleep(120)
' "$port" "$run/bound" &
blocker=$!
if wait_until 10 test -e "$run/bound"; then
  # The failed start still runs the shutdown path ("#stopped"); closing an inactive server logs nothing.
  start_window "$run" "wait,boxes:$run/boxes.txt,status:$run/status.txt,quit"
  wait_window 40
  marks=$(grep -E '^#(started|stopped)$' "$run/log.txt" 2>/dev/null | tr '\n' ' ')
  boxes=$(cat "$run/boxes.txt" 2>/dev/null)
  if [[ "$rc" == 0 && "$marks" == "#stopped " ]] &&
    grep -q "Could not start the server on port $port" <<<"$boxes" && grep -qi "in use" <<<"$boxes" &&
    grep -q "^Server stopped$" "$run/status.txt" 2>/dev/null; then
    pass "a busy port shows the error in a message box; the window stays, the server inactive"
  else
    fail "a busy port shows the error in a message box; the window stays, the server inactive" \
      "exit $rc, log '$marks', box '$boxes', status '$(cat "$run/status.txt" 2>/dev/null)'"
  fi
else
  fail "a busy port shows the error" "could not hold port $port for the check"
fi
kill -TERM "$blocker" 2>/dev/null
wait "$blocker" 2>/dev/null
blocker=""

finish
