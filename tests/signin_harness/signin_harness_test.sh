#!/bin/sh
# The sign-in listener and studio tokens through storloom-harness. The test plays the browser
# with a real client on 127.0.0.1 (browser.py) and reaches the Secret Service of the session bus
# the core tests run on; the refusals run on a bus of their own, or on none.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"
browser() { "$python" "$(dirname "$0")/browser.py" "$@"; }

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "no session bus: run under scripts/test (dbus-run-session with gnome-keyring)" >&2
  exit 1
fi

harness_start "$work/signin.out"
id=1
next_id() { id=$((id + 1)); }
port=
listen() {
  next_id
  ask $id "{\"id\": $id, \"cmd\": \"storloom_signin_listen\", \"args\": {}}"
  uri=$(value "r['ok']['redirectUri']")
  port=${uri#http://127.0.0.1:}
  port=${port%/callback}
  case "$uri" in "http://127.0.0.1:$port/callback") ;; *) fail "redirect address: $uri" ;; esac
}
wait_id=
start_wait() {  # start_wait ARGS_JSON
  next_id
  wait_id=$id
  send "{\"id\": $id, \"cmd\": \"storloom_signin_wait\", \"args\": $1}"
}
cancel() {
  next_id
  ask $id "{\"id\": $id, \"cmd\": \"storloom_signin_cancel\", \"args\": {}}"
  check "cancel answers null" "r == {'id': $id, 'ok': None}"
}
expect_failure() {  # expect_failure WHAT SUBSYSTEM MESSAGE (for $reply)
  check "$1" "r['error'] == {'reason': 'unavailable', 'subsystem': '$2', 'message': '$3'}"
}
cancelled='That sign-in was stopped.'
not_waiting='StorLoom is not waiting for a sign-in. Start signing in again.'
too_long='Signing in took too long, so StorLoom stopped waiting. Start signing in again.'

# 1. The request table: each request gets its exact page; a counted one ends the wait with its
#    answer, any other lets it go on. Rows: expected state (- for none) | request | status |
#    title | the wait's answer (- when it goes on).
current=none
while IFS='|' read -r expected request status title answer; do
  if [ "$expected" != "$current" ]; then
    if [ "$current" != none ]; then
      cancel
      await_answer $wait_id
      expect_failure "a cancel ends the wait" signin.cancelled "$cancelled"
    fi
    listen
    if [ "$expected" = - ]; then start_wait '{}'; else start_wait "{\"expectedState\": \"$expected\"}"; fi
    current=$expected
  fi
  browser "$port" "$request" "$status" "$title" || fail "page for: $request"
  if [ "$answer" = - ]; then
    grep -q "^{\"id\":$wait_id," "$harness_out" && fail "the wait ended on: $request"
  else
    await_answer $wait_id
    check "answer for: $request" "r['ok'] == $answer"
    current=none
    browser --refused "$port" || fail "the listener outlived its wait"
  fi
done <<'ROWS'
-|GET /callback?code=a&state=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n|200 OK|You are signed in|{'code': 'a', 'state': 'b'}
c|GET /callback?code=a&state=b HTTP/1.1\r\n\r\n|400 Bad Request|Not this sign-in|-
c|GET /callback?error=access_denied HTTP/1.1\r\n\r\n|400 Bad Request|Not this sign-in|-
c|GET /callback?error=x&state= HTTP/1.1\r\n\r\n|400 Bad Request|Not this sign-in|-
c|GET /callback?code=&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=a HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|POST /callback?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|get /callback?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET  /callback?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback/?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /Callback?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /other?code=a&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=a%2&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=a%zz&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=a&state=c&x=% HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=%ff&state=c HTTP/1.1\r\n\r\n|404 Not Found|Nothing here|-
c|\r\n\r\n|404 Not Found|Nothing here|-
c|GET /callback?code=\xff&state=c HTTP/1.1\r\n\r\n|200 OK|You are signed in|{'code': '\ufffd', 'state': 'c'}
b|GET /callback?error=access_denied&state=b HTTP/1.1\r\n\r\n|200 OK|You are not signed in|{'error': 'access_denied', 'description': None}
-|GET /callback?error=&error_description=Not+now%21&code=a&state=s HTTP/1.1\r\n\r\n|200 OK|You are not signed in|{'error': '', 'description': 'Not now!'}
-|GET /callback?code=a+b&state=s1 HTTP/1.1\r\n\r\n|200 OK|You are signed in|{'code': 'a b', 'state': 's1'}
-|GET /callback?code=a%20b&state=%C3%BCber&state=%e2%9c%93 HTTP/1.1\r\n\r\n|200 OK|You are signed in|{'code': 'a b', 'state': '\u2713'}
-|GET /callback?state=x&code=k&Code=no HTTP/1.1\r\n\r\n|200 OK|You are signed in|{'code': 'k', 'state': 'x'}
ROWS

# 2. After a wait, a second wait finds no listener; a time-out of 0 ends at once.
next_id
ask $id "{\"id\": $id, \"cmd\": \"storloom_signin_wait\", \"args\": {}}"
expect_failure "a wait after a wait" signin.listener "$not_waiting"
listen
next_id
ask $id "{\"id\": $id, \"cmd\": \"storloom_signin_wait\", \"args\": {\"timeoutMs\": 0}}"
expect_failure "a time-out of 0" signin.timeout "$too_long"
browser --refused "$port" || fail "the listener outlived a timed-out wait"

# 3. Two listens: the first port stops answering, the second serves the wait.
listen
first=$port
listen
browser --refused "$first" || fail "the first listener still answers"
start_wait '{"expectedState": "st8-SECRET"}'
browser "$port" 'GET /callback?code=c0de-SECRET&state=st8-SECRET HTTP/1.1\r\n\r\n' "200 OK" \
  "You are signed in" || fail "the second listener serves"
await_answer $wait_id
check "the second listener's answer" "r['ok'] == {'code': 'c0de-SECRET', 'state': 'st8-SECRET'}"

# 4. A token kept here is read by another harness process; a refused argument never echoes it.
address="https://signin-harness-$$-$(date +%s%N).test"
next_id
ask $id "{\"id\": $id, \"cmd\": \"storloom_token_keep\", \"args\": {\"address\": \" $address/ \", \"token\": \"tok-SECRET\"}}"
check "keep answers null" "r['ok'] is None"
harness_stop
printf '%s\n' "{\"id\": 1, \"cmd\": \"storloom_token_read\", \"args\": {\"address\": \"$address\"}}" \
  "{\"id\": 2, \"cmd\": \"storloom_token_forget\", \"args\": {\"address\": \"$address//\"}}" \
  "{\"id\": 3, \"cmd\": \"storloom_token_read\", \"args\": {\"address\": \"$address\"}}" \
  | "$harness" > "$work/second.out" 2>> "$work/stderr"
grep -qxF '{"id":1,"ok":"tok-SECRET"}' "$work/second.out" || fail "a second process reads the token"
grep -qxF '{"id":2,"ok":null}' "$work/second.out" || fail "forget answers null"
grep -qxF '{"id":3,"ok":null}' "$work/second.out" || fail "nothing is left after forget"

# 5. Without a keyring: each command answers "keychain" and writes one warning; the token goes
#    nowhere else.
refusal='{"message":"StorLoom could not reach your Keychain to keep you signed in. Sign in again.","reason":"unavailable","subsystem":"keychain"}'
refused_run() {  # refused_run NAME REQUEST [ENV...]: one harness, one request, its stderr apart
  name=$1 request=$2; shift 2
  printf '%s\n' "$request" | env "$@" "$harness" > "$work/$name.out" 2> "$work/$name.err"
  grep -qxF "{\"id\":1,\"error\":$refusal}" "$work/$name.out" || fail "$name: not the keychain refusal"
  [ "$(grep -c 'storloom: the Keychain refused: ' "$work/$name.err")" -eq 1 ] \
    || fail "$name: not exactly one warning"
  grep -q 'storloom_desktop::commands::credentials.*warn' "$work/$name.err" \
    || fail "$name: the warning's target"
  cat "$work/$name.err" >> "$work/stderr"
}
nobus="DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-such-bus"
refused_run keep-nobus "{\"id\": 1, \"cmd\": \"storloom_token_keep\", \"args\": {\"address\": \"$address\", \"token\": \"tok-SECRET\"}}" "$nobus"
refused_run read-nobus "{\"id\": 1, \"cmd\": \"storloom_token_read\", \"args\": {\"address\": \"$address\"}}" "$nobus"
refused_run forget-nobus "{\"id\": 1, \"cmd\": \"storloom_token_forget\", \"args\": {\"address\": \"$address\"}}" "$nobus"

# A bus of its own whose keyring has no unlocked default collection; without a display no
# unlock prompt can wait.
locked="$work/locked"
mkdir -p "$locked/home" "$locked/run"
chmod 700 "$locked/run"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$locked/home" XDG_DATA_HOME="$locked/home/data" \
  XDG_CONFIG_HOME="$locked/home/config" XDG_RUNTIME_DIR="$locked/run" \
  dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
    exec env -u DISPLAY HOME="$0" XDG_DATA_HOME="$0/../data" XDG_CONFIG_HOME="$0/../config" \
      XDG_STATE_HOME="$0/../state" "$1"' "$HOME" "$harness" \
  > "$work/keep-locked.out" 2> "$work/keep-locked.err" <<IN
{"id": 1, "cmd": "storloom_token_keep", "args": {"address": "$address", "token": "tok-SECRET"}}
IN
grep -qxF "{\"id\":1,\"error\":$refusal}" "$work/keep-locked.out" || fail "locked: not the keychain refusal"
[ "$(grep -c 'storloom: the Keychain refused: ' "$work/keep-locked.err")" -eq 1 ] \
  || fail "locked: not exactly one warning"
grep 'storloom: the Keychain refused' "$work/keep-locked.err" >> "$work/stderr" || true

# No file under HOME or the XDG folders holds the token, and no log line holds a token, code
# or state.
found=$(grep -rl 'tok-SECRET' "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" \
  "$locked/home" 2>/dev/null || true)
[ -z "$found" ] || fail "the token lies in: $found"
grep -q 'SECRET' "$work/stderr" && fail "standard error holds a secret: $(grep SECRET "$work/stderr")"
grep -q 'SECRET' "$work"/*.err && fail "a refusal's standard error holds a secret"
finish
