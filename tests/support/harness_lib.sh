# Helpers for the shell tests that drive storloom-harness. Source it with the harness's path in
# $harness; it makes a temporary folder $work (removed on exit), points HOME and XDG_* into it,
# and offers:
#   fail TEXT                  count a failure and say why
#   harness_start OUT [N=V...] start one harness in the background, reading from a fifo
#   send LINE                  send one request to the running harness without waiting
#   ask ID LINE                send a request and wait for its answer, kept in $reply
#   await_answer ID            wait for the answer to ID, kept in $reply
#   await_count PATTERN N      wait until N lines of the output match the grep pattern
#   harness_stop               end the input and wait for the harness to finish
#   check TEXT EXPR            a Python expression over r (the parsed $reply) that must hold
#   value EXPR                 print a Python expression over r (texts unquoted, JSON otherwise)
#   sql DB QUERY               rows of a query, columns joined by "|"
#   finish                     fail when anything failed (the outputs are printed on exit)
# Waits are bounded: a line that has not come after $patience seconds fails the test, never
# hangs it, and no check depends on how fast anything is. Request ids must not repeat within one
# output: an answer is found by its id.
set -eu
work=$(mktemp -d)
trap 'status=$?; harness_kill; [ "$status" -eq 0 ] || show_outputs; rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_STATE_HOME="$work/state"
unset STORLOOM_PROJECT STORLOOM_HARNESS_DIALOGS STORLOOM_HARNESS_HOLD_INDEX \
  STORLOOM_HARNESS_ALLOW_LOOPBACK_FETCH STORLOOM_HARNESS_CLOCK_MS STORLOOM_HARNESS_REVEALED \
  STORLOOM_HARNESS_HOLD_PEAKS || true
mkdir -p "$HOME"
failures=0
patience=20
# The interpreter itself, once: a version manager's launcher in front of it costs much per call.
python=$(python3 -c 'import sys; print(sys.executable)')
harness_pid=
harness_out=
reply=

fail() { echo "FAIL: $1" >&2; failures=$((failures + 1)); }

# Polls until the command succeeds; after $patience seconds the test fails and ends, since what
# follows would only wait in vain too.
wait_until() {  # wait_until TEXT COMMAND...
  what=$1; shift
  deadline=$(($(date +%s) + patience))
  until "$@"; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "gave up waiting for $what"
      exit 1
    fi
    sleep 0.05
  done
}

harness_start() {  # harness_start OUT [NAME=VALUE...]
  harness_out=$1; shift
  fifo="$work/requests"; rm -f "$fifo"; mkfifo "$fifo"
  : > "$harness_out"
  env "$@" "$harness" < "$fifo" > "$harness_out" 2>> "$work/stderr" &
  harness_pid=$!
  exec 3> "$fifo"
}

send() { printf '%s\n' "$1" >&3; }

harness_stop() {
  exec 3>&-
  status=0
  wait "$harness_pid" || status=$?
  harness_pid=
  [ "$status" -eq 0 ] || fail "the harness ended with status $status"
}

# Only for a test that already failed and leaves: a harness still running is stopped.
harness_kill() {
  if [ -n "$harness_pid" ]; then kill "$harness_pid" 2>/dev/null || true; fi
}

has_count() { [ "$(grep -c -- "$1" "$harness_out")" -ge "$2" ]; }
await_count() { wait_until "$2 lines matching $1" has_count "$1" "$2"; }

await_answer() {  # await_answer ID
  wait_until "the answer to $1" has_count "^{\"id\":$1," 1
  reply=$(grep -m1 "^{\"id\":$1," "$harness_out")
}

ask() { send "$2"; await_answer "$1"; }

# Python over the reply: r is the parsed line (None when there is no reply).
py_reply() {  # py_reply MODE EXPR
  REPLY_LINE=$reply "$python" -c '
import json, os, sys
line = os.environ["REPLY_LINE"]
r = json.loads(line) if line else None
try:
    result = eval(sys.argv[2])
except Exception as error:
    print("error: %r" % error, file=sys.stderr)
    sys.exit(2)
if sys.argv[1] == "check":
    sys.exit(0 if result is True else 1)
print(result if isinstance(result, str) else json.dumps(result, ensure_ascii=False))
' "$1" "$2"
}

check() {  # check TEXT EXPR
  py_reply check "$2" || fail "$1 (reply: $reply)"
}

value() { py_reply value "$1"; }

sql() {  # sql DB QUERY
  if command -v sqlite3 > /dev/null; then
    sqlite3 -cmd '.timeout 10000' "$1" "$2"
    return
  fi
  "$python" - "$1" "$2" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
for row in db.execute(sys.argv[2]):
    print("|".join("" if v is None else str(v) for v in row))
PY
}

show_outputs() {
  for f in "$work"/*.out "$work/stderr"; do
    [ -f "$f" ] || continue
    echo "--- $f"; cut -c1-2000 "$f"
  done
}

finish() { [ "$failures" -eq 0 ] || exit 1; }
