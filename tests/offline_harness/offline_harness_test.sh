#!/bin/sh
# The permission snapshot, the permission fallbacks, offline edits and drafts through
# storloom-harness on real project folders, with the store's rows read back from state.db.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/state/state.db"
mkdir -p "$p"
printf '{"name": "Novel"}' > "$p/project.storloom.json"
settings="$work/data/org.storloom.app/settings.json"
mkdir -p "$(dirname "$settings")"

# Requests get ids from one counter, so no id repeats within an output.
n=0
call() {  # call COMMAND [ARGS-OBJECT]: sends one request and waits for its answer
  n=$((n + 1))
  args=${2:-}
  [ -n "$args" ] || args='{}'
  ask "$n" "{\"id\": $n, \"cmd\": \"$1\", \"args\": $args}"
}
# Sends each element of a JSON array as the argument KEY of COMMAND; each must answer null.
call_each() {  # call_each COMMAND KEY JSON-ARRAY
  "$python" -c 'import json, sys
for item in json.loads(sys.argv[1]): print(json.dumps(item))' "$3" > "$work/items"
  while IFS= read -r item; do
    call "$1" "{\"$2\": $item}"
    check "$1 of $item" 'r.get("ok", 0) is None'
  done < "$work/items"
}
no_project='{"message": "No project is open yet. Choose a project folder to get started.", "reason": "unavailable", "subsystem": "project"}'
open_project() {
  call storloom_open_project "{\"path\": \"$1\"}"
  check "open $1" '"ok" in r'
}

# 1. With no project open every command of the store and both fallbacks refuse alike, also on a
#    team install.
harness_start "$work/first.out"
cat > "$work/requests.txt" <<'LIST'
storloom_permission_snapshot_read|
storloom_permission_snapshot_write|{"snapshot": {}}
storloom_permission_snapshot_refresh|
storloom_permissions_revalidate|{"entries": []}
storloom_offline_edits_list|
storloom_offline_edit_record|{"edit": {}}
storloom_offline_edit_clear|{"units": []}
storloom_drafts_list|
storloom_draft_put|{"draft": {}}
storloom_draft_delete|{"unit": null}
LIST
for round in solo team; do
  [ "$round" = team ] && printf '{"tier": "team", "server": "https://studio.example"}' > "$settings"
  while IFS='|' read -r command arguments; do
    call "$command" "$arguments"
    check "$round: $command without a project" "r['error'] == $no_project"
  done < "$work/requests.txt"
done
rm "$settings"

# 2. A new store: no snapshot, no edits, no drafts.
open_project "$p"
call storloom_permission_snapshot_read
check "a store that never kept a snapshot reads null" 'r == {"id": r["id"], "ok": None}'
call storloom_offline_edits_list
check "no offline edits in a new store" 'r["ok"] == []'
call storloom_drafts_list
check "no drafts in a new store" 'r["ok"] == []'

# 3. The snapshot: stored as its canonical text, one row, read back equal; null reads as null.
# The rows of permission_snapshot must be exactly one: id 1 with the bytes of FILE.
snapshot_row_is() {  # snapshot_row_is FILE
  "$python" -c 'import sqlite3, sys
rows = sqlite3.connect(sys.argv[1], timeout=10).execute(
    "SELECT id, CAST(json AS BLOB) FROM permission_snapshot").fetchall()
want = [(1, open(sys.argv[2], "rb").read())]
sys.exit(0 if rows == want else print(rows, "!=", want) or 1)' "$db" "$1"
}
snapshot='{"projectId": "p-1", "actor": {"name": "Ada ’Quill’", "id": "u1"}, "grants": [{"unit": {"script": "s1", "kind": "script"}, "capabilities": ["edit", "comment"]}], "none": [], "flags": {}, "issuedAt": 1700000000000, "ratio": 0.5}'
call storloom_permission_snapshot_write '{"snapshot": {"first": true}}'
check "writing a snapshot answers null" 'r["ok"] is None'
call storloom_permission_snapshot_write "{\"snapshot\": $snapshot}"
call storloom_permission_snapshot_read
check "the snapshot reads back equal" "r['ok'] == $snapshot"
cat > "$work/canonical" <<'TEXT'
{
  "actor": {
    "id": "u1",
    "name": "Ada ’Quill’"
  },
  "flags": {},
  "grants": [
    {
      "capabilities": [
        "edit",
        "comment"
      ],
      "unit": {
        "kind": "script",
        "script": "s1"
      }
    }
  ],
  "issuedAt": 1700000000000,
  "none": [],
  "projectId": "p-1",
  "ratio": 0.5
}
TEXT
snapshot_row_is "$work/canonical" || fail "the stored snapshot is not its canonical text in one row"
call storloom_permission_snapshot_write '{"snapshot": null}'
call storloom_permission_snapshot_read
check "a snapshot written as null reads null" '"ok" in r and r["ok"] is None'
echo null > "$work/null"
snapshot_row_is "$work/null" || fail "a null snapshot is not stored as the text null"
call storloom_permission_snapshot_write "{\"snapshot\": $snapshot}"

# 4. Refresh and revalidation by install: the settings file (absent, or the text given) and the
#    connection the window reported. Each row: the install, what to do first, then the expected
#    refresh answer and revalidation answer (Python expressions over r).
entry='{"unit": {"kind": "script", "script": "s1"}, "capability": "edit", "decidedAt": 5}'
confirmed='{"ok": [{"allowed": True, "capability": "edit", "unit": {"kind": "script", "script": "s1"}}]}'
refresh_offline='{"error": {"message": "StorLoom cannot refresh your permissions while you are offline.", "reason": "offline"}}'
check_offline='{"error": {"message": "StorLoom cannot check your permissions while you are offline.", "reason": "offline"}}'
refresh_sign_in='{"error": {"message": "Sign in to your studio’s StorLoom to update your permissions. Until then StorLoom is using the ones it saved.", "reason": "unavailable", "subsystem": "permissions.authority"}}'
check_sign_in='{"error": {"message": "Sign in to your studio’s StorLoom to check your changes against it. Until then StorLoom has kept them waiting.", "reason": "unavailable", "subsystem": "permissions.authority"}}'
team='{"tier": "team", "server": "https://studio.example"}'
fallbacks() {  # fallbacks NAME SETTINGS-TEXT-OR-none STEP REFRESH-ANSWER REVALIDATE-ANSWER
  if [ "$2" = none ]; then rm -f "$settings"; else printf '%s' "$2" > "$settings"; fi
  case $3 in
    disconnect) call storloom_set_connected '{"connected": false}' ;;
    reopen) open_project "$p" ;;
  esac
  call storloom_permission_snapshot_refresh
  check "$1: refresh" "{k: v for k, v in r.items() if k != 'id'} == $4"
  call storloom_permissions_revalidate "{\"entries\": [$entry]}"
  check "$1: revalidation" "{k: v for k, v in r.items() if k != 'id'} == $5"
}
fallbacks "no settings file" none - '{"ok": None}' "$confirmed"
fallbacks "solo" '{"tier": "solo", "server": "https://studio.example"}' - '{"ok": None}' "$confirmed"
fallbacks "team with a blank server" '{"tier": "team", "server": " \t "}' - '{"ok": None}' "$confirmed"
fallbacks "team, connected" "$team" - "$refresh_sign_in" "$check_sign_in"
fallbacks "team, connection lost" "$team" disconnect "$refresh_offline" "$check_offline"
fallbacks "team, project opened again" "$team" reopen "$refresh_sign_in" "$check_sign_in"
[ "$(sql "$db" 'SELECT count(*) FROM permission_snapshot')" = 1 ] || fail "snapshot rows after the writes"
call storloom_permission_snapshot_read
check "the fallbacks leave the snapshot alone" "r['ok'] == $snapshot"

# 5. Revalidation where the install is its own authority: every decision confirmed, in order.
printf '{"tier": "solo"}' > "$settings"
call storloom_permissions_revalidate '{"entries": [{"capability": "delete", "unit": "u2", "decidedAt": 9}, {"unit": {"kind": "entity", "entity": "ada"}, "capability": ""}, {"unit": 0, "capability": "edit"}]}'
check "answers in the order given, without decidedAt" \
  'r["ok"] == [{"allowed": True, "capability": "delete", "unit": "u2"}, {"allowed": True, "capability": "", "unit": {"entity": "ada", "kind": "entity"}}, {"allowed": True, "capability": "edit", "unit": 0}]'
call storloom_permissions_revalidate '{"entries": []}'
check "an empty array answers an empty array" 'r["ok"] == []'
unclear='{"issues": ["a revalidation entry needs both a unit and a capability"], "message": "StorLoom could not tell which of your changes that was about.", "reason": "invalid"}'
for bad in '{"unit": null, "capability": "edit"}' '{"capability": "edit"}' \
  '{"unit": "u1", "capability": 3}' '{"unit": "u1"}' '"u1"'; do
  call storloom_permissions_revalidate "{\"entries\": [$entry, $entry, $bad]}"
  check "a bad entry after good ones: $bad" "r == {'id': r['id'], 'error': $unclear}"
done

# 6. Offline edits: each row empties the table, records its edits in order and lists them.
edits_row() {  # edits_row NAME RECORDS EXPECTED-LIST
  sql "$db" 'DELETE FROM offline_edits'
  call_each storloom_offline_edit_record edit "$2"
  call storloom_offline_edits_list
  check "$1" "r['ok'] == $3"
}
S1='{"kind": "script", "script": "s1"}'
S1_REORDERED='{"script": "s1", "kind": "script"}'
E1='{"kind": "entity", "entity": "ada"}'
edits_row "a re-record keeps the first base and takes the later revision and time" \
  "[{\"unit\": $S1, \"baseRevision\": \"a\", \"revision\": \"b\", \"editedAt\": 100, \"reserved\": true},
    {\"unit\": $S1_REORDERED, \"baseRevision\": \"c\", \"revision\": \"d\", \"editedAt\": 200}]" \
  "[{'baseRevision': 'a', 'editedAt': 200, 'reserved': False, 'revision': 'd', 'unit': $S1}]"
[ "$(sql "$db" 'SELECT count(*) FROM offline_edits')" = 1 ] || fail "one row per unit"
edits_row "a base given only later is never stored" \
  "[{\"unit\": $S1, \"revision\": \"b\", \"editedAt\": 1}, {\"unit\": $S1, \"baseRevision\": \"late\", \"revision\": \"c\", \"editedAt\": 2}]" \
  "[{'editedAt': 2, 'reserved': False, 'revision': 'c', 'unit': $S1}]"
[ "$(sql "$db" 'SELECT base_revision IS NULL FROM offline_edits')" = 1 ] || fail "a late base was stored"
edits_row "only the boolean true counts as reserved; a missing revision is empty" \
  "[{\"unit\": \"u1\", \"reserved\": 1, \"revision\": \"r\", \"editedAt\": 1},
    {\"unit\": \"u2\", \"reserved\": true, \"editedAt\": 2},
    {\"unit\": \"u3\", \"reserved\": \"true\", \"revision\": 7, \"baseRevision\": 8, \"editedAt\": 3}]" \
  "[{'editedAt': 1, 'reserved': False, 'revision': 'r', 'unit': 'u1'}, {'editedAt': 2, 'reserved': True, 'revision': '', 'unit': 'u2'}, {'editedAt': 3, 'reserved': False, 'revision': '', 'unit': 'u3'}]"
[ "$(sql "$db" 'SELECT unit, reserved FROM offline_edits ORDER BY edited_at')" = "$(printf '"u1"|0\n"u2"|1\n"u3"|0')" ] \
  || fail "reserved flags as stored: $(sql "$db" 'SELECT unit, reserved FROM offline_edits')"
edits_row "an edit that is not an object takes every default" '[["u9", "r9"]]' \
  "[{'editedAt': r['ok'][0]['editedAt'], 'reserved': False, 'revision': '', 'unit': None}] and type(r['ok'][0]['editedAt']) is int and r['ok'][0]['editedAt'] > 1700000000000"
edits_row "listed oldest first, a re-record moving its edit" \
  "[{\"unit\": \"late\", \"revision\": \"1\", \"editedAt\": 300}, {\"unit\": \"early\", \"revision\": \"1\", \"editedAt\": 100},
    {\"unit\": \"middle\", \"revision\": \"1\", \"editedAt\": 200}, {\"unit\": \"early\", \"revision\": \"2\", \"editedAt\": 400}]" \
  "[{'editedAt': 200, 'reserved': False, 'revision': '1', 'unit': 'middle'}, {'editedAt': 300, 'reserved': False, 'revision': '1', 'unit': 'late'}, {'editedAt': 400, 'reserved': False, 'revision': '2', 'unit': 'early'}]"
call_each storloom_offline_edit_record edit "[{\"unit\": $S1, \"editedAt\": 500}, {\"unit\": $E1, \"editedAt\": 600}]"
call storloom_offline_edit_clear "{\"units\": [$S1_REORDERED, {\"entity\": \"ada\", \"kind\": \"entity\"}, \"never recorded\", \"late\"]}"
check "clearing answers null" '"ok" in r and r["ok"] is None'
call storloom_offline_edits_list
check "clearing finds units spelled in another order" \
  "r['ok'] == [{'editedAt': 200, 'reserved': False, 'revision': '1', 'unit': 'middle'}, {'editedAt': 400, 'reserved': False, 'revision': '2', 'unit': 'early'}]"
call storloom_offline_edit_clear '{"units": "early"}'
check "units that are not an array are refused by the command layer" \
  'isinstance(r["error"], str) and "units" in r["error"]'

# 7. Drafts: each row empties the table, puts its drafts in order and lists them.
drafts_row() {  # drafts_row NAME PUTS EXPECTED-LIST
  sql "$db" 'DELETE FROM drafts'
  call_each storloom_draft_put draft "$2"
  call storloom_drafts_list
  check "$1" "r['ok'] == $3"
}
drafts_row "defaults: cause offline-edit, no revision, no content" \
  '[{"unit": "u1", "capturedAt": 10}, {"unit": "u2", "capturedAt": 20, "cause": 5, "revision": 6, "owner": {"id": "ada"}}]' \
  "[{'capturedAt': 10, 'cause': 'offline-edit', 'owner': None, 'unit': 'u1'}, {'capturedAt': 20, 'cause': 'offline-edit', 'owner': {'id': 'ada'}, 'unit': 'u2'}]"
[ "$(sql "$db" 'SELECT count(*) FROM drafts WHERE revision IS NULL AND content IS NULL')" = 2 ] \
  || fail "a draft without revision or content stored them"
drafts_row "a draft that is not an object takes every default" '[7]' \
  "[{'capturedAt': r['ok'][0]['capturedAt'], 'cause': 'offline-edit', 'owner': None, 'unit': None}] and type(r['ok'][0]['capturedAt']) is int and r['ok'][0]['capturedAt'] > 1700000000000"
drafts_row "content null is kept as null" \
  '[{"unit": "u1", "owner": "ada", "cause": "conflict", "capturedAt": 5, "revision": "r1", "content": null}]' \
  "[{'capturedAt': 5, 'cause': 'conflict', 'content': None, 'owner': 'ada', 'revision': 'r1', 'unit': 'u1'}]"
[ "$(sql "$db" 'SELECT content FROM drafts')" = null ] || fail "content null not stored as the text null"
drafts_row "a later put replaces owner, cause, time, revision and content" \
  "[{\"unit\": $S1, \"owner\": \"ada\", \"cause\": \"offline-edit\", \"capturedAt\": 10, \"revision\": \"r1\", \"content\": {\"lines\": [\"one\"], \"b\": 1}},
    {\"unit\": $S1_REORDERED, \"owner\": {\"id\": \"bob\"}, \"cause\": \"held\", \"capturedAt\": 20, \"revision\": \"r2\", \"content\": [\"two\"]}]" \
  "[{'capturedAt': 20, 'cause': 'held', 'content': ['two'], 'owner': {'id': 'bob'}, 'revision': 'r2', 'unit': $S1}]"
call_each storloom_draft_put draft "[{\"unit\": $S1, \"owner\": \"bob\", \"cause\": \"held\", \"capturedAt\": 30}]"
call storloom_drafts_list
check "a put without content or revision removes them" \
  "r['ok'] == [{'capturedAt': 30, 'cause': 'held', 'owner': 'bob', 'unit': $S1}]"
[ "$(sql "$db" 'SELECT count(*), revision IS NULL, content IS NULL FROM drafts')" = "1|1|1" ] \
  || fail "the later put left the revision or the content"
call storloom_draft_delete '{"unit": "never put"}'
check "deleting a draft never put answers null" '"ok" in r and r["ok"] is None'
call storloom_drafts_list
check "deleting a draft never put changes nothing" "len(r['ok']) == 1"

# 8. After a restart the snapshot, the edits and the drafts are still there.
call_each storloom_draft_put draft '[{"unit": "u5", "capturedAt": 40, "content": {"text": "kept"}}]'
listings() {  # listings FILE: the three listings of the running harness, one a line
  : > "$1"
  call storloom_permission_snapshot_read; value 'r["ok"]' >> "$1"
  call storloom_offline_edits_list; value 'r["ok"]' >> "$1"
  call storloom_drafts_list; value 'r["ok"]' >> "$1"
}
listings "$work/before"
harness_stop
harness_start "$work/second.out" STORLOOM_PROJECT="$p"
listings "$work/after"
cmp -s "$work/before" "$work/after" || fail "after a restart: $(cat "$work/after") / before: $(cat "$work/before")"
[ "$(grep -c '"u5"\|"middle"\|"p-1"' "$work/after")" = 3 ] || fail "the restart listings: $(cat "$work/after")"

# 9. A former store's rows of all three kinds show up after the first open.
legacy="$work/legacy"
mkdir -p "$legacy/.storloom"
printf '{}' > "$legacy/project.storloom.json"
"$python" - "$legacy/.storloom/index.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute('CREATE TABLE permission_snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL)')
c.execute('CREATE TABLE offline_edits (unit TEXT PRIMARY KEY, unit_json TEXT NOT NULL, reserved INTEGER NOT NULL, revision TEXT NOT NULL, base_revision TEXT, edited_at INTEGER NOT NULL)')
c.execute('CREATE TABLE drafts (unit TEXT PRIMARY KEY, unit_json TEXT NOT NULL, owner_json TEXT NOT NULL, cause TEXT NOT NULL, captured_at INTEGER NOT NULL, revision TEXT, content TEXT)')
c.execute("""INSERT INTO permission_snapshot VALUES (1, '{"role": "writer"}')""")
c.execute("""INSERT INTO offline_edits VALUES ('"old"', '"old"', 1, 'r2', 'r1', 7)""")
c.execute("""INSERT INTO drafts VALUES ('"old"', '"old"', '"ada"', 'offline-edit', 8, 'r2', '{"x":1}')""")
c.commit()
PY
open_project "$legacy"
call storloom_permission_snapshot_read
check "the former snapshot" 'r["ok"] == {"role": "writer"}'
call storloom_offline_edits_list
check "the former offline edit" \
  'r["ok"] == [{"baseRevision": "r1", "editedAt": 7, "reserved": True, "revision": "r2", "unit": "old"}]'
call storloom_drafts_list
check "the former draft" \
  'r["ok"] == [{"capturedAt": 8, "cause": "offline-edit", "content": {"x": 1}, "owner": "ada", "revision": "r2", "unit": "old"}]'
harness_stop
finish
