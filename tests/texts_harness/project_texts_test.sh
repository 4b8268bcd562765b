#!/bin/sh
# The manifest, the naming rules, the project's languages and the translation files, read and
# written through storloom-harness on a project folder in a temporary directory.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
mkdir -p "$p/scripts" "$p/graphs/sc1" "$p/entities/character/c1"
printf '{"name": "Texts", "locales": ["en", "fr"]}' > "$p/project.storloom.json"
printf '{"id": "s1", "kind": "script", "title": "One"}' > "$p/scripts/s1.script.json"
printf '{"id": "f1", "kind": "graph", "title": "Flow"}' > "$p/graphs/f1.graph.json"
printf '{"nodes": []}' > "$p/graphs/sc1/seq-a.json"
printf '{"id": "c1", "template": "character", "properties": {"name": "Cora"}}' \
  > "$p/entities/character/c1/c1.json"

# The file is exactly the canonical text of what it holds: two-space indent, keys in order,
# one final line feed.
canonical() {  # canonical FILE
  "$python" -c '
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
sys.exit(text != json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False) + "\n")' "$1"
}
same_json() {  # same_json FILE JSON
  "$python" -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])) != json.loads(sys.argv[2]))' "$1" "$2"
}

harness_start "$work/texts.out"
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'

# 1. The languages: one manifest per row ("-" for none) and the whole answer.
n=100
while IFS='|' read -r manifest want; do
  if [ "$manifest" = "-" ]; then rm -f "$p/project.storloom.json"
  else printf '%s' "$manifest" > "$p/project.storloom.json"; fi
  ask $n "{\"id\": $n, \"cmd\": \"storloom_project_locales\", \"args\": {}}"
  check "languages of $manifest" "r.get('ok') == $want"
  n=$((n + 1))
done <<'CASES'
-|{'source': 'en', 'targets': []}
{"locales": ["en", "fr"|{'source': 'en', 'targets': []}
["en", "fr"]|{'source': 'en', 'targets': []}
{"locales": ["en", "fr", "de"]}|{'source': 'en', 'targets': ['fr', 'de']}
{"sourceLocale": "fr", "locales": ["en", "fr", "fr"]}|{'source': 'fr', 'targets': ['en']}
{"locales": ["en", "fr", "de", "fr"]}|{'source': 'en', 'targets': ['fr', 'de', 'fr']}
{"locales": ["en", "fr", "de"], "unvoicedLocales": ["de", "xx", "de", "fr"]}|{'source': 'en', 'targets': ['fr', 'de'], 'unvoiced': ['de', 'fr']}
{"sourceLocale": "ja", "locales": ["fr", "en"], "unvoicedLocales": ["ja", "en", "ko"]}|{'source': 'ja', 'targets': ['fr', 'en'], 'unvoiced': ['en', 'ja']}
{"sourceLocale": 5, "locales": [3, "de", null, "en"]}|{'source': 'de', 'targets': ['en']}
{"sourceLocale": "", "locales": ["en"]}|{'source': '', 'targets': ['en']}
{"locales": "en", "unvoicedLocales": ["en", "fr"]}|{'source': 'en', 'targets': [], 'unvoiced': ['en']}
{"locales": ["en", "fr"], "unvoicedLocales": ["xx"]}|{'source': 'en', 'targets': ['fr']}
{"locales": ["en", "fr"], "unvoicedLocales": "fr"}|{'source': 'en', 'targets': ['fr']}
CASES

# 2. The manifest: read, written over its revision, refused over the same (now stale) one.
printf '{"name": "Texts", "locales": ["en", "fr"]}' > "$p/project.storloom.json"
ask 2 '{"id": 2, "cmd": "storloom_manifest_read", "args": {}}'
check "the manifest reads with its revision" \
  "sorted(r['ok']) == ['revision', 'value'] and r['ok']['value'] == {'name': 'Texts', 'locales': ['en', 'fr']}"
rev0=$(value 'r["ok"]["revision"]')
before=$(date +%s%3N)
ask 3 "{\"id\": 3, \"cmd\": \"storloom_manifest_write\", \"args\": {\"manifest\": {\"name\": \"Renamed\", \"zeta\": 1, \"alpha\": [true, null]}, \"expectedRevision\": \"$rev0\"}}"
check "a manifest write answers exactly its revision and time" \
  "list(r['ok']) == ['revision', 'savedAt'] and r['ok']['savedAt'] >= $before and r['ok']['revision'] != '$rev0'"
rev1=$(value 'r["ok"]["revision"]')
canonical "$p/project.storloom.json" || fail "the written manifest is not canonical JSON"
same_json "$p/project.storloom.json" '{"name": "Renamed", "zeta": 1, "alpha": [true, null]}' \
  || fail "the written manifest is not the value sent"
cp "$p/project.storloom.json" "$work/manifest.before"
ask 4 "{\"id\": 4, \"cmd\": \"storloom_manifest_write\", \"args\": {\"manifest\": {\"name\": \"Lost\"}, \"expectedRevision\": \"$rev0\"}}"
check "a stale manifest write is a conflict naming both revisions" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$rev0' and r['error']['actual'] == '$rev1'"
cmp -s "$p/project.storloom.json" "$work/manifest.before" || fail "a refused manifest write changed the file"
ask 5 '{"id": 5, "cmd": "storloom_manifest_read", "args": {}}'
check "the manifest reads as last written" "r['ok'] == {'revision': '$rev1', 'value': {'alpha': [True, None], 'name': 'Renamed', 'zeta': 1}}"

# A value that is no object is written as it is.
ask 6 "{\"id\": 6, \"cmd\": \"storloom_manifest_write\", \"args\": {\"manifest\": [\"x\", 1, {}], \"expectedRevision\": null}}"
check "a manifest that is no object is written" "list(r['ok']) == ['revision', 'savedAt']"
[ "$(cat "$p/project.storloom.json")" = '[
  "x",
  1,
  {}
]' ] || fail "the list manifest on disk: $(cat "$p/project.storloom.json")"

# Two writes over the same revision at once: one wins, the other meets the winner's revision.
ask 7 '{"id": 7, "cmd": "storloom_manifest_read", "args": {}}'
rev2=$(value 'r["ok"]["revision"]')
send "{\"id\": 8, \"cmd\": \"storloom_manifest_write\", \"args\": {\"manifest\": {\"name\": \"Eight\"}, \"expectedRevision\": \"$rev2\"}}"
send "{\"id\": 9, \"cmd\": \"storloom_manifest_write\", \"args\": {\"manifest\": {\"name\": \"Nine\"}, \"expectedRevision\": \"$rev2\"}}"
await_answer 8; first=$reply
await_answer 9; second=$reply
REPLIES="[$first, $second]" "$python" -c '
import json, os, sys
a, b = json.loads(os.environ["REPLIES"])
won = [x for x in (a, b) if "ok" in x]
lost = [x for x in (a, b) if "error" in x]
sys.exit(not (len(won) == 1 and len(lost) == 1 and lost[0]["error"]["reason"] == "conflict"
              and lost[0]["error"]["actual"] == won[0]["ok"]["revision"]))' \
  || fail "two racing manifest writes: $first / $second"

# No manifest at all.
rm "$p/project.storloom.json"
ask 10 '{"id": 10, "cmd": "storloom_manifest_read", "args": {}}'
check "a folder without a manifest" \
  "r['error'] == {'reason': 'not-found', 'message': 'That is not in this project any more.', 'subject': {'kind': 'other', 'description': 'project.storloom.json'}}"

# 3. The naming rules: none reads as null; the first write creates the file, with or without an
#    expected revision; a broken file is "invalid", not null.
ask 20 '{"id": 20, "cmd": "storloom_naming_read", "args": {}}'
check "no naming rules read as null" "r == {'id': 20, 'ok': None}"
ask 21 '{"id": 21, "cmd": "storloom_naming_write", "args": {"rules": {"case": "snake", "prefix": {"character": "ch"}}}}'
check "the first naming write answers its revision" "list(r['ok']) == ['revision', 'savedAt']"
nrev1=$(value 'r["ok"]["revision"]')
canonical "$p/naming.storloom.json" || fail "the naming rules file is not canonical JSON"
ask 22 '{"id": 22, "cmd": "storloom_naming_read", "args": {}}'
check "the naming rules read back" "r['ok'] == {'revision': '$nrev1', 'value': {'case': 'snake', 'prefix': {'character': 'ch'}}}"
ask 23 "{\"id\": 23, \"cmd\": \"storloom_naming_write\", \"args\": {\"rules\": {\"case\": \"kebab\"}, \"expectedRevision\": \"$nrev1\"}}"
nrev2=$(value 'r["ok"]["revision"]')
cp "$p/naming.storloom.json" "$work/naming.before"
ask 24 "{\"id\": 24, \"cmd\": \"storloom_naming_write\", \"args\": {\"rules\": {\"case\": \"lost\"}, \"expectedRevision\": \"$nrev1\"}}"
check "a stale naming write is a conflict" \
  "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$nrev1' and r['error']['actual'] == '$nrev2'"
cmp -s "$p/naming.storloom.json" "$work/naming.before" || fail "a refused naming write changed the file"
rm "$p/naming.storloom.json"
ask 25 "{\"id\": 25, \"cmd\": \"storloom_naming_write\", \"args\": {\"rules\": {\"case\": \"camel\"}, \"expectedRevision\": \"$nrev2\"}}"
check "a naming write expecting a revision creates a missing file" "list(r['ok']) == ['revision', 'savedAt']"
same_json "$p/naming.storloom.json" '{"case": "camel"}' || fail "the naming file made over an expected revision"
printf '{"case": ' > "$p/naming.storloom.json"
ask 26 '{"id": 26, "cmd": "storloom_naming_read", "args": {}}'
check "broken naming rules are invalid" "r['error']['reason'] == 'invalid'"

# 4. Translation files: none yet for a script, a one-file flow, a scene folder and an entity.
for doc in s1 f1 sc1 c1; do
  n=$((n + 1))
  ask $n "{\"id\": $n, \"cmd\": \"storloom_locale_file\", \"args\": {\"locale\": \"fr\", \"document\": \"$doc\"}}"
  check "no translation of $doc yet" "r == {'id': $n, 'ok': None}"
done
ask 30 '{"id": 30, "cmd": "storloom_locale_file", "args": {"locale": "fr", "document": "nowhere"}}'
check "an unknown document" \
  "r['error'] == {'reason': 'not-found', 'message': 'That document is not in this project any more.', 'subject': {'kind': 'document', 'id': 'nowhere'}}"

# The name rule, for reads and saves alike; nothing is written.
files_now() { (cd "$p" && find . -path ./.storloom -prune -o -print | sort); }
files_now > "$work/files.before"
while IFS='|' read -r cmd locale doc field; do
  n=$((n + 1))
  extra=
  [ "$cmd" = storloom_save_locale_file ] && extra=', "file": {"lines": {}}'
  ask $n "{\"id\": $n, \"cmd\": \"$cmd\", \"args\": {\"locale\": \"$locale\", \"document\": \"$doc\"$extra}}"
  check "$cmd refuses $locale/$doc" \
    "r['error']['reason'] == 'invalid' and r['error']['message'] == 'That name has characters StorLoom cannot use in a file name.' and [i['path'] for i in r['error']['issues']] == [['$field']]"
done <<'CASES'
storloom_locale_file|a/b|s1|locale
storloom_locale_file|fr|../s1|document
storloom_locale_file|..|nowhere|locale
storloom_save_locale_file|.hidden|s1|locale
storloom_save_locale_file|fr|x/../s1|document
storloom_save_locale_file|fr|a b|document
CASES
files_now | cmp -s - "$work/files.before" || fail "a refused name wrote: $(files_now | diff "$work/files.before" -)"

# A save with a language and region, read back with its revision.
before=$(date +%s%3N)
ask 31 '{"id": 31, "cmd": "storloom_save_locale_file", "args": {"locale": "pt-BR", "document": "s1", "file": {"lines": {"l1": "Olá"}}}}'
check "a translation save answers its unit" \
  "r['ok']['units'] == [{'kind': 'locale-file', 'locale': 'pt-BR', 'document': 's1'}] and list(r['ok']) == ['revision', 'savedAt', 'units'] and r['ok']['savedAt'] >= $before"
lrev=$(value 'r["ok"]["revision"]')
canonical "$p/loc/pt-BR/s1.json" || fail "the translation file is not canonical JSON"
ask 32 '{"id": 32, "cmd": "storloom_locale_file", "args": {"locale": "pt-BR", "document": "s1"}}'
check "the translation reads back" "r['ok'] == {'revision': '$lrev', 'value': {'lines': {'l1': 'Olá'}}}"
ask 33 "{\"id\": 33, \"cmd\": \"storloom_save_locale_file\", \"args\": {\"locale\": \"pt-BR\", \"document\": \"s1\", \"file\": {\"lines\": {}}, \"expectedRevision\": \"$lrev\"}}"
check "a translation saved over its revision" "r['ok']['revision'] != '$lrev'"
ask 34 "{\"id\": 34, \"cmd\": \"storloom_save_locale_file\", \"args\": {\"locale\": \"pt-BR\", \"document\": \"s1\", \"file\": {\"lines\": {\"x\": 1}}, \"expectedRevision\": \"$lrev\"}}"
check "a stale translation save is a conflict" "r['error']['reason'] == 'conflict' and r['error']['expected'] == '$lrev'"

# A broken translation reads as none, and the fresh one built for it (expecting no file) does not
# replace it.
mkdir -p "$p/loc/de"
printf '{"lines": {"l1": "Hal' > "$p/loc/de/c1.json"
cp "$p/loc/de/c1.json" "$work/broken.before"
ask 35 '{"id": 35, "cmd": "storloom_locale_file", "args": {"locale": "de", "document": "c1"}}'
check "a broken translation of a known document reads as none" "r == {'id': 35, 'ok': None}"
ask 36 '{"id": 36, "cmd": "storloom_save_locale_file", "args": {"locale": "de", "document": "c1", "file": {"lines": {}}, "expectedRevision": ""}}'
check "a save expecting no file meets the broken one" "r['error']['reason'] == 'conflict' and r['error']['expected'] == ''"
cmp -s "$p/loc/de/c1.json" "$work/broken.before" || fail "the broken translation was overwritten"
ask 37 '{"id": 37, "cmd": "storloom_save_locale_file", "args": {"locale": "de", "document": "f1", "file": {"lines": {}}, "expectedRevision": ""}}'
check "a save expecting no file writes a new one" "r['ok']['units'] == [{'kind': 'locale-file', 'locale': 'de', 'document': 'f1'}]"

# 5. A project without a templates folder lists none; its only use is the entity's.
ask 40 '{"id": 40, "cmd": "storloom_templates_list", "args": {}}'
check "no templates folder lists none" "r == {'id': 40, 'ok': []}"
ask 41 '{"id": 41, "cmd": "storloom_template_uses", "args": {}}'
check "the entity's template is used once" "r['ok'] == {'character': 1}"

harness_stop
finish
