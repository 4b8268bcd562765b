#!/bin/sh
# The studio's files through storloom-harness on real folders: clone with scripted folder
# answers, studio.json byte for byte and its reader, one table of paths through every command,
# local changes, and the guarded apply with its agreement rules.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

# call ID CMD PYTHON: the arguments are a Python expression (environment in E, helpers below).
call() {
  args=$(ARGS_EXPR=$3 "$python" -c '
import json, os

print(json.dumps(eval(os.environ["ARGS_EXPR"])))')
  ask "$1" "{\"id\": $1, \"cmd\": \"$2\", \"args\": $args}"
}
oid() { "$python" -c 'import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest())' "$1"; }
text_oid() { printf '%s' "$1" | "$python" -c 'import hashlib, sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())'; }
# Every file and folder below a project (its index and caches aside), and the sentinel outside.
snap() {
  (cd "$1" && find . -path ./.storloom/cache -prune -o -type f -print | sort | xargs -d '\n' sha256sum
   find . -path ./.storloom -prune -o -print | sort)
  cat "$work/sentinel.json"
}
export work
printf 'sentinel' > "$work/sentinel.json"
mkdir -p "$work/outside"

# ---- 1. A project of this computer only: no record, changes null, reading still answers.
p="$work/plain"
mkdir -p "$p/scripts"
printf '{"name": "Plain"}' > "$p/project.storloom.json"
printf '{"a": 1}' > "$p/scripts/a.script.json"
# The dialogs' folder answers, in the order of the clones below.
dialogs="$work/dialogs.txt"
: > "$dialogs"
folder() { printf 'folder %s\n' "$1" >> "$dialogs"; }
folder ""
mkdir -p "$work/full" && touch "$work/full/notes.txt"; folder "$work/full"
mkdir -p "$work/c3/.hidden" && touch "$work/c3/.DS_Store"; ln -s c3 "$work/link3"; folder "$work/link3"
mkdir -p "$work/zero"; folder "$work/zero"
harness_start "$work/studio.out" STORLOOM_HARNESS_DIALOGS="$dialogs"

call 1 storloom_studio_read '{}'
check "no project open" "r['error']['reason'] == 'unavailable' and r['error']['subsystem'] == 'project'"
call 2 storloom_open_project "{'path': os.environ['work'] + '/plain'}"
check "the plain project opens" '"ok" in r'
call 3 storloom_studio_read '{}'
check "no record reads null" "r == {'id': 3, 'ok': None}"
call 4 storloom_studio_changes '{}'
check "no record: changes null" "r['ok'] is None"
call 5 storloom_studio_changes "{'paths': ['scripts/a.script.json']}"
check "no record: changes with paths null" "r['ok'] is None"
call 6 storloom_studio_read_files "{'paths': ['scripts/a.script.json', 'project.storloom.json']}"
check "read files without a record" "[f['text'] for f in r['ok']['files']] == ['{\"a\": 1}', '{\"name\": \"Plain\"}']"
before=$(snap "$p")
call 7 storloom_studio_apply '{}'
check "apply without studio.json" "r['error'] == {'reason': 'unsupported', 'message': 'This project is kept only on this computer, so there is nothing to bring in from a studio.', 'feature': 'studio'}"
[ "$(snap "$p")" = "$before" ] || fail "a refused apply changed the plain project"

# ---- 2. Clone: cancel, a folder in use, then the real one through a link, and zero files.
REV_ODD=$(printf 'r"1\\\\\t\001é') && export REV_ODD
MANIFEST='{"name": "Saga", "id": "0f8e6d4c-1111-4222-8333-944455556666"}' && export MANIFEST
incoming="[{'path': 'project.storloom.json', 'text': os.environ['MANIFEST']},
  {'path': 'scripts/a.script.json', 'text': '{\"lines\": []}'},
  {'path': 'entities/character/he/hero.json', 'text': '{\"id\": \"hero\"}'},
  {'path': 'naming.storloom.json', 'text': '[]'},
  {'path': 'loc/en/a.json', 'text': '{}'}]"
agree="[{'path': 'scripts/a.script.json', 'revision': os.environ['REV_ODD'], 'oid': 'f' * 64},
  {'path': 'entities/character/he/hero.json', 'revision': 'r2'},
  {'path': 'naming.storloom.json', 'revision': 'r3', 'oid': None},
  {'path': 'loc/en/gone.json', 'revision': 'r4'},
  {'path': 'project.storloom.json', 'revision': 'old'},
  {'path': 'project.storloom.json', 'revision': 'r5'}]"
clone_args="{'server': 'https://studio.example', 'projectId': 'p-1', 'files': $incoming, 'agree': $agree}"
call 10 storloom_studio_clone "$clone_args"
check "a cancelled dialog answers null" "r['ok'] is None"
call 11 storloom_studio_clone "$clone_args"
check "a folder with an entry is refused" "r['error'] == {'reason': 'invalid', 'message': 'Choose an empty folder. StorLoom brings a studio\\'s project into a folder of its own so that nothing already there is written over.', 'issues': []}"
[ "$(ls -A "$work/full")" = "notes.txt" ] || fail "the folder in use was written"
call 12 storloom_studio_clone "$clone_args"
check "the answer is the dialog's path as given" "r['ok'] == {'path': os.environ['work'] + '/link3'}"
c="$work/c3"
[ "$(cat "$c/scripts/a.script.json")" = '{"lines": []}' ] || fail "an incoming file is not its text"
[ "$(cat "$c/loc/en/a.json")" = '{}' ] || fail "a file without an agreement was not written"
EXPECTED_RECORD=$("$python" - "$c" <<'PY'
import hashlib, json, os, sys
def oid(t): return hashlib.sha256(t.encode()).hexdigest()
s = lambda t: json.dumps(t, ensure_ascii=False)
files = [("entities/character/he/hero.json", "r2", oid('{"id": "hero"}')),
         ("naming.storloom.json", "r3", oid("[]")),
         ("project.storloom.json", "r5", oid(os.environ["MANIFEST"])),
         ("scripts/a.script.json", os.environ["REV_ODD"], oid('{"lines": []}'))]
out = '{\n  "server": "https://studio.example",\n  "projectId": "p-1",\n  "files": {\n'
out += ",\n".join('    %s: {\n      "revision": %s,\n      "oid": %s\n    }' % (s(p), s(r), s(o)) for p, r, o in files)
out += "\n  }\n}\n"
sys.stdout.write(out)
PY
)
[ "$(cat "$c/.storloom/state/studio.json")" = "$EXPECTED_RECORD" ] || fail "studio.json after the clone: $(cat "$c/.storloom/state/studio.json")"
call 13 storloom_studio_clone "{'server': 's', 'projectId': 'z', 'files': [], 'agree': [{'path': 'scripts/a.script.json', 'revision': 'r'}]}"
check "zero files" "r['ok'] == {'path': os.environ['work'] + '/zero'}"
[ "$(cat "$work/zero/.storloom/state/studio.json")" = "$(printf '{\n  "server": "s",\n  "projectId": "z",\n  "files": {}\n}')" ] ||
  fail "zero files: $(cat "$work/zero/.storloom/state/studio.json")"
[ "$(cd "$work/zero" && find . -type f)" = "./.storloom/state/studio.json" ] || fail "zero files wrote more than the record"
harness_stop

# ---- 3. The cloned project: its record, a rewrite byte-identical, takes, the reader's table.
mkdir -p "$c/scripts" && ln -s "$work/sentinel.json" "$c/scripts/out.script.json"
harness_start "$work/apply.out"
call 20 storloom_open_project "{'path': os.environ['work'] + '/c3'}"
check "the clone opens" '"ok" in r'
call 21 storloom_studio_read '{}'
check "the record as read" "r['ok']['server'] == 'https://studio.example' and r['ok']['projectId'] == 'p-1' and 'takes' not in r['ok'] and r['ok']['files']['scripts/a.script.json']['revision'] == os.environ['REV_ODD'] and sorted(r['ok']['files']) == ['entities/character/he/hero.json', 'naming.storloom.json', 'project.storloom.json', 'scripts/a.script.json']"
call 22 storloom_studio_apply "{'write': [], 'remove': None, 'agree': [], 'forget': []}"
check "four empty lists" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': []}"
[ "$(cat "$c/.storloom/state/studio.json")" = "$EXPECTED_RECORD" ] || fail "an empty apply changed studio.json"
TAKE_OID=$(text_oid take) && export TAKE_OID
call 23 storloom_studio_apply "{'agree': [{'path': 'audio/b_en.wav', 'revision': '', 'oid': os.environ['TAKE_OID']}, {'path': 'audio/a_en.wav', 'revision': '', 'oid': 'a' * 64}]}"
check "take agreements" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': []}"
WITH_TAKES=$(printf '%s\n  "takes": {\n    "audio/a_en.wav": "%s",\n    "audio/b_en.wav": "%s"\n  }\n}' \
  "$(printf '%s' "$EXPECTED_RECORD" | sed '$d' | sed '$s/$/,/')" "$("$python" -c 'print("a" * 64)')" "$TAKE_OID")
[ "$(cat "$c/.storloom/state/studio.json")" = "$WITH_TAKES" ] || fail "studio.json with takes: $(cat "$c/.storloom/state/studio.json")"
call 24 storloom_studio_read '{}'
check "takes read back" "r['ok']['takes'] == {'audio/a_en.wav': 'a' * 64, 'audio/b_en.wav': os.environ['TAKE_OID']}"
cp "$c/.storloom/state/studio.json" "$work/record.json"
unreadable="r['error'] == {'reason': 'invalid', 'message': 'StorLoom could not read what this folder last agreed with your studio. Open the project again from the studio to bring it back in step.', 'issues': []}"
n=30
while IFS= read -r content; do
  n=$((n + 1))
  printf '%b' "$content" > "$c/.storloom/state/studio.json"
  call $n storloom_studio_read '{}'
  check "unreadable record: $content" "$unreadable"
done <<'ROWS'

{"projectId": "p"}
{"server": "s"}
{"server": "s", "server": "t", "projectId": "p"}
{"server": 1, "projectId": "p"}
{"server": "s", "projectId": "p", "files": {"a": {"revision": "r"}}}
{"server": "s", "projectId": "p", "takes": {"audio/a_en.wav": 1}}
{"server": "s", "projectId": "p", "files": null}
{"server": "s", "projectId": "p"} x
\xef\xbb\xbf{"server": "s", "projectId": "p"}
ROWS
printf '{"extra": [1], "projectId": "p", "server": "s"}' > "$c/.storloom/state/studio.json"
call 45 storloom_studio_read '{}'
check "other members and order" "r['ok'] == {'server': 's', 'projectId': 'p', 'files': {}}"
cp "$work/record.json" "$c/.storloom/state/studio.json"

# ---- 4. One table of paths through every command. Outside paths aim at the test's sentinel.
export OUT_ABS="$work/sentinel.json"
not_project() { printf '%s\n' "(lambda P: r['error'] == {'reason': 'invalid', 'message': 'StorLoom will not touch ' + P + ', because it is not part of a project. Nothing was changed.', 'issues': [{'message': 'not a file of a project', 'path': P}]})($1)"; }
outside="r['error']['reason'] == 'permission-denied' and r['error']['partition'] == 'project'"
n=100
while IFS='|' read -r path kind; do
  before=$(snap "$c")
  n=$((n + 1)); call $n storloom_studio_changes "{'paths': [$path]}"
  if [ "$kind" = link ]; then check "changes $path" "$outside"; else
    check "changes skips $path" "r['ok'] == {'changes': []}"; fi
  n=$((n + 1)); call $n storloom_studio_read_files "{'paths': ['scripts/a.script.json', $path]}"
  case $kind in link) check "read $path" "$outside" ;; *) check "read refuses $path" "$(not_project "$path")" ;; esac
  for list in write remove agree forget; do
    case $list in
      write) a="{'write': [{'path': 'scripts/a.script.json', 'text': '{}'}, {'path': $path, 'text': '{}'}]}" ;;
      remove) a="{'remove': [{'path': 'scripts/a.script.json'}, {'path': $path}]}" ;;
      agree) a="{'agree': [{'path': $path, 'revision': 'r', 'oid': 'b' * 64}]}" ;;
      forget) a="{'forget': ['scripts/a.script.json', $path]}" ;;
    esac
    n=$((n + 1)); call $n storloom_studio_apply "$a"
    if [ "$kind" = take ] && { [ $list = agree ] || [ $list = forget ]; }; then
      check "a take in $list is a take entry" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': []}"
      cp "$work/record.json" "$c/.storloom/state/studio.json"
      continue
    fi
    if [ "$kind" = link ] && { [ $list = agree ] || [ $list = forget ]; }; then
      cp "$work/record.json" "$c/.storloom/state/studio.json"
      continue
    fi
    if [ "$kind" = link ]; then check "apply $list $path" "$outside"; else
      check "apply $list refuses $path" "$(not_project "$path")"; fi
  done
  [ "$(snap "$c")" = "$before" ] || fail "a refusal for $path changed something"
done <<'ROWS'
''|rule
'../sentinel.json'|rule
os.environ['OUT_ABS']|rule
'scripts\\a.script.json'|rule
'scripts/a:b.script.json'|rule
'scripts/a\0.script.json'|rule
'scripts//a.script.json'|rule
'scripts/.a.script.json'|rule
'.storloom/state/studio.json'|rule
'versions/scripts/a.script.json'|rule
'audio/a_en.wav'|take
'notes/readme.json'|rule
'scripts/out.script.json'|link
ROWS
[ "$(cat "$work/sentinel.json")" = sentinel ] || fail "the sentinel outside changed"

# The manifest passes the rule: read, written and agreed; changes skips it.
call 200 storloom_studio_changes "{'paths': ['project.storloom.json']}"
check "changes skips the manifest" "r['ok'] == {'changes': []}"
call 201 storloom_studio_read_files "{'paths': ['project.storloom.json']}"
check "the manifest is read" "r['ok']['files'][0]['text'] == os.environ['MANIFEST']"
call 202 storloom_studio_apply "{'write': [{'path': 'project.storloom.json', 'text': '{\"name\": \"Saga 2\"}'}], 'agree': [{'path': 'project.storloom.json', 'revision': 'r6'}]}"
check "the manifest is written" "r['ok'] == {'written': 1, 'removed': 0, 'skipped': []}"
call 203 storloom_studio_read '{}'
check "the manifest is agreed at the text written" "r['ok']['files']['project.storloom.json'] == {'revision': 'r6', 'oid': '$(text_oid '{"name": "Saga 2"}')'}"

# ---- 5. Local changes, with and without paths.
printf '{"lines": [1]}' > "$c/scripts/a.script.json"                      # changed
printf '{"lines": []}' > "$c/scripts/b.script.json"                       # added
rm "$c/naming.storloom.json"                                              # removed
printf '{"id": "hero"}' > "$c/entities/character/he/hero.json"            # same bytes again
printf '{}' > "$c/loc/en/new.json" && rm "$c/loc/en/new.json"             # never agreed, gone
rm "$c/scripts/out.script.json"
printf '{"lines' > "$c/scripts/.b.script.json.4194305-2f1c8a30.storloom-tmp"  # a write under way
full="r['ok'] == {'changes': [{'path': 'loc/en/a.json', 'change': 'added'}, {'path': 'naming.storloom.json', 'change': 'removed'}, {'path': 'scripts/a.script.json', 'change': 'changed'}, {'path': 'scripts/b.script.json', 'change': 'added'}]}"
call 210 storloom_studio_changes '{}'
check "the whole project" "$full"
call 211 storloom_studio_changes '{}'
check "the whole project again (the scan cache)" "$full"
call 212 storloom_studio_changes "{'paths': ['scripts/b.script.json', 'naming.storloom.json', 'entities/character/he/hero.json', 'loc/en/new.json', 'scripts/a.script.json', 'naming.storloom.json', 'scripts/.b.script.json.4194305-2f1c8a30.storloom-tmp']}"
check "named paths, sorted, once" "r['ok'] == {'changes': [{'path': 'naming.storloom.json', 'change': 'removed'}, {'path': 'scripts/a.script.json', 'change': 'changed'}, {'path': 'scripts/b.script.json', 'change': 'added'}]}"
call 213 storloom_studio_changes "{'paths': []}"
check "an empty list" "r['ok'] == {'changes': []}"
# A planted cache oid for an unchanged file shows through: no content is read.
"$python" - "$c/.storloom/cache/versions-scan.json" <<'PY'
import json, sys
cache = json.load(open(sys.argv[1]))
entries = cache.get("files", cache)
entries["loc/en/a.json"]["oid"] = "c" * 64
json.dump(cache, open(sys.argv[1], "w"))
PY
call 214 storloom_studio_apply "{'agree': [{'path': 'loc/en/a.json', 'revision': 'r', 'oid': 'c' * 64}]}"
call 215 storloom_studio_changes '{}'
check "the planted oid" "{'path': 'loc/en/a.json', 'change': 'added'} not in r['ok']['changes'] and len(r['ok']['changes']) == 3"
call 216 storloom_studio_changes "{'paths': ['loc/en/a.json']}"
check "named paths are always read" "r['ok'] == {'changes': [{'path': 'loc/en/a.json', 'change': 'changed'}]}"

# Read files: nulls for a missing file, repeats twice, one file that is not UTF-8 fails all.
call 220 storloom_studio_read_files "{'paths': ['scripts/b.script.json', 'loc/en/none.json', 'scripts/b.script.json']}"
check "read files" "r['ok'] == {'files': [{'path': 'scripts/b.script.json', 'text': '{\"lines\": []}', 'oid': '$(oid "$c/scripts/b.script.json")'}, {'path': 'loc/en/none.json', 'text': None, 'oid': None}, {'path': 'scripts/b.script.json', 'text': '{\"lines\": []}', 'oid': '$(oid "$c/scripts/b.script.json")'}]}"
printf '"\377"' > "$c/loc/en/bad.json"
call 221 storloom_studio_read_files "{'paths': ['scripts/b.script.json', 'loc/en/bad.json']}"
check "not UTF-8" "r['error'] == {'reason': 'invalid', 'message': 'StorLoom could not read loc/en/bad.json as text. It may have been changed outside StorLoom.', 'issues': [{'message': 'not UTF-8', 'path': 'loc/en/bad.json'}]}"
rm "$c/loc/en/bad.json"

# ---- 6. Apply: the guard table (write and remove x guard left out, null, oid x file present,
# absent, changed).
g="$c/scripts/g.script.json"
OLD_OID=$(text_oid '{"v": "old"}') && export OLD_OID
n=300
while IFS='|' read -r op guard state expected content; do
  n=$((n + 1))
  case $state in
    present) printf '{"v": "old"}' > "$g" ;;
    absent) rm -f "$g" ;;
    changed) printf '{"v": "changed here"}' > "$g" ;;
  esac
  case $guard in none) gm="" ;; null) gm=", 'ifOid': None" ;; oid) gm=", 'ifOid': os.environ['OLD_OID']" ;; esac
  if [ "$op" = write ]; then a="{'write': [{'path': 'scripts/g.script.json', 'text': '{\"v\": \"new\"}'$gm}]}"
  else a="{'remove': [{'path': 'scripts/g.script.json'$gm}]}"; fi
  call $n storloom_studio_apply "$a"
  case $expected in
    written) check "$op $guard $state" "r['ok'] == {'written': 1, 'removed': 0, 'skipped': []}" ;;
    removed1) check "$op $guard $state" "r['ok'] == {'written': 0, 'removed': 1, 'skipped': []}" ;;
    removed0) check "$op $guard $state" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': []}" ;;
    skipped) check "$op $guard $state" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': ['scripts/g.script.json']}" ;;
  esac
  got=$(cat "$g" 2>/dev/null || echo gone)
  [ "$got" = "$content" ] || fail "$op $guard $state left $got"
done <<'ROWS'
write|none|present|written|{"v": "new"}
write|none|absent|written|{"v": "new"}
write|none|changed|written|{"v": "new"}
write|null|present|skipped|{"v": "old"}
write|null|absent|written|{"v": "new"}
write|null|changed|skipped|{"v": "changed here"}
write|oid|present|written|{"v": "new"}
write|oid|absent|skipped|gone
write|oid|changed|skipped|{"v": "changed here"}
remove|none|present|removed1|gone
remove|none|absent|removed0|gone
remove|none|changed|removed1|gone
remove|null|present|skipped|{"v": "old"}
remove|null|absent|removed0|gone
remove|null|changed|skipped|{"v": "changed here"}
remove|oid|present|removed1|gone
remove|oid|absent|skipped|gone
remove|oid|changed|skipped|{"v": "changed here"}
ROWS

# Counts, the order of `skipped`, the agreement's rules, empty parents and the index rows.
mkdir -p "$c/entities/villain/ab" "$c/scripts"
printf '{"id": "x"}' > "$c/entities/villain/ab/x.json"
printf '{}' > "$c/scripts/w2.script.json"
printf '{}' > "$c/scripts/w3.script.json"
printf '{}' > "$c/scripts/r1.script.json"
printf '{}' > "$c/scripts/both.script.json"
call 400 storloom_studio_apply "{'agree': [{'path': p, 'revision': 'before', 'oid': 'd' * 64} for p in ['scripts/w2.script.json', 'scripts/w3.script.json', 'scripts/r1.script.json', 'entities/villain/ab/x.json', 'scripts/both.script.json']]}"
check "agreed before" "r['ok'] == {'written': 0, 'removed': 0, 'skipped': []}"
call 401 storloom_studio_apply "{'write': [{'path': 'scripts/w1.script.json', 'text': '{\"w\": 1}'}, {'path': 'scripts/w2.script.json', 'text': '{}', 'ifOid': None}, {'path': 'scripts/w3.script.json', 'text': '{}', 'ifOid': 'e' * 64}],
  'remove': [{'path': 'scripts/r1.script.json', 'ifOid': None}, {'path': 'entities/villain/ab/x.json'}, {'path': 'scripts/none.script.json'}],
  'agree': [{'path': 'scripts/w1.script.json', 'revision': 'first'}, {'path': 'scripts/w1.script.json', 'revision': 'later'}, {'path': 'scripts/w2.script.json', 'revision': 'w2'}, {'path': 'entities/villain/ab/x.json', 'revision': 'x'}, {'path': 'scripts/both.script.json', 'revision': 'b', 'oid': 'a' * 64}, {'path': 'scripts/given.script.json', 'revision': 'g', 'oid': '0' * 64}],
  'forget': ['scripts/w3.script.json', 'scripts/both.script.json', 'audio/a_en.wav']}"
check "counts and skipped order" "r['ok'] == {'written': 1, 'removed': 1, 'skipped': ['scripts/w2.script.json', 'scripts/w3.script.json', 'scripts/r1.script.json']}"
[ ! -e "$c/entities/villain" ] || fail "the empty parents of a removed file stay"
[ -d "$c/entities" ] || fail "the top folder was removed"
[ "$(sql "$c/.storloom/cache/index.db" "SELECT count(*) FROM files WHERE path = 'scripts/w1.script.json'")" = 1 ] || fail "the written file has no index row"
[ "$(sql "$c/.storloom/cache/index.db" "SELECT count(*) FROM files WHERE path = 'entities/villain/ab/x.json'")" = 0 ] || fail "the removed file keeps its index row"
call 402 storloom_studio_read '{}'
check "the later agreement wins, at the oid written" "r['ok']['files']['scripts/w1.script.json'] == {'revision': 'later', 'oid': '$(text_oid '{"w": 1}')'}"
check "a skipped path keeps its agreement" "r['ok']['files']['scripts/w2.script.json']['revision'] == 'before' and r['ok']['files']['scripts/w3.script.json']['revision'] == 'before' and r['ok']['files']['scripts/r1.script.json']['revision'] == 'before'"
check "no file: no agreement" "'entities/villain/ab/x.json' not in r['ok']['files']"
check "agreed and forgotten: forgotten" "'scripts/both.script.json' not in r['ok']['files']"
check "a given oid is kept without a file" "r['ok']['files']['scripts/given.script.json'] == {'revision': 'g', 'oid': '0' * 64}"
check "a take forgotten" "r['ok']['takes'] == {'audio/b_en.wav': os.environ['TAKE_OID']}"

# Refusals: nothing changes, files and studio.json byte-identical.
UPPER=$(printf '%s' "$OLD_OID" | tr 'a-f' 'A-F') && export UPPER
untracked="StorLoom could not keep track of one of those files, so nothing was changed."
before=$(snap "$c")
n=420
while IFS='|' read -r a expected; do
  n=$((n + 1))
  call $n storloom_studio_apply "$a"
  check "refused: $a" "$expected"
done <<ROWS
{'write': [{'path': 'scripts/w1.script.json', 'text': '{}'}], 'agree': [{'path': 'audio/c_en.wav', 'revision': ''}]}|r['error'] == {'reason': 'invalid', 'message': 'StorLoom could not keep track of one of those takes, so nothing was changed.', 'issues': [{'message': 'a take is agreed by its hash', 'path': 'audio/c_en.wav'}]}
{'write': [{'path': 'scripts/w1.script.json', 'text': '{}', 'ifOid': os.environ['UPPER']}]}|r['error'] == {'reason': 'invalid', 'message': '$untracked', 'issues': [{'message': 'not a SHA-256 in lowercase hex', 'path': 'scripts/w1.script.json'}]}
{'agree': [{'path': 'scripts/w1.script.json', 'revision': 'r', 'oid': ''}]}|r['error']['issues'] == [{'message': 'not a SHA-256 in lowercase hex', 'path': 'scripts/w1.script.json'}]
{'write': [{'path': 'scripts/w1.script.json', 'text': '{}'}], 'remove': [{'path': 'scripts/w1.script.json'}]}|r['error'] == {'reason': 'invalid', 'message': 'StorLoom was asked to change scripts/w1.script.json twice at once, so nothing was changed.', 'issues': [{'message': 'named twice', 'path': 'scripts/w1.script.json'}]}
{'write': [{'path': 'scripts/w1.script.json', 'text': '{}'}, {'path': 'scripts/w2.script.json', 'text': '{\"a\": 1} x'}]}|r['error'] == {'reason': 'invalid', 'message': 'StorLoom cannot write scripts/w2.script.json, because what came from your studio is not a project file it can read. Nothing was changed.', 'issues': [{'message': 'not JSON', 'path': 'scripts/w2.script.json'}]}
{'write': [{'path': 'scripts/w1.script.json', 'text': '{\"a\": 1, \"a\": 2}'}]}|r['error']['issues'] == [{'message': 'not JSON', 'path': 'scripts/w1.script.json'}]
ROWS
[ "$(snap "$c")" = "$before" ] || fail "a refused apply changed something"
call 430 storloom_studio_apply "{'write': [{'path': 'loc/en/n.json', 'text': 'null'}, {'path': 'loc/en/e.json', 'text': '[]'}, {'path': 'loc/en/x.json', 'text': ' 12 '}]}"
check "bare values are JSON" "r['ok'] == {'written': 3, 'removed': 0, 'skipped': []}"
harness_stop

# ---- 7. Clone refuses every path of the table after the dialog, writing nothing.
: > "$dialogs"
rows="'' '../sentinel.json' os.environ['OUT_ABS'] 'scripts\\\\a.script.json' 'scripts/a:b.script.json' 'scripts/a\\0.script.json' 'scripts//a.script.json' 'scripts/.a.script.json' '.storloom/state/studio.json' 'versions/x.json' 'audio/a_en.wav' 'notes/readme.json'"
i=0
for path in $rows; do i=$((i + 1)); mkdir -p "$work/k$i"; folder "$work/k$i"; folder "$work/k$i"; folder "$work/k$i"; done
i=$((i + 1)); mkdir -p "$work/k$i"; folder "$work/k$i"
harness_start "$work/clone.out" STORLOOM_HARNESS_DIALOGS="$dialogs"
i=0
n=500
for path in $rows; do
  i=$((i + 1))
  n=$((n + 1)); call $n storloom_studio_clone "{'server': 's', 'projectId': 'p', 'files': [{'path': 'scripts/a.script.json', 'text': '{}'}, {'path': $path, 'text': '{}'}], 'agree': []}"
  check "clone refuses $path" "$(not_project "$path")"
  n=$((n + 1)); call $n storloom_studio_clone "{'server': 's', 'projectId': 'p', 'files': [{'path': 'scripts/a.script.json', 'text': '{}'}], 'agree': [{'path': $path, 'revision': 'r'}]}"
  check "clone refuses the agreement $path" "$(not_project "$path")"
  n=$((n + 1)); call $n storloom_studio_clone "{'server': 's', 'projectId': 'p', 'files': [{'path': 'project.storloom.json', 'text': '{\"name\": 1'}, {'path': 'scripts/a.script.json', 'text': '{}'}, {'path': 'scripts/a.script.json', 'text': '{}'}], 'agree': []}"
  check "clone refuses a path twice" "r['error']['issues'] == [{'message': 'named twice', 'path': 'scripts/a.script.json'}]"
  [ -z "$(ls -A "$work/k$i")" ] || fail "a refused clone wrote into k$i"
done
i=$((i + 1))
n=$((n + 1)); call $n storloom_studio_clone "{'server': 's', 'projectId': 'p', 'files': [{'path': 'scripts/a.script.json', 'text': '{}'}, {'path': 'project.storloom.json', 'text': '{\"name\": 1'}], 'agree': []}"
check "a manifest that is not JSON is refused after the dialog" "r['error']['issues'] == [{'message': 'not JSON', 'path': 'project.storloom.json'}]"
[ -z "$(ls -A "$work/k$i")" ] || fail "a refused clone wrote into k$i"
harness_stop
[ "$(cat "$work/sentinel.json")" = sentinel ] || fail "the sentinel outside changed"

# ---- 8. Links in a chosen folder are never written through. Its only entry, a link named
# .storloom, counts as hidden, so the folder is empty; the clone then fails at the agreement with
# the writer's input/output failure and nothing appears where the link points. A link at
# .storloom/state fails the same way; a link at studio.json itself is replaced, not followed.
: > "$dialogs"
mkdir -p "$work/chosen1" "$work/out1" "$work/chosen2/.storloom" "$work/out2" "$work/chosen3/.storloom/state"
ln -s "$work/out1" "$work/chosen1/.storloom"; folder "$work/chosen1"
ln -s "$work/out2" "$work/chosen2/.storloom/state"; folder "$work/chosen2"
printf 'theirs' > "$work/out3.json"
ln -s "$work/out3.json" "$work/chosen3/.storloom/state/studio.json"; folder "$work/chosen3"
harness_start "$work/links.out" STORLOOM_HARNESS_DIALOGS="$dialogs"
one_file="{'server': 's', 'projectId': 'p', 'files': [{'path': 'scripts/a.script.json', 'text': '{}'}], 'agree': [{'path': 'scripts/a.script.json', 'revision': 'r'}]}"
write_failure="r['error']['reason'] == 'internal' and r['error']['message'] == 'StorLoom could not read that file.' and r['error']['cause'] != ''"
call 601 storloom_studio_clone "$one_file"
check "a clone through a .storloom link fails" "$write_failure"
[ -z "$(ls -A "$work/out1")" ] || fail "the clone wrote through the .storloom link: $(cd "$work/out1" && find .)"
[ "$(cat "$work/chosen1/scripts/a.script.json")" = '{}' ] || fail "the file written before the agreement"
call 602 storloom_studio_clone "$one_file"
check "a clone through a .storloom/state link fails" "$write_failure"
[ -z "$(ls -A "$work/out2")" ] || fail "the clone wrote through the state link: $(cd "$work/out2" && find .)"
call 603 storloom_studio_clone "$one_file"
check "a link at studio.json is replaced" "r['ok'] == {'path': os.environ['work'] + '/chosen3'}"
[ "$(cat "$work/out3.json")" = theirs ] || fail "the clone wrote through the studio.json link"
[ -f "$work/chosen3/.storloom/state/studio.json" ] && [ ! -L "$work/chosen3/.storloom/state/studio.json" ] ||
  fail "studio.json is not a file of its own"
harness_stop
finish
