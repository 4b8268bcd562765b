#!/bin/sh
# Restore, bring back and revert through storloom-harness on a project with several published
# versions (wall clock and publisher pinned), with restores.jsonl checked byte for byte, the
# index following the written files, and records crafted to reach the store refused; then the
# six readers on a journal written here, with 45 versions.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/cache/index.db"
restores="$p/versions/restores.jsonl"
mkdir -p "$p/scripts" "$p/templates"
A1='{"id": "a", "title": "A"}'
A2='{"id": "a", "title": "A, again"}'
A3='{"id": "a", "title": "A, third"}'
B1='{"id": "b", "title": "B"}'
C1='{"id": "c", "title": "C"}'
D1='{"id": "d", "title": "D"}'
T1='{"id": "t"}'
printf '{"name": "Versions"}' > "$p/project.storloom.json"
printf '%s' "$A1" > "$p/scripts/a.script.json"
printf '%s' "$B1" > "$p/scripts/b.script.json"
printf '%s' "$T1" > "$p/templates/t.json"
printf 'notes' > "$p/notes.txt"
unit_a='{"kind": "script", "script": "a"}'
unit_b='{"kind": "script", "script": "b"}'
unit_c='{"kind": "script", "script": "c"}'
unit_d='{"kind": "script", "script": "d"}'
unit_e='{"kind": "script", "script": "e"}'
unit_f='{"kind": "script", "script": "f"}'
unit_t='{"kind": "template", "template": "t"}'
nope='{"kind": "nope"}'
unknown_part="{'issues': [], 'message': 'StorLoom does not know that part of a project.', 'reason': 'invalid'}"
at=1700000000123
writer="{'displayName': 'writer', 'userId': 'writer'}"

oid() { printf '%s' "$1" | sha256sum | cut -c1-64; }
object() { o=$(oid "$1"); echo "$p/versions/objects/$(echo "$o" | cut -c1-2)/$(echo "$o" | cut -c3-)"; }
# Every file of the project and of its store with the digest of its bytes (the cache aside).
snapshot() { (cd "$p" && find . -path ./.storloom -prune -o -type f -print | LC_ALL=C sort | xargs sha256sum); }
records() { if [ -f "$restores" ]; then wc -l < "$restores"; else echo 0; fi; }
holds() { [ "$(cat "$p/$1")" = "$2" ] || fail "$1 holds $(cat "$p/$1" 2>&1), not $2"; }
gone() { [ ! -e "$p/$1" ] || fail "$1 is still there"; }
n=0
call() {  # call CMD ARGS
  n=$((n + 1))
  ask "$n" "{\"id\": $n, \"cmd\": \"$1\", \"args\": $2}"
}

harness_start "$work/restore.out" STORLOOM_HARNESS_CLOCK_MS=$at USER=writer
call storloom_open_project "{\"path\": \"$p\"}"
check "the project opens" '"ok" in r'

# Nothing published yet.
call storloom_revert_unit "{\"unit\": $unit_a}"
check "revert with nothing published" "r['error'] == {'reason': 'unavailable', 'subsystem': 'vcs.restore',
  'message': 'Nothing has been published in this project yet, so there is no published version to go back to.'}"
call storloom_vcs_history '{}'
check "no history" "r['ok'] == {'versions': []}"
call storloom_vcs_compare_pending "{\"unit\": $unit_a}"
check "pending with nothing published" "r['ok'] == {'unit': $unit_a, 'after': $A1}"
call storloom_vcs_get_latest '{"units": []}'
check "get latest" "r['error'] == {'reason': 'unsupported', 'feature': 'vcs.getLatest', 'message':
  'Everything published in this project was published on this computer, so there is nothing to take.'}"

# Three versions: a, b and t; a changed; c added.
call storloom_vcs_publish "{\"units\": [$unit_a, $unit_b, $unit_t], \"description\": \"One\"}"
v1=$(value "r['ok']['versionId']")
printf '%s' "$A2" > "$p/scripts/a.script.json"
call storloom_vcs_publish "{\"units\": [$unit_a], \"description\": \"Two\"}"
v2=$(value "r['ok']['versionId']")
printf '%s' "$C1" > "$p/scripts/c.script.json"
call storloom_vcs_publish "{\"units\": [$unit_c], \"description\": \"Three\"}"
v3=$(value "r['ok']['versionId']")
summary1="{'description': 'One', 'publishedAt': $at, 'publishedBy': $writer, 'versionId': '$v1'}"

# 1. The whole of the first version: a goes back, c (added later) stays, b and t had it already.
mark=$(wc -l < "$harness_out")
call storloom_vcs_restore "{\"versionId\": \"$v1\"}"
check "restore without units" "r['ok'] == {'refused': [], 'restored': [$unit_a], 'unchanged': [$unit_b, $unit_t]}"
holds scripts/a.script.json "$A1"
holds scripts/c.script.json "$C1"
want="{\"at\":$at,\"from\":\"$v1\",\"files\":[{\"path\":\"scripts/a.script.json\",\"oid\":\"$(oid "$A2")\"}]}"
[ "$(cat "$restores")" = "$want" ] && [ "$(records)" = 1 ] || fail "the restore's line: $(cat "$restores")"

# The watcher reads the restored file: both events, and the files row at the file's revision.
token() { "$python" -c 'import os,sys; s = os.stat(sys.argv[1]); print("%d:%d" % (s.st_size, s.st_mtime_ns))' "$1"; }
index_follows() {
  tail -n +"$((mark + 1))" "$harness_out" | grep -q '^{"event":"storloom://project-changed".*"script":"a"' &&
    tail -n +"$((mark + 1))" "$harness_out" | grep -q '^{"event":"storloom://index-updated"' &&
    [ "$(sql "$db" "SELECT revision FROM files WHERE path = 'scripts/a.script.json'")" = "$(token "$p/scripts/a.script.json")" ]
}
wait_until "the index to follow the restore" index_follows

# 2. Naming the unit added later removes its file; an unknown kind is refused, the rest done.
call storloom_vcs_restore "{\"versionId\": \"$v1\", \"units\": [$unit_c, $nope, $unit_t]}"
check "restore of named units" "r['ok'] == {'refused': [{'failure': $unknown_part, 'unit': $nope}],
  'restored': [$unit_c], 'unchanged': [$unit_t]}"
gone scripts/c.script.json

# 3. A deleted file is written again.
rm "$p/scripts/b.script.json"
call storloom_vcs_restore "{\"versionId\": \"$v1\", \"units\": [$unit_b]}"
check "restore of a deleted file" "r['ok'] == {'refused': [], 'restored': [$unit_b], 'unchanged': []}"
holds scripts/b.script.json "$B1"

# 4. Units that already hold the version's content: unchanged, and no line.
before=$(snapshot)
call storloom_vcs_restore "{\"versionId\": \"$v1\", \"units\": [$unit_t, $unit_a]}"
check "nothing to restore" "r['ok'] == {'refused': [], 'restored': [], 'unchanged': [$unit_t, $unit_a]}"
[ "$(snapshot)" = "$before" ] || fail "a restore with nothing to do wrote"

# 5. A deleted object, then a damaged one: nothing in the project changes.
call storloom_vcs_restore '{"versionId": "0000000000000000000000000000000000000000000000000000000000000000"}'
check "an unknown version" "r['error'] == {'reason': 'not-found', 'message': 'StorLoom has no saved version by that name in this project.',
  'subject': {'description': 'a version', 'kind': 'other'}}"
a2_object=$(object "$A2")
mv "$a2_object" "$work/kept-object"
before=$(snapshot)
call storloom_vcs_restore "{\"versionId\": \"$v2\", \"units\": [$unit_a]}"
check "a deleted object" "r['error'] == {'reason': 'not-found', 'subject': {'description': 'a published file', 'kind': 'other'},
  'message': 'StorLoom could not find part of that version. Some of this project\\'s saved versions may have been moved or deleted. Nothing in the project was changed.'}"
[ "$(snapshot)" = "$before" ] || fail "a restore from a deleted object changed something"
printf 'damaged' > "$a2_object"
before=$(snapshot)
call storloom_vcs_restore "{\"versionId\": \"$v2\", \"units\": [$unit_a]}"
check "a damaged object" "r['error'] == {'reason': 'invalid', 'issues': [],
  'message': 'StorLoom could not use part of that version: its saved copy has been damaged since it was made. Nothing in the project was changed.'}"
[ "$(snapshot)" = "$before" ] || fail "a restore from a damaged object changed something"
mv "$work/kept-object" "$a2_object"

# 6. Bringing back: the latest record (b did not exist before it) removes b and is itself kept.
call storloom_vcs_bring_back_before_restore '{"position": 2}'
check "bring back the latest" "r['ok'] == {'kept': 3, 'restored': [$unit_b]}"
gone scripts/b.script.json
want="{\"at\":$at,\"from\":\"before-restore\",\"files\":[{\"path\":\"scripts/b.script.json\",\"oid\":\"$(oid "$B1")\"}]}"
[ "$(tail -n 1 "$restores")" = "$want" ] || fail "the bring back's line: $(tail -n 1 "$restores")"
call storloom_vcs_bring_back_before_restore '{"position": 0}'
check "bring back the first" "r['ok'] == {'kept': 4, 'restored': [$unit_a]}"
holds scripts/a.script.json "$A2"
before=$(snapshot)
call storloom_vcs_bring_back_before_restore '{"position": 5}'
check "no record there" "r['error'] == {'reason': 'not-found', 'message': 'StorLoom has no copy of what that restore replaced.',
  'subject': {'description': 'what a restore replaced', 'kind': 'other'}}"
[ "$(snapshot)" = "$before" ] || fail "a missing record changed something"

call storloom_vcs_kept_before_restore '{}'
check "kept, newest first" "r['ok'] == {'kept': [
  {'at': $at, 'broughtBack': True, 'position': 4, 'units': [$unit_a]},
  {'at': $at, 'broughtBack': True, 'position': 3, 'units': [$unit_b]},
  {'at': $at, 'position': 2, 'units': [$unit_b], 'version': $summary1},
  {'at': $at, 'position': 1, 'units': [$unit_c], 'version': $summary1},
  {'at': $at, 'position': 0, 'units': [$unit_a], 'version': $summary1}]}"

# 7. Revert: an unknown unit, an unchanged one, one never published, one changed.
call storloom_revert_unit "{\"unit\": $nope}"
check "revert of no unit" "r['error'] == $unknown_part"
before=$(snapshot)
call storloom_revert_unit "{\"unit\": $unit_t}"
check "revert of an unchanged unit" "r['ok'] is None"
[ "$(snapshot)" = "$before" ] || fail "reverting an unchanged unit wrote"
printf '%s' "$D1" > "$p/scripts/d.script.json"
call storloom_revert_unit "{\"unit\": $unit_d}"
check "revert of a unit never published" "r['ok'] is None"
gone scripts/d.script.json
printf '%s' "$A3" > "$p/scripts/a.script.json"
call storloom_revert_unit "{\"unit\": $unit_a}"
check "revert of a changed unit" "r['ok'] is None"
holds scripts/a.script.json "$A2"
[ "$(records)" = 7 ] || fail "reverts wrote $(records) records in all"

# 8. The readers on these versions.
call storloom_vcs_version "{\"versionId\": \"$v1\"}"
check "the first version" "r['ok'] == {'version': $summary1, 'changes': [{'change': 'added', 'unit': $unit_a},
  {'change': 'added', 'unit': $unit_b}, {'change': 'added', 'unit': $unit_t}]}"
call storloom_vcs_compare "{\"versionId\": \"$v1\", \"unit\": $unit_a}"
check "compare in the first version" "r['ok'] == {'unit': $unit_a, 'after': $A1}"
call storloom_vcs_compare "{\"versionId\": \"$v2\", \"unit\": $unit_a}"
check "compare in the second" "r['ok'] == {'unit': $unit_a, 'before': $A1, 'after': $A2}"
call storloom_vcs_compare "{\"versionId\": \"$v2\", \"unit\": $nope}"
check "compare of no unit" "r['error'] == $unknown_part"
call storloom_vcs_compare_pending "{\"unit\": $unit_b}"
check "pending of a deleted file" "r['ok'] == {'unit': $unit_b, 'before': $B1}"
printf '{"secret": 1}' > "$work/outside.json"
ln -s "$work/outside.json" "$p/scripts/e.script.json"
call storloom_vcs_compare_pending "{\"unit\": $unit_e}"
check "pending of a link out of the project" "r['ok'] == {'unit': $unit_e}"
rm "$p/scripts/e.script.json"
printf 'not json' > "$p/scripts/f.script.json"
call storloom_vcs_compare_pending "{\"unit\": $unit_f}"
check "pending of a file that is no JSON" "r['error'] == {'reason': 'invalid', 'issues': [],
  'message': 'StorLoom could not read that part of the project.'}"
rm "$p/scripts/f.script.json"

# 9. Records crafted to reach the store or the hidden folder: refused, nothing written.
ln -s versions "$p/shortcut"
mkdir -p "$p/.storloom/state"
for target in 'versions/journal.jsonl' 'versions\\objects\\ab\\cdef' '.storloom/state/state.db' \
    './versions/journal.jsonl' 'shortcut/journal.jsonl' 'shortcut/new.json'; do
  printf '{"at":1,"from":"x","files":[{"path":"scripts/a.script.json","oid":"%s"},{"path":"%s","oid":"%s"}]}\n' \
    "$(oid "$A1")" "$target" "$(oid "$A1")" >> "$restores"
  last=$(($(records) - 1))
  before=$(snapshot)
  call storloom_vcs_bring_back_before_restore "{\"position\": $last}"
  shown=$(printf '%s' "$target" | sed 's/\\\\/\\/g')
  check "a record naming $target" "r['error'] == {'reason': 'permission-denied', 'partition': 'project',
    'message': 'StorLoom only opens files inside the project, and ' + r'$shown' + ' is not one of them.'}"
  [ "$(snapshot)" = "$before" ] || fail "a record naming $target wrote"
done
holds scripts/a.script.json "$A2"
harness_stop

# 10. The readers on a journal of 45 versions written here: the third changed only files that
# are no units, the fourth was published by a text and holds an object that is no JSON.
h="$work/history"
mkdir -p "$h"
printf '{"name": "History"}' > "$h/project.storloom.json"
"$python" - "$h" <<'PY' || fail "writing the journal"
import hashlib, json, os, sys
root = sys.argv[1]
def put(data):
    oid = hashlib.sha256(data).hexdigest()
    folder = os.path.join(root, "versions/objects", oid[:2])
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, oid[2:]), "wb").write(data)
    return oid
by = {"displayName": "H", "userId": "h"}
changes = [
  [("scripts/a.script.json", put(b'{"v": 1}')), ("scripts/b.script.json", put(b'{"b": 1}')), ("notes.txt", put(b"n"))],
  [("scripts/b.script.json", None), ("templates/z.json", put(b'{"z": 1}')), ("scripts/a.script.json", put(b'{"v": 2}'))],
  [("project.storloom.json", put(b"{}")), ("notes.txt", put(b"m"))],
  [("scripts/x.script.json", put(b"no json"))],
] + [[("scripts/a.script.json", put(b'{"v": %d}' % i))] for i in range(5, 46)]
lines, parent = [], None
for i, changed in enumerate(changes, 1):
    entry = {"id": "%064x" % i}
    if parent: entry["parent"] = parent
    entry.update({"at": 1000 + i, "by": "someone" if i == 4 else by, "description": "v%d" % i,
                  "changed": [dict([("path", p)] + ([("oid", o)] if o else [])) for p, o in changed]})
    lines.append(json.dumps(entry, separators=(",", ":")) + "\n")
    parent = entry["id"]
os.makedirs(os.path.join(root, "versions"), exist_ok=True)
open(os.path.join(root, "versions/journal.jsonl"), "w").write("".join(lines))
PY
vid() { printf '%064x' "$1"; }
harness_start "$work/history.out"
call storloom_open_project "{\"path\": \"$h\"}"
check "the history project opens" '"ok" in r'
ids() { printf '%s' "[$(for i in "$@"; do printf "'%s'," "$(vid "$i")"; done)]"; }
call storloom_vcs_history '{}'
check "the first page" "[v['versionId'] for v in r['ok']['versions']] == $(ids $(seq 45 -1 26)) and r['ok']['next'] == '$(vid 26)'"
check "a summary" "r['ok']['versions'][0] == {'description': 'v45', 'publishedAt': 1045,
  'publishedBy': {'displayName': 'H', 'userId': 'h'}, 'versionId': '$(vid 45)'}"
call storloom_vcs_history "{\"after\": \"$(vid 26)\"}"
check "the second page" "[v['versionId'] for v in r['ok']['versions']] == $(ids $(seq 25 -1 6)) and r['ok']['next'] == '$(vid 6)'"
call storloom_vcs_history "{\"after\": \"$(vid 6)\", \"limit\": null}"
check "the last page" "[v['versionId'] for v in r['ok']['versions']] == $(ids 5 4 3 2 1) and 'next' not in r['ok']"
check "a publisher that is a text" "r['ok']['versions'][1] == {'description': 'v4', 'publishedAt': 1004, 'versionId': '$(vid 4)'}"
call storloom_vcs_history '{"limit": 0}'
check "limit 0 lists one" "[v['versionId'] for v in r['ok']['versions']] == $(ids 45) and r['ok']['next'] == '$(vid 45)'"
call storloom_vcs_history '{"limit": 500}'
check "limit 500 lists all 45" "len(r['ok']['versions']) == 45 and 'next' not in r['ok']"
for limit in -1 2.5; do
  call storloom_vcs_history "{\"limit\": $limit}"
  check "limit $limit refused" "(r['error'].startswith('invalid args ') and 'limit' in r['error'] and
    r['error'].endswith('expected a whole number from 0 to 9223372036854775807'))"
done
call storloom_vcs_history '{"after": "nope"}'
check "an unknown after" "r['error']['reason'] == 'not-found' and r['error']['subject'] == {'description': 'a version', 'kind': 'other'}"
call storloom_vcs_version "{\"versionId\": \"$(vid 2)\"}"
check "changes sorted by unit" "r['ok']['changes'] == [
  {'change': 'changed', 'unit': {'kind': 'script', 'script': 'a'}},
  {'change': 'removed', 'unit': {'kind': 'script', 'script': 'b'}},
  {'change': 'added', 'unit': {'kind': 'template', 'template': 'z'}}]"
call storloom_vcs_version "{\"versionId\": \"$(vid 3)\"}"
check "a version of files that are no units" "r['ok']['changes'] == []"
call storloom_vcs_version '{"versionId": "nope"}'
check "an unknown version" "r['error']['reason'] == 'not-found'"
call storloom_vcs_compare "{\"versionId\": \"$(vid 2)\", \"unit\": {\"kind\": \"script\", \"script\": \"b\"}}"
check "a removal has no after" "r['ok'] == {'unit': {'kind': 'script', 'script': 'b'}, 'before': {'b': 1}}"
call storloom_vcs_compare "{\"versionId\": \"$(vid 4)\", \"unit\": {\"kind\": \"script\", \"script\": \"x\"}}"
check "an object that is no JSON" "r['error'] == {'reason': 'invalid', 'issues': [],
  'message': 'StorLoom could not read that part of the version.'}"
call storloom_vcs_kept_before_restore '{}'
check "nothing kept" "r['ok'] == {'kept': []}"
harness_stop
finish
