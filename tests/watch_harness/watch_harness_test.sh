#!/bin/sh
# Changes made from outside to a project open in storloom-harness: the window is told which units
# changed and that the index moved, and the index rows follow the folder.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/cache/index.db"
mkdir -p "$p/scripts" "$p/graphs/g" "$p/audio" "$work/outside/h"
printf '{"name": "Watched"}' > "$p/project.storloom.json"
printf '{"id": "a", "title": "Alpha", "doc": {"type": "doc", "content": []}}' > "$p/scripts/a.script.json"
printf '{"title": "Gee"}' > "$p/graphs/g/loose.json"
printf '{"nodes": [{"id": "n1", "text": "first words"}]}' > "$p/graphs/g/seq-one.json"
printf '{"takes": []}' > "$p/audio/takes.json"
printf '{"title": "Aitch"}' > "$work/outside/h/loose.json"
printf '{"nodes": [{"id": "h1", "text": "moved in"}]}' > "$work/outside/h/seq-x.json"

# The revision token of a file as the index records it: size and modification time.
token() { "$python" -c 'import os,sys; s = os.stat(sys.argv[1]); print("%d:%d" % (s.st_size, s.st_mtime_ns))' "$1"; }
lines() { wc -l < "$harness_out"; }

# Whether the events after line MARK are settled on UNITS (a JSON list): every project-changed
# event is followed by an index-updated one, the last event is index-updated, and the units
# named, taken together, are exactly UNITS. With UNITS "none" no project-changed may come.
settled() {  # settled MARK UNITS
  tail -n +"$(($1 + 1))" "$harness_out" | "$python" -c '
import json, sys
events = [json.loads(l) for l in sys.stdin if l.startswith("{\"event\":")]
names = [e["event"] for e in events]
expected = sys.argv[1]
if not names or names[-1] != "storloom://index-updated":
    sys.exit(1)
for i, name in enumerate(names):
    if name == "storloom://project-changed" and names[i + 1] != "storloom://index-updated":
        sys.exit(1)
    if name not in ("storloom://project-changed", "storloom://index-updated"):
        sys.exit(3)
units = {json.dumps(u, sort_keys=True) for e in events if e["event"] == "storloom://project-changed"
         for u in e["payload"]["units"]}
for e in events:
    if e["event"] == "storloom://project-changed":
        listed = [json.dumps(u, sort_keys=True) for u in e["payload"]["units"]]
        if len(set(listed)) != len(listed) or not isinstance(e["payload"]["at"], int):
            sys.exit(3)
    elif not isinstance(e["payload"]["at"], int) or set(e["payload"]) != {"at"}:
        sys.exit(3)
if expected == "none":
    sys.exit(3 if units else 0)
want = {json.dumps(u, sort_keys=True) for u in json.loads(expected)}
sys.exit(0 if units == want else 1 if units < want else 3)
' "$2"
}
# Waits until the events after MARK settle on UNITS and the query answers ROWS.
await_change() {  # await_change TEXT MARK UNITS QUERY ROWS
  what=$1; mark=$2; units=$3; query=$4; rows=$5
  in_step() {
    status=0
    settled "$mark" "$units" || status=$?
    # A unit too many or an unknown event will not mend by waiting.
    [ "$status" -ne 3 ] || { fail "$what: unexpected events: $(tail -n +"$((mark + 1))" "$harness_out")"; return 0; }
    [ "$status" -eq 0 ] && [ "$(sql "$db" "$query" | tr '\n' ' ')" = "$rows" ]
  }
  wait_until "$what" in_step
}

harness_start "$work/watch.out"
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'
docs="SELECT id || '=' || title FROM documents ORDER BY id"
[ "$(sql "$db" "$docs" | tr '\n' ' ')" = "a=Alpha g=Gee g/one=Gee " ] || fail "the first read"

# 1. A script written, changed and removed.
m=$(lines)
printf '{"id": "b", "title": "Beta", "doc": {"type": "doc", "content": []}}' > "$p/scripts/b.script.json"
await_change "a new script" "$m" '[{"kind": "script", "script": "b"}]' "$docs" "a=Alpha b=Beta g=Gee g/one=Gee "
[ "$(sql "$db" "SELECT revision FROM files WHERE path = 'scripts/b.script.json'")" = "$(token "$p/scripts/b.script.json")" ] \
  || fail "the new script's files row"

m=$(lines)
printf '{"id": "b", "title": "Beta Two", "doc": {"type": "doc", "content": []}}' > "$p/scripts/b.script.json"
await_change "a changed script" "$m" '[{"kind": "script", "script": "b"}]' "$docs" "a=Alpha b=Beta Two g=Gee g/one=Gee "
[ "$(sql "$db" "SELECT revision FROM files WHERE path = 'scripts/b.script.json'")" = "$(token "$p/scripts/b.script.json")" ] \
  || fail "the changed script's files row"

m=$(lines)
rm "$p/scripts/b.script.json"
await_change "a removed script" "$m" '[{"kind": "script", "script": "b"}]' "$docs" "a=Alpha g=Gee g/one=Gee "
[ "$(sql "$db" "SELECT count(*) FROM files WHERE path = 'scripts/b.script.json'")" = 0 ] \
  || fail "the removed script's files row"

# 2. An entity written: its row and its search row.
m=$(lines)
mkdir -p "$p/entities/character/ze"
printf '{"id": "zed", "template": "character", "properties": {"name": "Zed"}}' > "$p/entities/character/ze/zed.json"
await_change "a new entity" "$m" '[{"entity": "zed", "kind": "entity", "template": "character"}]' \
  "SELECT id || '=' || display_name FROM entities" "zed=Zed "

# 3. A sequence renamed inside its scene: the old unit forgotten, the new one read.
m=$(lines)
mv "$p/graphs/g/seq-one.json" "$p/graphs/g/seq-two.json"
await_change "a renamed file" "$m" \
  '[{"graph": "g", "kind": "graph-sequence", "sequence": "one"}, {"graph": "g", "kind": "graph-sequence", "sequence": "two"}]' \
  "$docs" "a=Alpha g=Gee g/two=Gee "
[ "$(sql "$db" "SELECT path FROM files WHERE path LIKE 'graphs/g/%' ORDER BY path" | tr '\n' ' ')" = "graphs/g/loose.json graphs/g/seq-two.json " ] \
  || fail "the files rows after a rename"

# 4. Folders: one moved into the project, renamed inside it, moved out of it.
m=$(lines)
mv "$work/outside/h" "$p/graphs/h"
await_change "a folder moved in" "$m" \
  '[{"graph": "h", "kind": "graph-loose"}, {"graph": "h", "kind": "graph-sequence", "sequence": "x"}]' \
  "$docs" "a=Alpha g=Gee g/two=Gee h=Aitch h/x=Aitch "
m=$(lines)
mv "$p/graphs/h" "$p/graphs/k"
await_change "a folder renamed" "$m" \
  '[{"graph": "h", "kind": "graph-loose"}, {"graph": "h", "kind": "graph-sequence", "sequence": "x"}, {"graph": "k", "kind": "graph-loose"}, {"graph": "k", "kind": "graph-sequence", "sequence": "x"}]' \
  "$docs" "a=Alpha g=Gee g/two=Gee k=Aitch k/x=Aitch "
m=$(lines)
mv "$p/graphs/k" "$work/gone"
await_change "a folder moved out" "$m" \
  '[{"graph": "k", "kind": "graph-loose"}, {"graph": "k", "kind": "graph-sequence", "sequence": "x"}]' \
  "$docs" "a=Alpha g=Gee g/two=Gee "
# Files in the folder's new place outside the project are none of the project's business.
m=$(lines)
printf '{"title": "Elsewhere"}' > "$work/gone/loose.json"
printf '{"id": "a", "title": "Alpha Two", "doc": {"type": "doc", "content": []}}' > "$p/scripts/a.script.json"
await_change "a change after the folder left" "$m" '[{"kind": "script", "script": "a"}]' \
  "$docs" "a=Alpha Two g=Gee g/two=Gee "

# A folder made in place and written into at once, nested two deep: its files are read although
# they may land before the folder is watched.
m=$(lines)
mkdir -p "$p/entities/place/qu" && printf '{"id": "quay", "template": "place", "properties": {"name": "Quay"}}' > "$p/entities/place/qu/quay.json"
await_change "a folder created with a file in it" "$m" '[{"entity": "quay", "kind": "entity", "template": "place"}]' \
  "SELECT id || '=' || display_name FROM entities ORDER BY id" "quay=Quay zed=Zed "

# The window hears of its own saves the same way.
m=$(lines)
ask 2 '{"id": 2, "cmd": "storloom_save_entity", "args": {"entity": {"id": "yan", "template": "character", "properties": {"name": "Yan"}}}}'
await_change "a save through a command" "$m" '[{"entity": "yan", "kind": "entity", "template": "character"}]' \
  "SELECT id || '=' || display_name FROM entities ORDER BY id" "quay=Quay yan=Yan zed=Zed "

# 5. Changes under .storloom/ and audio/ send nothing. A later change to a script shows that the
#    watcher is still listening; the events since the first change must be that script's alone.
#    The pause only keeps the two changes out of one batch.
m=$(lines)
printf '{"x": 1}' > "$p/.storloom/cache/stray.json"
printf '{"x": 1}' > "$p/.storloom/stray.json"
printf '{"takes": [1]}' > "$p/audio/takes.json"
mkdir -p "$p/audio/fr"
printf '{"takes": []}' > "$p/audio/fr/more.json"
sleep 1
printf '{"id": "a", "title": "Alpha Three", "doc": {"type": "doc", "content": []}}' > "$p/scripts/a.script.json"
await_change "a change after ignored ones" "$m" '[{"kind": "script", "script": "a"}]' \
  "$docs" "a=Alpha Three g=Gee g/two=Gee "
[ "$(tail -n +"$((m + 1))" "$harness_out" | grep -c '^{"event":"storloom://index-updated"')" = 1 ] \
  || fail "a change under .storloom/ or audio/ sent events: $(tail -n +"$((m + 1))" "$harness_out")"
[ "$(sql "$db" "SELECT count(*) FROM files WHERE path LIKE 'audio/%' OR path LIKE '.storloom%'")" = 0 ] \
  || fail "a file under .storloom/ or audio/ is in the index"

# 6. The manifest changed: index-updated alone.
m=$(lines)
printf '{"name": "Watched again"}' > "$p/project.storloom.json"
await_change "a changed manifest" "$m" none "SELECT count(*) FROM documents" "3 "

harness_stop
finish
