#!/usr/bin/env bash
# supervise, as scripts/run uses it, against stand-in servers: INT and TERM reach the server once
# each, as TERM, and the supervising shell ends with exactly the server's exit status.
# Usage: supervise_test.sh <scripts/lib/supervise.sh>
set -euo pipefail
lib=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every supervisor in a process group of its own, as a script started from a terminal is: a
# background command of a script would start with INT ignored.
set -m

# A stand-in server: records each TERM in $1 and marks itself ready with $2. Mode "exit" ends with
# status $4 at once; mode "stop" waits for a TERM, then $5 seconds, and ends with status $4.
cat >"$work/server" <<'SERVER'
#!/usr/bin/env bash
log=$1 ready=$2 mode=$3 code=$4 delay=$5
stop=''
trap 'echo TERM >>"$log"; stop=1' TERM
: >"$ready"
[ "$mode" = stop ] || exit "$code"
until [ -n "$stop" ]; do sleep 0.05; done
sleep "$delay"
exit "$code"
SERVER
chmod +x "$work/server"

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

# Polls `command...` every 50 ms for up to 10 s.
eventually() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
terms_seen() { [ "$(wc -l <"$1")" -ge "$2" ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# Sends each signal of "$signals" in turn, the next once the server has seen the one before.
# TERM goes to the supervising shell alone, as a service manager sends it; INT to its whole
# process group, as a terminal's Ctrl-C does.
check() {
  local name=$1 mode=$2 code=$3 delay=$4 signals=$5 want_status=$6 want_terms=$7
  local dir="$work/$name" pid status=0 sent=0 signal
  mkdir "$dir"
  : >"$dir/log"
  bash -c 'source "$1"; shift; supervise "$@"' supervisor "$lib" \
    "$work/server" "$dir/log" "$dir/ready" "$mode" "$code" "$delay" &
  pid=$!
  eventually test -e "$dir/ready" || fail "$name: the server did not start"
  for signal in $signals; do
    if [ "$signal" = INT ]; then kill -INT -- "-$pid"; else kill -"$signal" "$pid"; fi
    sent=$((sent + 1))
    eventually terms_seen "$dir/log" "$sent" || fail "$name: the server saw no TERM after $signal"
  done
  if ! eventually ended "$pid"; then
    fail "$name: still running"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  [ "$status" = "$want_status" ] || fail "$name: exit status $status, want $want_status"
  local terms
  terms=$(wc -l <"$dir/log")
  [ "$terms" = "$want_terms" ] || fail "$name: the server saw $terms TERM, want $want_terms"
}

#     name                          mode exit delay signals     status TERMs
check clean-stop-on-term            stop 0    0     "TERM"      0      1
check clean-stop-on-int             stop 0    0     "INT"       0      1
check slow-stop-signalled-twice     stop 0    1     "TERM TERM" 0      2
check failed-stop-on-term           stop 1    0     "TERM"      1      1
check failed-stop-on-int            stop 1    0     "INT"       1      1
check ends-on-its-own               exit 3    0     ""          3      0

# The caller's own traps are back once the server has ended.
traps=$(bash -c 'source "$1"; trap "echo caller" TERM; supervise true; trap -p INT TERM' _ "$lib")
[ "$traps" = "trap -- 'echo caller' SIGTERM" ] || fail "caller's traps after supervise: $traps"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all supervise cases passed"
