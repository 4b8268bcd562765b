#!/bin/sh
# Search, backlinks, reference problems and the entity listing through storloom-harness, on a
# copy of the index fixture project in a temporary directory.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/cache/index.db"
cp -R "$(dirname "$0")/../index/fixtures/project" "$p"
hold="$work/hold"
touch "$hold"

# The query commands' requests, one line each.
search() {  # search ID QUERY-OBJECT
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_search_query\", \"args\": {\"query\": $2}}"
}
backlinks() {  # backlinks ID ARGS-MEMBERS
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_search_backlinks\", \"args\": {$2}}"
}
problems() {  # problems ID ARGS-MEMBERS
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_search_reference_problems\", \"args\": {$2}}"
}
entities() {  # entities ID QUERY-OBJECT
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_list_entities\", \"args\": {\"query\": $2}}"
}

# 1. The start-up project is new, so its index is read in full; that reading is held before its
#    first chunk. Search refuses meanwhile, backlinks and reference problems answer from what the
#    index holds; once the hold is lifted the reading ends with index-updated and search answers.
harness_start "$work/search.out" STORLOOM_PROJECT="$p" STORLOOM_HARNESS_HOLD_INDEX="$hold"
search 1 '{"text": "ada"}'
check "search refuses while the index is read" \
  'r["error"] == {"message": "StorLoom is still reading this project. Search will work in a moment.", "reason": "unavailable", "subsystem": "search"}'
backlinks 2 '"target": "ada"'
check "backlinks answer while the index is read" 'r["ok"]["items"] == []'
problems 3 ''
check "reference problems answer while the index is read" 'r["ok"]["items"] == []'
grep -q 'storloom://index-updated' "$harness_out" && fail "the held reading finished"
rm "$hold"
await_count '^{"event":"storloom://index-updated"' 1
search 4 '{"text": "ada"}'
check "search answers once the index is read" '"ok" in r and len(r["ok"]["items"]) == 7'

# 2. Search by words, by prefix and by kinds, with snippets.
locations() { value '[i["location"] for i in r["ok"]["items"]]'; }
search 10 '{"text": "wrench bob"}'
check "every word must match; a script line carries its scene, title and snippet" \
  'r["ok"] == {"items": [{"kind": "script-element", "location": {"element": "l6", "kind": "script-element", "script": "pilot"}, "partition": "script:pilot", "scene": "Hangar Nine", "score": r["ok"]["items"][0]["score"], "snippet": "Bob drops a wrench.", "title": "Pilot"}]} and r["ok"]["items"][0]["score"] > 0'
search 11 '{"text": "TONIGHT"}'
check "a spoken line carries its speaker and direction" \
  'r["ok"]["items"][0]["speaker"] == "Ada Quill" and r["ok"]["items"][0]["direction"] == "(quietly)" and r["ok"]["items"][0]["snippet"] == "We fly tonight."'
search 12 '{"text": "hangar"}'
whole=$(locations)
search 13 '{"text": "han"}'
[ "$(locations)" = "$whole" ] || fail "a prefix finds other rows than the word: $(locations) / $whole"
check "a word finds entities, cards and script lines" \
  '{i["kind"] for i in r["ok"]["items"]} == {"entity", "graph-node", "script-element"}'
check "an entity's snippet is cut from its body" \
  '[i["snippet"] for i in r["ok"]["items"] if i["location"] == {"entity": "hangar", "kind": "entity"}] == ["ada Hangar Nine"]'
check "cards name their scene" \
  'sorted((i["title"], i["partition"], i["snippet"]) for i in r["ok"]["items"] if i["kind"] == "graph-node") == [("Intro", "graph:intro", "jump hangar-scene m1"), ("hangar-scene", "graph:hangar-scene", "line The hangar doors groan open.")]'
search 14 '{"text": "ada", "kinds": ["graph-node"]}'
check "kinds keep their rows only" \
  '[i["location"]["node"] for i in r["ok"]["items"]] in (["n1", "n2"], ["n2", "n1"]) and {i["kind"] for i in r["ok"]["items"]} == {"graph-node"}'
search 15 '{"text": "ada", "kinds": ["entity", "entity", "no-such-kind", 7]}'
check "repeated and unknown kinds" \
  'sorted(i["location"]["entity"] for i in r["ok"]["items"]) == ["ada", "hangar"]'
search 16 '{"text": "finale"}'
check "a jump card is searchable by the flow it leads to" \
  '[i["location"] for i in r["ok"]["items"]] == [{"graph": "intro", "kind": "graph-node", "node": "s1n2"}]'

# Paging: a search without words walks every row by title; pages of 5 join up with nothing
# twice and nothing missing, and a page that is not full ends the walk.
rows=$(sql "$db" "SELECT count(*) FROM search_index")
cursor=null
seen="$work/seen"; : > "$seen"
id=20
while :; do
  search $id "{\"text\": \"  \", \"limit\": 5, \"cursor\": $cursor}"
  check "a page without words has no snippets and no scores" \
    'all(i["score"] == 0 and (i["kind"] == "script-element" or i["snippet"] == "") for i in r["ok"]["items"]) and "total" not in r["ok"]'
  value '[json.dumps(i["location"], sort_keys=True) for i in r["ok"]["items"]]' >> "$seen"
  next=$(value 'r["ok"].get("cursor")')
  [ "$next" = null ] && break
  [ "$next" = "$(( (id - 19) * 5 ))" ] || { fail "cursor $next on page $id"; break; }
  cursor="\"$next\""
  id=$((id + 1))
  [ $id -lt 40 ] || { fail "paging never ends"; break; }
done
"$python" - "$seen" "$rows" <<'PY' || fail "paged search rows"
import json, sys
seen = [x for line in open(sys.argv[1]) for x in json.loads(line)]
assert len(seen) == int(sys.argv[2]) and len(set(seen)) == len(seen), seen
PY
search 41 '{"text": "the", "limit": 0, "cursor": "-5"}'
check "limit 0 answers one hit and a cursor" 'len(r["ok"]["items"]) == 1 and r["ok"]["cursor"] == "1"'
search 42 '{"text": "the", "limit": 1, "cursor": "1"}'
second=$(value 'r["ok"]["items"][0]["location"]')
search 43 '{"text": "the", "limit": 2}'
check "the second page of one is the second hit" "r['ok']['items'][1]['location'] == $second"

# 3. Backlinks and reference problems: references from entities and from cards, paged.
backlinks 50 '"target": "ada", "limit": 2'
check "the first page of ada's backlinks" \
  'r["ok"] == {"cursor": "2", "items": [{"label": "Hangar Nine", "reference": {"origin": {"entity": "hangar", "kind": "entity-property", "property": "owner"}, "property": "owner", "target": "ada"}, "status": "ok", "unit": {"entity": "hangar", "kind": "entity", "template": "location"}}, {"label": "Intro", "reference": {"origin": {"field": "speaker", "graph": "intro", "kind": "graph-node", "node": "n1"}, "property": "speaker", "target": "ada"}, "status": "ok", "unit": {"graph": "intro", "kind": "graph-loose"}}]}'
backlinks 51 '"target": "ada", "limit": 2, "cursor": "2"'
check "the last page of ada's backlinks" \
  'r["ok"] == {"items": [{"label": "Intro", "reference": {"origin": {"field": "speaker", "graph": "intro", "kind": "graph-node", "node": "n2"}, "property": "speaker", "target": "ada"}, "status": "ok", "unit": {"graph": "intro", "kind": "graph-loose"}}]}'
backlinks 52 '"target": "bob", "cursor": "x"'
check "an entity and a card of a sequence refer to bob" \
  '[(i["unit"], i["reference"]["property"]) for i in r["ok"]["items"]] == [({"entity": "ada", "kind": "entity", "template": "character"}, "friend"), ({"graph": "intro", "kind": "graph-sequence", "sequence": "s1"}, "speaker")] and "cursor" not in r["ok"]'
backlinks 53 '"target": "cyd"'
check "a reference listed twice by one property is one broken backlink" \
  '[(i["label"], i["status"]) for i in r["ok"]["items"]] == [("Ada Quill", "broken")]'
backlinks 54 '"target": "hangar-scene"'
check "a jump to a flow is no backlink" 'r["ok"] == {"items": []}'
backlinks 55 '"target": "ada", "limit": 2.5'
check "a fractional limit is refused" 'isinstance(r["error"], str) and "limit" in r["error"]'
backlinks 56 '"target": "ada", "cursor": 7'
check "a numeric cursor is refused" 'isinstance(r["error"], str) and "cursor" in r["error"]'
problems 57 ''
check "the broken reference is the one problem; the jump to a missing flow is none" \
  'r["ok"] == {"items": [{"label": "Ada Quill", "reference": {"origin": {"entity": "ada", "kind": "entity-property", "property": "rivals"}, "property": "rivals", "target": "cyd"}, "status": "broken", "unit": {"entity": "ada", "kind": "entity", "template": "character"}}]}'
[ "$(sql "$db" "SELECT target_graph FROM edges WHERE id LIKE 'jump:%' ORDER BY id" | tr '\n' ' ')" = "hangar-scene finale " ] \
  || fail "the jumps are not in the index"
id=200
for statuses in '"statuses": ["ok"]' '"statuses": []' '"statuses": ["broken", "broken"]' '"statuses": null'; do
  problems $id "$statuses"
  check "reference problems with $statuses" '[i["reference"]["target"] for i in r["ok"]["items"]] == ["cyd"]'
  id=$((id + 1))
done
problems 59 '"statuses": ["missing"]'
check "an unknown status lists nothing" 'r["ok"] == {"items": []}'

# Deleting bob turns the references to him broken at once; a card naming a speaker nobody is
# becomes a problem too, paged with the others.
ask 60 '{"id": 60, "cmd": "storloom_delete_entity", "args": {"id": "bob"}}'
card='{"title": "Intro", "nodes": [{"id": "n1", "kind": "dialogue", "speaker": "ada", "text": "Ready when you are."}, {"id": "n2", "kind": "dialogue", "speaker": "ghost", "text": "Boo."}, {"id": "n3", "kind": "jump", "targetGraph": "hangar-scene", "targetNode": "m1"}]}'
ask 61 "{\"id\": 61, \"cmd\": \"storloom_write_scene\", \"args\": {\"id\": \"intro\", \"files\": [{\"relative\": \"graphs/intro/loose.json\", \"value\": $card}, {\"relative\": \"graphs/intro/seq-s1.json\", \"value\": {\"nodes\": [{\"id\": \"s1n1\", \"kind\": \"dialogue\", \"speaker\": \"bob\", \"text\": \"Copy that.\"}]}}]}}"
check "the scene is written" '"ok" in r'
problems 62 '"limit": 2'
check "the first page of problems" \
  '[(i["unit"].get("entity") or i["unit"].get("graph"), i["reference"]["target"]) for i in r["ok"]["items"]] == [("ada", "bob"), ("ada", "cyd")] and r["ok"]["cursor"] == "2"'
problems 63 '"limit": 2, "cursor": "2"'
check "the second page of problems" \
  '[(i["reference"]["origin"].get("node"), i["reference"]["target"], i["status"]) for i in r["ok"]["items"]] == [("n2", "ghost", "broken"), ("s1n1", "bob", "broken")] and r["ok"]["cursor"] == "4"'
problems 64 '"limit": 2, "cursor": "4"'
check "the page after the last problem is empty" 'r["ok"] == {"items": []}'
ask 65 '{"id": 65, "cmd": "storloom_save_entity", "args": {"entity": {"id": "bob", "template": "character", "properties": {"name": "Bob Ferro"}}}}'
backlinks 66 '"target": "bob"'
check "saving bob again mends his backlinks" \
  '[i["status"] for i in r["ok"]["items"]] == ["ok", "ok"]'

# 4. The entity listing: filters, summary keys, cursor and total.
ids() { value '" ".join(i["id"] for i in r["ok"]["items"])'; }
entities 70 '{}'
check "every entity, by id, with the total" \
  '" ".join(i["id"] for i in r["ok"]["items"]) == "ada bob c1 card1 hangar noprops pd1" and r["ok"]["total"] == 7 and "cursor" not in r["ok"]'
check "an entity's listing" \
  'r["ok"]["items"][0] == {"displayName": "Ada Quill", "id": "ada", "partition": "entities:character", "revision": r["ok"]["items"][0]["revision"], "technicalName": "CHR_ADA", "template": "character", "updatedAt": r["ok"]["items"][0]["updatedAt"]} and "technicalName" not in r["ok"]["items"][1]'
cursor=null; all=; id=71
while :; do
  entities $id "{\"limit\": 3, \"cursor\": $cursor}"
  check "every page counts the total" 'r["ok"]["total"] == 7'
  all="$all $(ids)"
  next=$(value 'r["ok"].get("cursor")')
  [ "$next" = null ] && break
  cursor="\"$next\""; id=$((id + 1))
  [ $id -lt 80 ] || { fail "the listing never ends"; break; }
done
[ "$all" = " ada bob c1 card1 hangar noprops pd1" ] && [ $id -eq 73 ] || fail "paged listing: $all"
entities 80 '{"templates": ["character", "character", 3]}'
check "by template" 'r["ok"]["total"] == 3 and [i["id"] for i in r["ok"]["items"]] == ["ada", "bob", "noprops"]'
entities 81 '{"partition": "entities:character"}'
check "by partition" '[i["id"] for i in r["ok"]["items"]] == ["ada", "bob", "noprops"] and r["ok"]["total"] == 3'
entities 82 '{"partition": "entities:char"}'
check "a partition is no text prefix" 'r["ok"] == {"items": [], "total": 0}'
entities 83 '{"partition": "entities:%"}'
check "a partition holds no wildcards" 'r["ok"]["total"] == 0'
entities 84 '{"partition": "ENTITIES:CHARACTER"}'
check "a partition keeps its case" 'r["ok"]["total"] == 0'
entities 85 '{"anchor": {"graph": "intro", "node": "n2"}}'
check "by anchor" '[i["id"] for i in r["ok"]["items"]] == ["c1"]'
entities 86 '{"anchor": {"graph": "intro"}, "updatedSince": 1.5}'
check "a half anchor and a fractional time filter nothing" 'r["ok"]["total"] == 7'
entities 87 '{"updatedSince": 9007199254740991}'
check "nothing updated after the far future" 'r["ok"]["total"] == 0'
entities 88 '{"templates": ["character", "location"], "summaryKeys": {"character": {"colours": ["bio", "name"], "cue": "display-name", "avatar": "name"}, "location": {"cue": "title"}}}'
check "summary keys" \
  '[(i["id"], i.get("colour"), i.get("cue"), i.get("avatar")) for i in r["ok"]["items"]] == [("ada", "Pilot of the Heron", None, None), ("bob", "Bob Ferro", None, None), ("hangar", None, "Hangar Nine", None), ("noprops", None, None, None)]'
entities 89 '"not an object"'
check "a query that is no object lists every entity" 'r["ok"]["total"] == 7'

# 5. Hostile search texts each answer a page. A word holding nothing to index is dropped.
search 90 '{"text": "ada"}'
ada=$(locations)
id=210
for text in '\"ada\"' 'a\"da' 'ada !' '!ada?' 'ADA'; do
  search $id "{\"text\": \"$text\"}"
  [ "$(locations)" = "$ada" ] || fail "the text $text does not find what ada finds: $(locations)"
  id=$((id + 1))
done
"$python" - "$work/hostile" <<'PY'
import json, sys
texts = ['"', '""', '"ada', "ada\"bob", "'", "NEAR(ada bob)", "ada NEAR bob", "ada AND bob",
         "ada OR", "OR", "NOT bob", "AND", "*", "ada*", "^ada", "-ada", "+", "(", ")", "ada)",
         "title:ada", "body:wrench", "{title body}:ada", "search_index:x", "a\u0000b", "\u0000",
         "ada\u0000", "!?.,;:-", "…", "\\", "%_", "'; DROP TABLE entities; --",
         "x" * 100000, " ".join("w%d" % n for n in range(20000))]
with open(sys.argv[1], "w") as out:
    for n, text in enumerate(texts):
        request = {"id": 100 + n, "cmd": "storloom_search_query", "args": {"query": {"text": text}}}
        out.write(json.dumps(request) + "\n")
PY
# Tens of thousands of distinct words take SQLite's full-text engine a while under the sanitizers
# (memset is checked there); a plain build answers in a fraction of a second. Beside a load of 14
# on 8 cores one took over two minutes; the test's own time-out still bounds the whole.
patience=300
while IFS= read -r request; do
  n=$(printf '%s' "$request" | sed 's/^{"id": \([0-9]*\),.*/\1/')
  ask "$n" "$request"
  check "a hostile search text answers a page (request $n)" \
    'isinstance(r.get("ok"), dict) and isinstance(r["ok"]["items"], list)'
done < "$work/hostile"
patience=20
# A pasted text repeating one word, 100 KB of it, finds what the word finds.
"$python" -c 'import json; print(json.dumps({"id": 139, "cmd": "storloom_search_query", "args": {"query": {"text": "ada " * 25000}}}))' > "$work/long"
ask 139 "$(cat "$work/long")"
[ "$(locations)" = "$ada" ] || fail "a text repeating ada: $(locations)"
# A NUL inside a word is dropped as a double quote is: "a\u0000da" searches for ada.
search 140 '{"text": "a\u0000da"}'
[ "$(locations)" = "$ada" ] || fail "a NUL inside a word: $(locations)"
search 141 '{"text": "wrench\u0000"}'
check "a NUL at the end of a word" 'len(r["ok"]["items"]) == 1'
[ "$(sql "$db" "SELECT count(*) FROM entities")" = 7 ] || fail "the entities table was touched"

harness_stop
finish
