#!/bin/sh
# Status and publish through storloom-harness on a project folder in a temporary directory,
# with the wall clock and the publisher pinned, checking the answers and the journal byte for
# byte (the version ids recomputed here from their preimage).
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
mkdir -p "$p/scripts" "$p/templates"
printf '{"name": "Versions"}' > "$p/project.storloom.json"
printf '{"id": "a", "title": "A"}' > "$p/scripts/a.script.json"
printf '{"id": "b", "title": "B"}' > "$p/scripts/b.script.json"
printf '{"id": "t"}' > "$p/templates/t.json"
printf 'notes' > "$p/notes.txt"
journal="$p/versions/journal.jsonl"
unit_a='{"kind": "script", "script": "a"}'
unit_b='{"kind": "script", "script": "b"}'
unit_t='{"kind": "template", "template": "t"}'
nothing='{"issues": [], "message": "Nothing has changed since the last version.", "reason": "invalid"}'
at=1700000000123

harness_start "$work/versions.out" STORLOOM_HARNESS_CLOCK_MS=$at USER=writer
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'

# 1. Never published: every unit added, no lastPublishedAt.
ask 2 '{"id": 2, "cmd": "storloom_vcs_status", "args": {}}'
check "status before any version" "r['ok'] == {'connected': True, 'incoming': [], 'pending': [
  {'change': 'added', 'publishable': True, 'unit': $unit_a},
  {'change': 'added', 'publishable': True, 'unit': $unit_b},
  {'change': 'added', 'publishable': True, 'unit': $unit_t}]}"

# 2. A blank description is refused before anything is scanned or stored.
rm -rf "$p/.storloom/cache/versions-scan.json"
ask 3 "{\"id\": 3, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a], \"description\": \" \\u2003\\n\"}}"
check "a blank description" "r['error'] == {'issues': [], 'reason': 'invalid', 'message':
  'A version needs a description. Everybody who gets this version reads that sentence.'}"
[ ! -e "$p/versions" ] || fail "a refused publish made the versions folder"
[ ! -e "$p/.storloom/cache/versions-scan.json" ] || fail "a refused publish scanned"

# 3. The first version: every unit, and the files that are no unit with them.
ask 4 "{\"id\": 4, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_t, $unit_a, $unit_b], \"description\": \"  First draft \"}}"
check "the first publish" "(r['ok']['published'] == [$unit_a, $unit_b, $unit_t] and
  r['ok']['refused'] == [] and r['ok']['publishedAt'] == $at)"
first=$(value "r['ok']['versionId']")
ask 5 '{"id": 5, "cmd": "storloom_vcs_status", "args": {}}'
check "nothing pending after the publish" "r['ok'] == {'connected': True, 'incoming': [],
  'pending': [], 'lastPublishedAt': $at}"

# 4. A changed unit, an unchanged one, the changed one again and no unit at all, while the
# manifest changed too.
printf '{"id": "a", "title": "A, again"}' > "$p/scripts/a.script.json"
printf '{"name": "Versions 2"}' > "$p/project.storloom.json"
ask 6 "{\"id\": 6, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a, $unit_b, $unit_a, {\"kind\": \"nope\"}], \"description\": \"Second\"}}"
check "one unit published, the others refused in order" "(r['ok']['published'] == [$unit_a] and
  r['ok']['refused'] == [{'failure': $nothing, 'unit': $unit_b},
                         {'failure': $nothing, 'unit': {'kind': 'nope'}}])"
second=$(value "r['ok']['versionId']")

# 5. Only unchanged units requested while a file that is no unit changed: nothing published.
printf 'more notes' > "$p/notes.txt"
ask 7 "{\"id\": 7, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_t], \"description\": \"Second\"}}"
check "nothing changed" "r['error'] == $nothing"

# 6. A deleted unit goes as a removal; the same description again gets a new id.
rm "$p/scripts/b.script.json"
ask 8 '{"id": 8, "cmd": "storloom_vcs_status", "args": {}}'
check "the deletion is pending" "r['ok']['pending'] == [
  {'change': 'removed', 'publishable': True, 'unit': $unit_b}]"
ask 9 "{\"id\": 9, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_b], \"description\": \"Second\"}}"
check "the removal published" "r['ok']['published'] == [$unit_b] and r['ok']['refused'] == []"
third=$(value "r['ok']['versionId']")
ask 10 '{"id": 10, "cmd": "storloom_vcs_status", "args": {}}'
check "nothing pending after the removal" "r['ok']['pending'] == []"
harness_stop

# The journal, byte for byte, with every id recomputed from its preimage and every object
# holding the bytes its name is the digest of.
"$python" - "$p" "$at" "$first" "$second" "$third" <<'PY' || fail "the journal"
import hashlib, json, os, sys
root, at, ids = sys.argv[1], sys.argv[2], sys.argv[3:]
def oid(b): return hashlib.sha256(b).hexdigest()
o = {
  "a1": oid(b'{"id": "a", "title": "A"}'), "a2": oid(b'{"id": "a", "title": "A, again"}'),
  "b": oid(b'{"id": "b", "title": "B"}'), "t": oid(b'{"id": "t"}'),
  "n1": oid(b"notes"), "n2": oid(b"more notes"),
  "m1": oid(b'{"name": "Versions"}'), "m2": oid(b'{"name": "Versions 2"}')}
actor = '{"displayName":"writer","userId":"writer"}'
pretty = '{\n  "displayName": "writer",\n  "userId": "writer"\n}\n'
def version(parent, description, changes):
    pre = (parent or "") + "\n" + at + "\n" + pretty + "\n" + description + "\n"
    pre += "".join(path + " " + (h or "-") + "\n" for path, h in changes)
    return hashlib.sha256(pre.encode()).hexdigest()
def line(i, parent, description, changes):
    ch = ",".join('{"path":"%s"' % p + (',"oid":"%s"' % h if h else "") + "}" for p, h in changes)
    par = ',"parent":"%s"' % parent if parent else ""
    return '{"id":"%s"%s,"at":%s,"by":%s,"description":"%s","changed":[%s]}\n' % (
        i, par, at, actor, description, ch)
v1 = [("notes.txt", o["n1"]), ("project.storloom.json", o["m1"]), ("scripts/a.script.json", o["a1"]),
      ("scripts/b.script.json", o["b"]), ("templates/t.json", o["t"])]
v2 = [("project.storloom.json", o["m2"]), ("scripts/a.script.json", o["a2"])]
v3 = [("notes.txt", o["n2"]), ("scripts/b.script.json", None)]
want_ids = [version(None, "First draft", v1)]
want_ids.append(version(want_ids[0], "Second", v2))
want_ids.append(version(want_ids[1], "Second", v3))
assert ids == want_ids, (ids, want_ids)
assert len(set(ids)) == 3
want = line(ids[0], None, "First draft", v1) + line(ids[1], ids[0], "Second", v2) + \
    line(ids[2], ids[1], "Second", v3)
got = open(os.path.join(root, "versions/journal.jsonl"), "rb").read().decode()
assert got == want, (got, want)
objects = os.path.join(root, "versions/objects")
names = []
for shard in os.listdir(objects):
    for name in os.listdir(os.path.join(objects, shard)):
        names.append(shard + name)
        assert oid(open(os.path.join(objects, shard, name), "rb").read()) == shard + name
assert sorted(names) == sorted(set(o.values())), names
PY
finish
