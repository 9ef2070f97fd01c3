# Shared helpers for interop scripts: counting checks, a temp dir, starting and stopping the program.
pass=0; fail=0
check() {  # check "description" command...
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); echo "ok   - $what"
  else fail=$((fail + 1)); echo "FAIL - $what"; fi
}
finish() {
  echo "$pass passed, $fail failed"
  [[ $fail -eq 0 ]]
}
wait_port() {  # wait_port PORT [SECONDS]
  local port=$1 secs=${2:-10} i
  for ((i = 0; i < secs * 20; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.05
  done
  return 1
}
# Chromium runs in process groups of its own; what is left of it is found by the unique profile path
# ($profile, set by the script).
browser_pids() {
  local d
  for d in /proc/[0-9]*; do
    [[ "$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")" == *"$profile"* ]] && echo "${d#/proc/}"
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }  # listening PORT
running() {  # running PID: alive and not a zombie waiting to be reaped
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [[ ${s%% *} != Z ]]
}
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# make_cert CERT KEY: a throwaway self-signed certificate for localhost and 127.0.0.1.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$2" -out "$1" -days 1 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1
}
# spawn_server LOG PROGRAM ARGS...: PROGRAM --port <free port> ARGS, output to LOG; sets port and pid, true once
# it listens (10 s at most).
spawn_server() {
  local log=$1 prog=$2 i
  shift 2
  port=$(free_port)
  "$prog" --port "$port" "$@" >"$log" 2>&1 &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    listening "$port" && return 0
    sleep 0.05
  done
  return 1
}
# stop_server: ends what spawn_server started.
stop_server() {
  [[ -n ${pid:-} ]] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
# run_tagged TAG LOG COMMAND...: runs a client program (5 minutes at most), shows its check lines tagged, adds its
# counts (a failing exit with no failed check counts as one).
run_tagged() {
  local tag=$1 log=$2 rc bad
  shift 2
  timeout -k 5 300 "$@" >"$log" 2>&1
  rc=$?
  sed "s/^\(ok   \|FAIL \)- /&[$tag] /" "$log" | grep -E '^(ok   |FAIL )- |^  client'
  pass=$((pass + $(grep -c '^ok   - ' "$log")))
  bad=$(grep -c '^FAIL - ' "$log")
  fail=$((fail + bad))
  if [[ $rc -ne 0 && $bad -eq 0 ]]; then
    fail=$((fail + 1))
    echo "FAIL - [$tag] $(basename "$1") ${2:+$(basename "$2") }ended with status $rc:"
    tail -5 "$log"
  fi
}
# work_area NAME: a fresh folder in $work, removed at the end of the script (also on Ctrl-C), together with the
# server whose pid is in $pid (spawn_server sets it) and any browser started with the profile in $profile.
work_area() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pid=
  trap _work_area_end EXIT
  trap 'exit 130' INT TERM
}
_work_area_end() {
  [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null
  if [[ -n ${profile:-} ]]; then  # (an empty profile would match every process)
    local p
    for p in $(browser_pids); do kill -KILL "$p" 2>/dev/null; done
  fi
  rm -rf "$work"
}
