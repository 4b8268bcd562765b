#!/bin/sh
# Templates through storloom-harness on project folders in a temporary directory: the id rule,
# the listing, the use count, deletes refused while a template is used, and the templates other
# recent projects offer.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

project() {  # project FOLDER NAME: a folder with a manifest
  mkdir -p "$1"
  printf '{"name": "%s"}' "$2" > "$1/project.storloom.json"
}
put() {  # put FILE TEXT
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" > "$1"
}

# Other projects, opened before the one worked on, so that the recent list holds them.
a="$work/alpha"; e="$work/echo"; b="$work/broken"; v="$work/vanishing"; p="$work/project"
project "$a" Alpha
put "$a/templates/zed.json" '{"id": "zed", "name": "Zed"}'
put "$a/templates/apple.json" '{"id": "apple", "name": "apple"}'
put "$a/templates/plain.json" '{"id": "plain"}'
put "$a/templates/numbered.json" '{"id": "numbered", "name": 7}'
put "$a/templates/notes.txt" '{"id": "notes", "name": "Notes"}'
put "$a/templates/.json" '{"id": "dot", "name": "Dot"}'
put "$a/templates/broken.json" '{"id": '
mkdir -p "$a/templates/old.json"
put "$work/outside/linked.json" '{"id": "linked", "name": "Linked"}'
ln -s "$work/outside/linked.json" "$a/templates/linked.json"
project "$e" Echo
put "$e/templates/one.json" '{"id": "one", "name": "One"}'
project "$b" Broken
put "$b/templates/bad.json" '{"id": "bad"'
put "$b/templates/dup.json" '{"id": "x", "id": "y"}'
project "$v" Vanishing
put "$v/templates/gone.json" '{"id": "gone", "name": "Gone"}'

project "$p" Project
put "$p/templates/hero.json" '{"id": "hero", "name": "Hero"}'
put "$p/templates/a-b.json" '{"name": "Dash", "id": "a-b"}'
put "$p/templates/three-act.json" '{"id": "three-act"}'
put "$p/templates/notes.txt" '{"id": "notes"}'
put "$p/templates/old/x.json" '{"id": "x"}'
put "$p/templates/upper.JSON" '{"id": "upper"}'
put "$p/templates/bad.json" '{"id": "bad",}'
ln -s "$p/templates/hero.json" "$p/templates/link.json"
# The use count's fixture: every rule once.
put "$p/entities/character/e1.json" '{"id": "e1", "template": "hero", "properties": {}}'
put "$p/entities/character/e2.json" '{"id": "e2", "template": "hero"}'
put "$p/entities/character/e3.json" '{"id": "e3", "template": "hero", "properties": "x"}'
put "$p/entities/character/e4.json" '{"id": "e4", "template": "", "properties": {}}'
put "$p/entities/character/e5.json" '{"id": 5, "template": "villain", "properties": {}}'
put "$p/entities/beat/b1.json" '{"id": "b1", "template": "beat", "properties": {"structure": "three-act"}}'
put "$p/entities/beat/b2.json" '{"id": "b2", "template": "beat", "properties": {"structure": ""}}'
put "$p/entities/beat/b3.json" '{"id": "b3", "template": "beat", "properties": {"structure": 3}}'
put "$p/entities/x/broken.json" '{"id": "z", "template": "hero", "properties": {}'
put "$p/entities/x/notes.txt" '{"id": "z", "template": "hero", "properties": {}}'
put "$p/graphs/g1.graph.json" '{"nodes": [{"templates": [{"template": "hero"}, {"template": ""}, "villain", 7, {"id": "n1", "template": "sidekick", "properties": {}}]}], "templates": {"template": "villain"}}'
put "$p/graphs/sc/seq.json" '{"cards": [{"id": "x", "template": "scene", "properties": {"inner": {"id": "y", "template": "item", "properties": {"deeper": [{"id": "w", "template": "item", "properties": {}}]}}}}]}'
put "$p/scripts/s.script.json" '{"id": "s", "template": "ghost", "properties": {}, "templates": [{"template": "ghost"}]}'
put "$p/loc/fr/s.json" '{"id": "s", "template": "ghost", "properties": {}}'

harness_start "$work/templates.out"
n=1
for folder in "$a" "$e" "$b" "$v" "$p"; do
  ask $n "{\"id\": $n, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$folder\"}}"
  check "$folder opens" '"ok" in r'
  n=$((n + 1))
done

# 1. The listing: regular ".json" files of templates/ only, in name order, broken ones left out.
ask 10 '{"id": 10, "cmd": "storloom_templates_list", "args": {}}'
check "the open project's templates" \
  "r['ok'] == [{'id': 'a-b', 'name': 'Dash'}, {'id': 'hero', 'name': 'Hero'}, {'id': 'three-act'}]"

# 2. The use count.
ask 11 '{"id": 11, "cmd": "storloom_template_uses", "args": {}}'
check "the uses of every template" \
  "r['ok'] == {'beat': 3, 'hero': 2, 'item': 2, 'scene': 1, 'sidekick': 2, 'three-act': 1}"

# 3. Deletes: refused while used, with nothing removed; unused and missing ones answer null.
ask 12 '{"id": 12, "cmd": "storloom_template_delete", "args": {"id": "hero"}}'
check "a template used twice is kept" \
  "r['error'] == {'reason': 'invalid', 'message': 'Used 2 times in this project. Take it off everything that uses it first.', 'issues': ['the template is in use']}"
ask 13 '{"id": 13, "cmd": "storloom_template_delete", "args": {"id": "three-act"}}'
check "a template used once is kept" \
  "r['error'] == {'reason': 'invalid', 'message': 'Used once in this project. Take it off everything that uses it first.', 'issues': ['the template is in use']}"
[ -f "$p/templates/hero.json" ] && [ -f "$p/templates/three-act.json" ] || fail "a refused delete removed a template"
ask 14 '{"id": 14, "cmd": "storloom_template_delete", "args": {"id": "a-b"}}'
check "an unused template is deleted" "r == {'id': 14, 'ok': None}"
[ ! -e "$p/templates/a-b.json" ] || fail "the deleted template is still there"
ask 15 '{"id": 15, "cmd": "storloom_template_delete", "args": {"id": "never-was"}}'
check "a missing template deletes as null" "r == {'id': 15, 'ok': None}"
rm "$p/entities/beat/b1.json"
ask 16 '{"id": 16, "cmd": "storloom_template_delete", "args": {"id": "three-act"}}'
check "a template whose last use is gone is deleted" "r == {'id': 16, 'ok': None}"
[ ! -e "$p/templates/three-act.json" ] || fail "three-act is still there"

# 4. The id rule, for saves and deletes alike.
files_now() { (cd "$p" && find . -path ./.storloom -prune -o -print | sort); }
long64=$("$python" -c 'print("a" * 63 + "9")')
long65=$("$python" -c 'print("a" * 65)')
n=100
while IFS='|' read -r template good; do
  ask $n "{\"id\": $n, \"cmd\": \"storloom_template_save\", \"args\": {\"template\": $template}}"
  if [ "$good" = yes ]; then
    id=$(value 'r["ok"]["units"][0]["template"]')
    check "saved: $template" \
      "list(r['ok']) == ['revision', 'savedAt', 'units'] and r['ok']['units'] == [{'kind': 'template', 'template': '$id'}]"
    [ -f "$p/templates/$id.json" ] || fail "no file for $template"
  else
    files_now > "$work/files.before"
    check "refused: $template" \
      "r['error'] == {'reason': 'invalid', 'message': 'That template has no usable name.', 'issues': [\"a template's id is a lowercase slug\"]}"
  fi
  n=$((n + 1))
done <<CASES
{"id": "hero", "name": "Hero again"}|yes
{"id": "a-b"}|yes
{"id": "a--b"}|yes
{"id": "x9"}|yes
{"id": "$long64"}|yes
{"id": ""}|no
{"id": "Hero"}|no
{"id": "-a"}|no
{"id": "a-"}|no
{"id": "a_b"}|no
{"id": "caf\u00e9"}|no
{"id": "$long65"}|no
{"id": "../x"}|no
{"id": 7}|no
{"name": "no id"}|no
["hero"]|no
CASES
files_now | cmp -s - "$work/files.before" || fail "a refused template wrote: $(files_now | diff "$work/files.before" -)"
n=200
for id in "" Hero a- "a/b" "$long65"; do
  ask $n "{\"id\": $n, \"cmd\": \"storloom_template_delete\", \"args\": {\"id\": \"$id\"}}"
  check "delete refused: '$id'" "r['error']['message'] == 'That template has no usable name.'"
  n=$((n + 1))
done

# 5. Saves and revisions: none overwrites, one expected for a missing file writes it, a stale one
#    is a conflict and writes nothing.
ask 20 '{"id": 20, "cmd": "storloom_template_save", "args": {"template": {"id": "hero", "name": "Third"}}}'
hrev=$(value 'r["ok"]["revision"]')
ask 21 '{"id": 21, "cmd": "storloom_template_save", "args": {"template": {"id": "fresh"}, "expectedRevision": "12:34"}}'
check "a save expecting a revision writes a missing file" "r['ok']['units'] == [{'kind': 'template', 'template': 'fresh'}]"
ask 22 "{\"id\": 22, \"cmd\": \"storloom_template_save\", \"args\": {\"template\": {\"id\": \"hero\", \"name\": \"Fourth\"}, \"expectedRevision\": \"$hrev\"}}"
hrev2=$(value 'r["ok"]["revision"]')
cp "$p/templates/hero.json" "$work/hero.before"
ask 23 "{\"id\": 23, \"cmd\": \"storloom_template_save\", \"args\": {\"template\": {\"id\": \"hero\", \"name\": \"Lost\"}, \"expectedRevision\": \"$hrev\"}}"
check "a stale template save is a conflict" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$hrev' and r['error']['actual'] == '$hrev2'"
cmp -s "$p/templates/hero.json" "$work/hero.before" || fail "a refused template save changed the file"
[ "$(cat "$p/templates/hero.json")" = '{
  "id": "hero",
  "name": "Fourth"
}' ] || fail "the saved template on disk: $(cat "$p/templates/hero.json")"

# 6. Other projects' templates: the open one and one with only broken files left out, a vanished
#    one dropped, each project's templates unnamed first, then by the bytes of their names.
rm -rf "$v"
ask 30 '{"id": 30, "cmd": "storloom_template_sources", "args": {}}'
check "the templates of the other recent projects" \
  "[x['project'] for x in r['ok']] == ['Echo', 'Alpha'] and r['ok'][0]['templates'] == [{'id': 'one', 'name': 'One'}]"
# The two unnamed ones keep the order the folder gave them.
check "unnamed templates first, then by the bytes of their names" \
  "sorted(r['ok'][1]['templates'][:2], key=str) == [{'id': 'numbered', 'name': 7}, {'id': 'plain'}] and r['ok'][1]['templates'][2:] == [{'id': 'linked', 'name': 'Linked'}, {'id': 'zed', 'name': 'Zed'}, {'id': 'apple', 'name': 'apple'}]"
ask 31 '{"id": 31, "cmd": "storloom_recent_projects", "args": {}}'
check "the vanished project left the recent list" "all('vanishing' not in x['path'] for x in r['ok'])"

harness_stop
finish
