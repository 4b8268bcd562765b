#!/bin/sh
# Drives storloom-harness with lines of JSON and checks the lines it writes back.
set -eu
harness=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_STATE_HOME="$work/state" USER=harness-user
mkdir -p "$HOME"
unset USERNAME || true
failures=0

expect_line() {  # expect_line FILE LINE: the exact line is in the output
  if ! grep -qxF -- "$2" "$1"; then
    echo "missing line: $2" >&2
    failures=$((failures + 1))
  fi
}

# 1. The session, a name the window may not call, an asynchronous command, and a refused
#    argument.
cat > "$work/in1" <<'IN'
{"id": 1, "cmd": "storloom_session", "args": {}}
{"id": 2, "cmd": "storloom_rag_query", "args": {}}
{"id": 3, "cmd": "storloom_backup_locations", "args": {}}
{"id": 4, "cmd": "storloom_install_choose", "args": {"tier": 3}}
{"id": "five", "cmd": "storloom_install_read"}
IN
"$harness" < "$work/in1" > "$work/out1"
grep -q '^{"id":1,"ok":{"actor":{"displayName":"harness-user","userId":"harness-user"},"now":[0-9][0-9]*}}$' "$work/out1" \
  || { echo "session answer missing" >&2; failures=$((failures + 1)); }
expect_line "$work/out1" '{"id":2,"error":"Command storloom_rag_query not allowed by ACL"}'
expect_line "$work/out1" '{"id":3,"ok":{"locations":[]}}'
expect_line "$work/out1" '{"id":4,"error":"invalid args `tier` for command `storloom_install_choose`: invalid type: integer `3`, expected a string"}'
expect_line "$work/out1" '{"id":"five","ok":{"tier":"unchosen"}}'
[ "$(wc -l < "$work/out1")" -eq 5 ] || { echo "expected five lines" >&2; failures=$((failures + 1)); }

# 2. Settings land under XDG_DATA_HOME; an event comes out before the answer that caused it; a
#    scripted dialog answers the confirm question, whose answer the harness waits for at the end.
printf 'yes\nno\n' > "$work/dialogs"
cat > "$work/in2" <<'IN'
{"id": 1, "cmd": "storloom_install_choose", "args": {"tier": "team", "server": " https://studio "}}
{"id": 2, "cmd": "storloom_set_connected", "args": {"connected": false}}
{"id": 3, "cmd": "storloom_confirm", "args": {"title": "Delete?", "message": "It goes for good."}}
{"id": 4, "cmd": "storloom_confirm", "args": {"title": "Again?", "message": "Sure?", "yes": "Go"}}
IN
STORLOOM_HARNESS_DIALOGS="$work/dialogs" "$harness" < "$work/in2" > "$work/out2"
expect_line "$work/out2" '{"id":1,"ok":{"server":"https://studio","tier":"team"}}'
expect_line "$work/out2" '{"event":"storloom://connection","payload":{"connected":false}}'
expect_line "$work/out2" '{"id":2,"ok":null}'
[ "$(grep -n '"event"' "$work/out2" | cut -d: -f1)" -lt "$(grep -n '"id":2,' "$work/out2" | cut -d: -f1)" ] \
  || { echo "the event must precede the answer" >&2; failures=$((failures + 1)); }
[ "$(grep -c '^{"id":[34],"ok":\(true\|false\)}$' "$work/out2")" -eq 2 ] \
  || { echo "both questions must be answered" >&2; failures=$((failures + 1)); }
[ "$(grep -c '"ok":true}$' "$work/out2")" -eq 1 ] \
  || { echo "one yes from the script" >&2; failures=$((failures + 1)); }
if [ "$(cat "$work/data/org.storloom.app/settings.json")" != "$(printf '{\n  "tier": "team",\n  "server": "https://studio"\n}')" ]; then
  echo "settings.json not as written" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "--- out1"; cat "$work/out1"; echo "--- out2"; cat "$work/out2"
  exit 1
fi
