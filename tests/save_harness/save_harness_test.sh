#!/bin/sh
# Saves and loads documents, scene folders, entities and pages through storloom-harness on a
# project folder in a temporary directory, checking the answers, the files and the index rows.
harness=$1
suite="$2/json-test-suite/test_parsing"
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/cache/index.db"
mkdir -p "$p/graphs/sc/sub" "$p/graphs/both" "$p/entities/location/l1"
printf '{"name": "Save"}' > "$p/project.storloom.json"
# A scene folder holding a sequence the next write leaves out, a file that is no JSON, and a
# subfolder; a flow kept both ways; a page with its order file.
printf '{"nodes": [{"id": "o1", "text": "obsolete words"}]}' > "$p/graphs/sc/seq-old.json"
printf 'notes' > "$p/graphs/sc/notes.txt"
printf '{"kept": true}' > "$p/graphs/sc/sub/keep.json"
printf '{"title": "Both"}' > "$p/graphs/both.graph.json"
printf '{"title": "Both"}' > "$p/graphs/both/loose.json"
printf '{"id": "l1", "template": "location", "properties": {"title": "Lighthouse"}}' \
  > "$p/entities/location/l1/l1.json"
printf '{"entities": ["l1"], "template": "location"}' > "$p/entities/location/index.json"

harness_start "$work/save.out"
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'

# The same content twice, parsed: a saved file holds the document whole.
same_json() {  # same_json FILE JSON
  "$python" -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])) != json.loads(sys.argv[2]))' "$1" "$2"
}
script_doc() {  # script_doc WORDS: a script with one scene and one action line
  printf '{"id": "s1", "kind": "script", "title": "First", "doc": {"type": "doc", "content": [{"type": "scene", "attrs": {"id": "sc1"}, "content": [{"type": "action", "attrs": {"id": "l1"}, "content": [{"type": "text", "text": "%s"}]}]}]}}' "$1"
}

# 0. Bad input is refused before anything is written.
files_now() { (cd "$p" && find . -path ./.storloom -prune -o -print | sort); }
files_now > "$work/files.before"
n=500
while IFS='|' read -r args want; do
  ask $n "{\"id\": $n, \"cmd\": \"$args}"
  check "refused: $args" "r['error']['reason'] == 'invalid' and r['error']['message'] == '$want'"
  n=$((n + 1))
done <<'CASES'
storloom_save_doc", "args": {"document": {"kind": "script"}}|That document has no identifier.
storloom_save_doc", "args": {"document": ["s1"]}|That document has no identifier.
storloom_save_doc", "args": {"document": {"id": 7, "kind": "script"}}|That document has no identifier.
storloom_save_doc", "args": {"document": {"id": "../x", "kind": "script"}}|That name has characters StorLoom cannot use in a file name.
storloom_save_doc", "args": {"document": {"id": ".hidden", "kind": "script"}}|That name has characters StorLoom cannot use in a file name.
storloom_save_doc", "args": {"document": {"id": "x", "kind": "novel"}}|StorLoom does not know how to store that kind of document.
storloom_save_doc", "args": {"document": {"id": "x"}}|StorLoom does not know how to store that kind of document.
storloom_write_scene", "args": {"id": "a/b", "files": []}|That name has characters StorLoom cannot use in a file name.
storloom_write_scene", "args": {"id": "sc", "files": [{"relative": "scripts/s1.script.json", "value": {}}]}|StorLoom does not know how to store one of those files.
storloom_write_scene", "args": {"id": "sc", "files": [{"relative": "graphs/sc/notes.json", "value": {}}]}|StorLoom does not know how to store one of those files.
storloom_write_scene", "args": {"id": "sc", "files": [{"relative": "graphs/sc/../sc/loose.json", "value": {}}]}|StorLoom does not know how to store one of those files.
storloom_save_entity", "args": {"entity": {"template": "character"}}|That entity has no identifier.
storloom_save_entity", "args": {"entity": {"id": "e"}}|That entity names no template.
storloom_save_entity", "args": {"entity": {"id": "e", "template": "../../x"}}|That name has characters StorLoom cannot use in a file name.
storloom_arrange_page", "args": {"template": "a b", "entities": []}|That name has characters StorLoom cannot use in a file name.
CASES
files_now | cmp -s - "$work/files.before" || fail "a refused request wrote: $(files_now | diff "$work/files.before" -)"

# 1. A script: saved, loaded, saved over its revision, refused over a stale one.
doc1=$(script_doc "Zephyr lands softly")
ask 2 "{\"id\": 2, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $doc1}}"
check "a new script is saved with its unit" 'r["ok"]["units"] == [{"kind": "script", "script": "s1"}]'
rev1=$(value 'r["ok"]["revision"]')
same_json "$p/scripts/s1.script.json" "$doc1" || fail "the script file is not the document"
[ "$(sql "$db" "SELECT kind, title, revision FROM documents WHERE id = 's1'")" = "script|First|$rev1" ] \
  || fail "the script's documents row after its save"
[ "$(sql "$db" "SELECT revision FROM files WHERE path = 'scripts/s1.script.json'")" = "$rev1" ] \
  || fail "the script's files row after its save"
[ "$(sql "$db" "SELECT count(*) FROM search_index WHERE search_index MATCH 'zephyr'")" = 1 ] \
  || fail "the script's line is not searchable after its save"

ask 3 '{"id": 3, "cmd": "storloom_load_doc", "args": {"id": "s1"}}'
check "the script loads at its revision" "r['ok']['revision'] == '$rev1' and r['ok']['value'] == $doc1"

doc2=$(script_doc "Quasar rises")
ask 4 "{\"id\": 4, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $doc2, \"expectedRevision\": \"$rev1\"}}"
rev2=$(value 'r["ok"]["revision"]')
[ -n "$rev2" ] && [ "$rev2" != "$rev1" ] || fail "saving over the current revision: $reply"
cp "$p/scripts/s1.script.json" "$work/s1.before"

doc3=$(script_doc "Lost words")
ask 5 "{\"id\": 5, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $doc3, \"expectedRevision\": \"$rev1\"}}"
check "a stale script save is a conflict naming both revisions" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$rev1' and r['error']['actual'] == '$rev2'"
cmp -s "$p/scripts/s1.script.json" "$work/s1.before" || fail "a refused save changed the script"
[ "$(sql "$db" "SELECT revision FROM documents WHERE id = 's1'")" = "$rev2" ] \
  || fail "a refused save changed the script's row"
[ "$(sql "$db" "SELECT count(*) FROM search_index WHERE search_index MATCH 'lost'")" = 0 ] \
  || fail "a refused save reached the search rows"
ask 6 '{"id": 6, "cmd": "storloom_load_doc", "args": {"id": "s1"}}'
check "the script loads as last saved" "r['ok']['revision'] == '$rev2' and r['ok']['value'] == $doc2"

# 2. A flow kept in one file: the same road, never indexed, and the scene-folder writer refuses
#    to turn it into a folder.
flow1='{"id": "f1", "kind": "graph", "title": "Flow", "nodes": [{"id": "n1", "text": "alpha"}]}'
flow2='{"id": "f1", "kind": "graph", "title": "Flow", "nodes": [{"id": "n1", "text": "beta, longer"}]}'
ask 7 "{\"id\": 7, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $flow1}}"
check "a one-file flow is saved as a loose unit" 'r["ok"]["units"] == [{"graph": "f1", "kind": "graph-loose"}]'
frev1=$(value 'r["ok"]["revision"]')
ask 8 "{\"id\": 8, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $flow2, \"expectedRevision\": \"$frev1\"}}"
frev2=$(value 'r["ok"]["revision"]')
cp "$p/graphs/f1.graph.json" "$work/f1.before"
ask 9 "{\"id\": 9, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $flow1, \"expectedRevision\": \"$frev1\"}}"
check "a stale flow save is a conflict naming both revisions" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$frev1' and r['error']['actual'] == '$frev2'"
cmp -s "$p/graphs/f1.graph.json" "$work/f1.before" || fail "a refused save changed the flow"
ask 10 '{"id": 10, "cmd": "storloom_load_doc", "args": {"id": "f1"}}'
check "the flow loads as last saved" "r['ok']['revision'] == '$frev2' and r['ok']['value'] == $flow2"
[ "$(sql "$db" "SELECT count(*) FROM documents WHERE id = 'f1'") $(sql "$db" "SELECT count(*) FROM files WHERE path LIKE 'graphs/f1%'")" = "0 0" ] \
  || fail "a one-file flow has index rows"
ask 11 '{"id": 11, "cmd": "storloom_write_scene", "args": {"id": "f1", "files": [{"relative": "graphs/f1/loose.json", "value": {}}]}}'
check "a flow kept in one file is not written as a folder" \
  'r["error"] == {"message": "That scene is stored as a single file in this project.", "reason": "not-found", "subject": {"id": "f1", "kind": "document"}}'
[ ! -e "$p/graphs/f1" ] || fail "the refused scene write made a folder"
cmp -s "$p/graphs/f1.graph.json" "$work/f1.before" || fail "the refused scene write changed the flow"

# 3. A scene folder: written over its read revision, with one file named with backslashes and
#    the loose file listed twice; what the write leaves out is swept, the subfolder stays.
ask 12 '{"id": 12, "cmd": "storloom_read_scene", "args": {"id": "sc"}}'
check "the scene reads its JSON files only" \
  'r["ok"]["files"] == [{"relative": "graphs/sc/seq-old.json", "value": {"nodes": [{"id": "o1", "text": "obsolete words"}]}}]'
r0=$(value 'r["ok"]["revision"]')
loose='{"title": "Cove", "nodes": [{"id": "c1", "kind": "dialogue", "speaker": "l1", "text": "Mind the rocks"}]}'
seq='{"nodes": [{"id": "c2", "text": "Waves break"}]}'
ask 13 "{\"id\": 13, \"cmd\": \"storloom_write_scene\", \"args\": {\"id\": \"sc\", \"expectedRevision\": \"$r0\", \"files\": [{\"relative\": \"graphs/sc/loose.json\", \"value\": $loose}, [\"graphs\\\\sc\\\\seq-a.json\", $seq], [\"graphs\\\\sc\\\\loose.json\", $loose]]}}"
check "the scene write answers a unit per file as given" \
  'r["ok"]["units"] == [{"graph": "sc", "kind": "graph-loose"}, {"graph": "sc", "kind": "graph-sequence", "sequence": "a"}, {"graph": "sc", "kind": "graph-loose"}]'
w=$(value 'r["ok"]["revision"]')
ask 14 '{"id": 14, "cmd": "storloom_read_scene", "args": {"id": "sc"}}'
check "the scene reads back what was written at the written revision" \
  "r['ok']['revision'] == '$w' and r['ok']['files'] == [{'relative': 'graphs/sc/loose.json', 'value': $loose}, {'relative': 'graphs/sc/seq-a.json', 'value': $seq}]"
[ "$(cd "$p/graphs/sc" && ls -A | tr '\n' ' ')" = "loose.json seq-a.json sub " ] \
  || fail "the scene folder holds: $(ls -A "$p/graphs/sc" | tr '\n' ' ')"
[ -f "$p/graphs/sc/sub/keep.json" ] || fail "the subfolder's file was swept"
ls "$p/graphs" | grep -q '\\' && fail "a file named with a backslash: $(ls "$p/graphs")"
[ "$(sql "$db" "SELECT id || ':' || kind || ':' || title FROM documents WHERE id LIKE 'sc%' AND id <> 'sc/old' ORDER BY id" | tr '\n' ' ')" = "sc:graph-loose:Cove sc/a:graph-sequence:Cove " ] \
  || fail "the scene's documents rows after its write"
[ "$(sql "$db" "SELECT count(*) FROM files WHERE instr(path, char(92)) > 0")" = 0 ] \
  || fail "the index holds a path with a backslash"
# The swept sequence leaves the index once the folder watcher has seen it go.
no_old_rows() { [ "$(sql "$db" "SELECT count(*) FROM documents WHERE id = 'sc/old'")" = 0 ]; }
wait_until "the swept sequence to leave the index" no_old_rows

ask 15 "{\"id\": 15, \"cmd\": \"storloom_write_scene\", \"args\": {\"id\": \"sc\", \"expectedRevision\": \"$r0\", \"files\": []}}"
check "a stale scene write is a conflict naming both revisions" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$r0' and r['error']['actual'] == '$w'"
[ "$(cd "$p/graphs/sc" && ls -A | tr '\n' ' ')" = "loose.json seq-a.json sub " ] \
  || fail "a refused scene write changed the folder"

ask 16 '{"id": 16, "cmd": "storloom_write_scene", "args": {"id": "both", "files": [{"relative": "graphs/both/loose.json", "value": {"title": "Both"}}]}}'
check "a flow kept both ways is written as a folder" '"ok" in r'
[ ! -e "$p/graphs/both.graph.json" ] || fail "the one-file copy of a flow with a folder stayed"
ask 17 '{"id": 17, "cmd": "storloom_write_scene", "args": {"id": "sc", "files": [{"relative": "graphs/other/loose.json", "value": {}}]}}'
check "a file of another scene is refused" 'r["error"]["reason"] == "invalid" and r["error"]["issues"][0]["path"] == ["files"]'
[ -f "$p/graphs/sc/seq-a.json" ] && [ ! -e "$p/graphs/other" ] || fail "a refused scene write changed files"

# 4. Entities: saved (a page with an order file gains the new id), loaded by id, refused over a
#    stale revision, deleted; a page arranged. The index rows are read after each step.
zed='{"id": "zed", "template": "character", "properties": {"name": "Zed Vane", "friend": {"target": "yan"}}}'
ask 20 "{\"id\": 20, \"cmd\": \"storloom_save_entity\", \"args\": {\"entity\": $zed}}"
check "an entity is saved with its unit" 'r["ok"]["units"] == [{"entity": "zed", "kind": "entity", "template": "character"}]'
zrev=$(value 'r["ok"]["revision"]')
same_json "$p/entities/character/ze/zed.json" "$zed" || fail "the entity file is not the entity"
[ "$(sql "$db" "SELECT template, display_name, path, revision FROM entities WHERE id = 'zed'")" = "character|Zed Vane|entities/character/ze/zed.json|$zrev" ] \
  || fail "the entity's row after its save"
[ "$(sql "$db" "SELECT property, target_entity FROM refs WHERE source_unit LIKE '%\"zed\"%'")" = "friend|yan" ] \
  || fail "the entity's reference after its save"
[ ! -e "$p/entities/character/index.json" ] || fail "a page without an order file gained one"

ask 21 '{"id": 21, "cmd": "storloom_load_entity", "args": {"id": "zed"}}'
check "the entity loads by id" "r['ok'] == {'revision': '$zrev', 'value': $zed}"
ask 22 '{"id": 22, "cmd": "storloom_search_backlinks", "args": {"target": "yan"}}'
check "a reference to a missing entity is broken" '[i["status"] for i in r["ok"]["items"]] == ["broken"]'
yan='{"id": "yan", "template": "character", "properties": {"name": "Yan"}}'
ask 23 "{\"id\": 23, \"cmd\": \"storloom_save_entity\", \"args\": {\"entity\": $yan}}"
ask 24 '{"id": 24, "cmd": "storloom_search_backlinks", "args": {"target": "yan"}}'
check "the reference resolves once its target is saved" \
  'r["ok"]["items"] == [{"label": "Zed Vane", "reference": {"origin": {"entity": "zed", "kind": "entity-property", "property": "friend"}, "property": "friend", "target": "yan"}, "status": "ok", "unit": {"entity": "zed", "kind": "entity", "template": "character"}}]'

dock='{"id": "dock", "template": "location", "properties": {"title": "Dock"}}'
ask 25 "{\"id\": 25, \"cmd\": \"storloom_save_entity\", \"args\": {\"entity\": $dock}}"
same_json "$p/entities/location/index.json" '{"entities": ["l1", "dock"], "template": "location"}' \
  || fail "a new entity was not put at the end of its page: $(cat "$p/entities/location/index.json")"
[ "$(sql "$db" "SELECT id FROM entities WHERE template = 'location' ORDER BY id" | tr '\n' ' ')" = "dock l1 " ] \
  || fail "the location rows after a save"

zed2='{"id": "zed", "template": "character", "properties": {"name": "Zed Vane II"}}'
ask 26 "{\"id\": 26, \"cmd\": \"storloom_save_entity\", \"args\": {\"entity\": $zed2, \"expectedRevision\": \"$zrev\"}}"
zrev2=$(value 'r["ok"]["revision"]')
[ "$(sql "$db" "SELECT display_name, revision FROM entities WHERE id = 'zed'")" = "Zed Vane II|$zrev2" ] \
  || fail "the entity's row after its second save"
[ "$(sql "$db" "SELECT count(*) FROM refs WHERE source_unit LIKE '%\"zed\"%'")" = 0 ] \
  || fail "a reference the entity dropped is still indexed"
ask 27 "{\"id\": 27, \"cmd\": \"storloom_delete_entity\", \"args\": {\"id\": \"zed\", \"expectedRevision\": \"$zrev\"}}"
check "a stale delete is a conflict" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$zrev' and r['error']['actual'] == '$zrev2'"
[ -f "$p/entities/character/ze/zed.json" ] && [ "$(sql "$db" "SELECT count(*) FROM entities WHERE id = 'zed'")" = 1 ] \
  || fail "a refused delete removed the entity"
ask 28 "{\"id\": 28, \"cmd\": \"storloom_delete_entity\", \"args\": {\"id\": \"zed\", \"expectedRevision\": \"$zrev2\"}}"
check "a delete answers null" 'r == {"id": 28, "ok": None}'
[ ! -e "$p/entities/character/ze/zed.json" ] || fail "the deleted entity's file stayed"
[ "$(sql "$db" "SELECT count(*) FROM entities WHERE id = 'zed'") $(sql "$db" "SELECT count(*) FROM search_index WHERE unit LIKE '%\"zed\"%'") $(sql "$db" "SELECT count(*) FROM files WHERE path = 'entities/character/ze/zed.json'")" = "0 0 0" ] \
  || fail "the deleted entity's rows stayed"
ask 29 '{"id": 29, "cmd": "storloom_load_entity", "args": {"id": "zed"}}'
check "a deleted entity is not found" \
  'r["error"] == {"message": "That is not in this project any more.", "reason": "not-found", "subject": {"id": "zed", "kind": "entity"}}'

ask 30 '{"id": 30, "cmd": "storloom_arrange_page", "args": {"template": "location", "entities": ["dock", "nowhere", "dock"]}}'
check "an arranged page answers the order file's unit" 'r["ok"]["units"] == [{"kind": "entity-index", "template": "location"}]'
arev=$(value 'r["ok"]["revision"]')
same_json "$p/entities/location/index.json" '{"entities": ["dock", "l1"], "template": "location"}' \
  || fail "the arranged order: $(cat "$p/entities/location/index.json")"
# The order file is not read into the index by the command; the folder watcher brings its row in
# step with the revision answered.
order_row_in_step() {
  [ "$(sql "$db" "SELECT revision FROM files WHERE path = 'entities/location/index.json'")" = "$arev" ]
}
wait_until "the order file's row to reach the arranged revision" order_row_in_step
ask 31 '{"id": 31, "cmd": "storloom_arrange_page", "args": {"template": "location", "entities": ["l1"], "expectedRevision": "0:0"}}'
check "a stale arrangement is a conflict" "r['error']['reason'] == 'conflict' and r['error']['actual'] == '$arev'"
same_json "$p/entities/location/index.json" '{"entities": ["dock", "l1"], "template": "location"}' \
  || fail "a refused arrangement changed the order"
ask 32 '{"id": 32, "cmd": "storloom_delete_entity", "args": {"id": "dock"}}'
same_json "$p/entities/location/index.json" '{"entities": ["l1"], "template": "location"}' \
  || fail "a deleted entity stayed on its page"
[ "$(sql "$db" "SELECT id FROM entities WHERE template = 'location'")" = l1 ] || fail "the location rows after a delete"

# 5. Two writers on one document, both over the same revision, sent without waiting: one wins,
#    the other is told of the conflict, and the file is the winner's document whole. Payloads of
#    different sizes, then rounds of equal sizes, which can land within one tick of the clock.
race() {  # race ID DOC_A DOC_B
  ask "$1" '{"id": '"$1"', "cmd": "storloom_load_doc", "args": {"id": "s1"}}'
  base=$(value 'r["ok"]["revision"]')
  send "{\"id\": $(($1 + 1)), \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $2, \"expectedRevision\": \"$base\"}}"
  send "{\"id\": $(($1 + 2)), \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $3, \"expectedRevision\": \"$base\"}}"
  await_answer $(($1 + 1)); first=$reply
  await_answer $(($1 + 2)); second=$reply
  ask $(($1 + 3)) '{"id": '"$(($1 + 3))"', "cmd": "storloom_load_doc", "args": {"id": "s1"}}'
  FIRST=$first SECOND=$second "$python" - "$p/scripts/s1.script.json" "$2" "$3" "$base" "$reply" <<'PY' || fail "race $1: $first / $second"
import json, os, sys
path, doc_a, doc_b, base, loaded = sys.argv[1:]
answers = [json.loads(os.environ["FIRST"]), json.loads(os.environ["SECOND"])]
docs = [json.loads(doc_a), json.loads(doc_b)]
won = [i for i, a in enumerate(answers) if "ok" in a]
lost = [i for i, a in enumerate(answers) if "error" in a]
assert len(won) == 1 and len(lost) == 1, "exactly one save wins"
error = answers[lost[0]]["error"]
winner = answers[won[0]]["ok"]
assert error["reason"] == "conflict" and error["expected"] == base, error
assert error["actual"] == winner["revision"], "the loser saw the winner's revision"
assert json.load(open(path)) == docs[won[0]], "the file is the winner's document whole"
loaded = json.loads(loaded)["ok"]
assert loaded == {"revision": winner["revision"], "value": docs[won[0]]}, loaded
PY
  [ "$(sql "$db" "SELECT revision FROM documents WHERE id = 's1'")" = "$(value 'r["ok"]["revision"]')" ] \
    || fail "race $1: the index is not at the winner's revision"
}
race 40 "$(script_doc "a short one")" "$(script_doc "a much longer line than the other writer sent")"
n=50
for round in 1 2 3 4 5; do
  race $n "$(script_doc "AAAA round $round")" "$(script_doc "BBBB round $round")"
  n=$((n + 10))
done

# 6. Every case of the public JSON parsing suite, put in the project as a script and loaded: the
#    accepted texts answer their value (those with a duplicated key are refused), the rejected
#    ones "invalid", every answer is one line of JSON, and the harness lives through them all.
#    A clone without the public test data skips this part and says where the suite goes.
if [ -d "$suite" ]; then
  n=1000
  : > "$work/cases"
  for file in "$suite"/*.json; do
    cp "$file" "$p/scripts/case.script.json"
    ask $n "{\"id\": $n, \"cmd\": \"storloom_load_doc\", \"args\": {\"id\": \"case\"}}"
    printf '%s %s\n' "$n" "$file" >> "$work/cases"
    n=$((n + 1))
  done
  "$python" - "$work/cases" "$harness_out" <<'PY' || fail "the JSON parsing suite"
import json, math, os, sys
answers = {}
for line in open(sys.argv[2], encoding="utf-8"):
    message = json.loads(line)
    if "id" in message:
        answers[message["id"]] = message
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and (
            a == b or math.isclose(a, b, rel_tol=1e-15))
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b
bad = []
for line in open(sys.argv[1]):
    n, path = line.rstrip("\n").split(" ", 1)
    name = os.path.basename(path)
    answer = answers.get(int(n))
    refused = answer is not None and isinstance(answer.get("error"), dict) \
        and answer["error"].get("reason") == "invalid"
    if name.startswith("y_") and "duplicated_key" not in name:
        expected = json.loads(open(path, "rb").read().decode("utf-8", "surrogatepass"))
        if not (answer and "ok" in answer and same(answer["ok"]["value"], expected)):
            bad.append(name)
    elif name.startswith("n_") or "duplicated_key" in name:
        if not refused:
            bad.append(name)
    elif not (answer and ("ok" in answer or refused)):
        bad.append(name)
if bad:
    print("cases answered wrongly:", bad, file=sys.stderr)
    sys.exit(1)
PY
else
  echo "skipped the JSON parsing suite: no public test data at $suite (it is read from" \
    "STORLOOM_TESTDATA_DIR, by default ../shared/testdata beside the clone)" >&2
fi

harness_stop
finish
