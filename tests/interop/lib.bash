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
