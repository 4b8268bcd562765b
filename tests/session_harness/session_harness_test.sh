#!/bin/sh
# Opens, closes, creates and chooses projects through storloom-harness and checks its answers
# and the files it leaves, on folders in a temporary directory.
set -eu
harness=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_STATE_HOME="$work/state"
unset STORLOOM_PROJECT STORLOOM_HARNESS_DIALOGS || true
mkdir -p "$HOME"
data="$work/data/org.storloom.app"
failures=0

fail() { echo "$1" >&2; failures=$((failures + 1)); }
expect_line() {  # expect_line FILE LINE
  grep -qxF -- "$2" "$1" || fail "missing line in $1: $2"
}
# Runs the harness over the lines of IN, sending each line only once the answers to all lines
# before it are out, so the order of the answers is the order of the requests.
converse() {  # converse IN OUT [NAME=VALUE...]
  in=$1; out=$2; shift 2
  fifo="$work/requests"; rm -f "$fifo"; mkfifo "$fifo"
  env "$@" "$harness" < "$fifo" > "$out" &
  pid=$!
  exec 3> "$fifo"
  sent=0
  while IFS= read -r request; do
    printf '%s\n' "$request" >&3
    sent=$((sent + 1))
    while [ "$(grep -c '^{"id":' "$out")" -lt "$sent" ]; do sleep 0.05; done
  done < "$in"
  exec 3>&-
  wait "$pid"
}
user_version() { sqlite3 "$1" 'PRAGMA user_version' 2>/dev/null || python3 -c "
import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA user_version').fetchone()[0])" "$1"; }

mkdir -p "$work/bare" "$work/novel" "$work/old/.storloom/cache" "$work/damaged/.storloom/cache"
printf '{"name": " Novel ", "id": "n-1"}' > "$work/novel/project.storloom.json"
printf 'a file' > "$work/a-file"
printf '{}' > "$work/old/project.storloom.json"
python3 -c "
import sqlite3; c = sqlite3.connect('$work/old/.storloom/cache/index.db')
c.execute('CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)')
c.execute(\"INSERT INTO meta VALUES ('complete', '1')\"); c.execute('PRAGMA user_version = 9')
c.commit()"
printf '{}' > "$work/damaged/project.storloom.json"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/damaged/.storloom/cache/index.db"
# A former store beside a project that has never been opened.
mkdir -p "$work/legacy/.storloom"
printf '{}' > "$work/legacy/project.storloom.json"
python3 -c "
import sqlite3; c = sqlite3.connect('$work/legacy/.storloom/index.db')
c.execute('CREATE TABLE permission_snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL)')
c.execute(\"INSERT INTO permission_snapshot VALUES (1, 'kept')\"); c.commit()"

# 1. Opening and closing, one answer a line, in order.
cat > "$work/in1" <<IN
{"id": 1, "cmd": "storloom_close_project"}
{"id": 2, "cmd": "storloom_open_project", "args": {"path": "$work/bare"}}
{"id": 3, "cmd": "storloom_open_project", "args": {"path": "$work/missing"}}
{"id": 4, "cmd": "storloom_open_project", "args": {"path": "$work/a-file"}}
{"id": 5, "cmd": "storloom_environment"}
{"id": 6, "cmd": "storloom_open_project", "args": {"path": "$work/novel"}}
{"id": 7, "cmd": "storloom_open_project", "args": {"path": "$work/novel"}}
{"id": 8, "cmd": "storloom_open_project", "args": {"path": "$work/old"}}
{"id": 9, "cmd": "storloom_open_project", "args": {"path": "$work/damaged"}}
{"id": 10, "cmd": "storloom_open_project", "args": {"path": "$work/legacy"}}
{"id": 11, "cmd": "storloom_close_project"}
{"id": 12, "cmd": "storloom_close_project"}
{"id": 13, "cmd": "storloom_open_project", "args": {}}
IN
converse "$work/in1" "$work/out1"

grep -q "^{\"id\":1,\"ok\":{.*\"projectPath\":\"\"" "$work/out1" || fail "close without a project"
grep -q "^{\"id\":2,\"ok\":{.*\"projectId\":null,\"projectPath\":\"$work/bare\"" "$work/out1" \
  || fail "open without a manifest"
expect_line "$work/out1" "{\"id\":3,\"error\":{\"message\":\"StorLoom could not open that project folder. There is nothing at that path.\",\"reason\":\"not-found\",\"subject\":{\"description\":\"project root\",\"kind\":\"other\"}}}"
expect_line "$work/out1" '{"id":4,"error":{"issues":[],"message":"That is a file, not a project folder.","reason":"invalid"}}'
# After the failed opens the folder opened before them is still the open project.
grep -q "^{\"id\":5,\"ok\":{.*\"projectPath\":\"$work/bare\"" "$work/out1" \
  || fail "the previous project did not stay open"
grep -q "^{\"id\":6,\"ok\":{.*\"projectId\":\"n-1\",\"projectPath\":\"$work/novel\"" "$work/out1" \
  || fail "open with a manifest"
grep -q "^{\"id\":7,\"ok\":{.*\"projectPath\":\"$work/novel\"" "$work/out1" || fail "reopen"
expect_line "$work/out1" '{"id":13,"error":"invalid args `path` for command `storloom_open_project`: command storloom_open_project missing required key path"}'
# A new index is read in full before its open answers, so its index-updated comes first; the
# second open of an unchanged project reads nothing and sends nothing; closing sends nothing.
order=$(sed -n 's/^{"event":"storloom:\/\/\([a-z-]*\)".*/\1/p; s/^{"id":\([0-9]*\),.*/\1/p' "$work/out1" | tr '\n' ' ')
[ "$order" = "1 index-updated 2 3 4 5 index-updated 6 7 index-updated 8 index-updated 9 index-updated 10 11 12 13 " ] \
  || fail "events and answers out of order: $order"

[ "$(user_version "$work/bare/.storloom/cache/index.db")" = 13 ] || fail "new index not at 13"
[ "$(user_version "$work/bare/.storloom/state/state.db")" = 1 ] || fail "new store not at 1"
[ "$(user_version "$work/old/.storloom/cache/index.db")" = 13 ] || fail "old index not rebuilt"
[ -f "$work/damaged/.storloom/cache/index.db.damaged" ] || fail "damaged index not set aside"
[ "$(user_version "$work/damaged/.storloom/cache/index.db")" = 13 ] || fail "damaged index not built again"
[ "$(python3 -c "
import sqlite3; print(sqlite3.connect('$work/legacy/.storloom/state/state.db').execute('SELECT json FROM permission_snapshot').fetchone()[0])")" = kept ] \
  || fail "former store not migrated"

# 2. The recent projects, byte for byte, then as the command answers them.
entry() {  # entry PATH NAME [ID]: one entry of the file, its time written N
  printf '  {\n    "path": "%s",\n    "name": "%s",\n' "$1" "$2"
  [ $# -gt 2 ] && printf '    "id": "%s",\n' "$3"
  printf '    "studio": false,\n    "openedAt": N\n  }'
}
expected=$(printf '[\n%s,\n%s,\n%s,\n%s\n]' "$(entry "$work/legacy" legacy)" \
  "$(entry "$work/damaged" damaged)" "$(entry "$work/old" old)" "$(entry "$work/novel" Novel n-1)")
actual=$(sed 's/"openedAt": [0-9]*/"openedAt": N/' "$data/recent-projects.json")
[ "$actual" = "$expected" ] || fail "recent-projects.json: $actual"
[ "$(tail -c 1 "$data/recent-projects.json")" = "]" ] || fail "recent-projects.json ends in a line break"
grep -q "$work/bare" "$data/recent-projects.json" && fail "a folder without a manifest was remembered"
rm -rf "$work/old"
mkdir -p "$work/unmounted"
python3 - "$data/recent-projects.json" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
text = text[:-2] + ',\n  {\n    "path": "/mnt/storloom-absent-volume/Novel",\n    "name": "Far",\n    "studio": false,\n    "openedAt": 1,\n    "storyType": "linear",\n    "editedAt": 2\n  }\n]'
open(path, 'w').write(text)
PY
printf '{"id": 1, "cmd": "storloom_recent_projects"}\n{"id": 2, "cmd": "storloom_forget_recent_project", "args": {"path": "%s"}}\n' "$work/novel" \
  | "$harness" > "$work/out3"
# The vanished folder is dropped, the unmounted volume kept as unavailable; keys in file order.
answer=$(grep '^{"id":1,' "$work/out3" | sed 's/"openedAt":[0-9][0-9]*/"openedAt":N/g')
want="{\"id\":1,\"ok\":[{\"path\":\"$work/legacy\",\"name\":\"legacy\",\"studio\":false,\"openedAt\":N},{\"path\":\"$work/damaged\",\"name\":\"damaged\",\"studio\":false,\"openedAt\":N},{\"path\":\"$work/novel\",\"name\":\"Novel\",\"id\":\"n-1\",\"studio\":false,\"openedAt\":N},{\"path\":\"/mnt/storloom-absent-volume/Novel\",\"name\":\"Far\",\"studio\":false,\"openedAt\":N,\"unavailable\":true,\"storyType\":\"linear\",\"editedAt\":2}]}"
[ "$answer" = "$want" ] || fail "recent projects answer: $answer"
expect_line "$work/out3" '{"id":2,"ok":null}'
grep -q "$work/novel" "$data/recent-projects.json" && fail "forget left the entry"

# 3. A start with STORLOOM_PROJECT opens the folder and remembers it.
printf '{"id": 1, "cmd": "storloom_environment"}\n' \
  | STORLOOM_PROJECT="$work/novel" "$harness" > "$work/out4"
grep -q "\"projectPath\":\"$work/novel\"" "$work/out4" || fail "the start-up project is not open"
grep -q "\"path\": \"$work/novel\"" "$data/recent-projects.json" || fail "the start-up project is not remembered"

# 4. New and chosen projects with scripted folder answers.
mkdir -p "$work/place/Ada"
printf 'folder %s\nfolder\nfolder %s\nfolder %s\n' "$work/place" "$work/place/Ada 2" "$work/place" > "$work/dialogs"
cat > "$work/in5" <<'IN'
{"id": 1, "cmd": "storloom_new_project", "args": {"manifest": {"name": "  Ada  "}}}
IN
cat > "$work/in5b" <<'IN'
{"id": 2, "cmd": "storloom_new_project", "args": {"manifest": {"name": "Ada"}}}
IN
cat > "$work/in5c" <<'IN'
{"id": 3, "cmd": "storloom_choose_project"}
IN
cat > "$work/in5d" <<'IN'
{"id": 4, "cmd": "storloom_choose_project"}
{"id": 5, "cmd": "storloom_new_project", "args": {"manifest": {"name": " "}}}
IN
cat "$work/in5b" "$work/in5c" "$work/in5d" >> "$work/in5"
converse "$work/in5" "$work/out5" STORLOOM_HARNESS_DIALOGS="$work/dialogs"
expect_line "$work/out5" "{\"id\":1,\"ok\":{\"path\":\"$work/place/Ada 2\"}}"
expect_line "$work/out5" '{"id":2,"ok":null}'
expect_line "$work/out5" "{\"id\":3,\"ok\":{\"path\":\"$work/place/Ada 2\"}}"
expect_line "$work/out5" "{\"id\":4,\"error\":{\"issues\":[],\"message\":\"That folder is not a StorLoom project: there is no project.storloom.json in it. Choose a project folder, or start a new project.\",\"reason\":\"invalid\"}}"
expect_line "$work/out5" '{"id":5,"error":{"issues":[],"message":"Give the project a name first.","reason":"invalid"}}'
[ "$(cat "$work/place/Ada 2/project.storloom.json")" = "$(printf '{\n  "name": "  Ada  "\n}')" ] \
  || fail "the new manifest"

if [ "$failures" -ne 0 ]; then
  for f in "$work"/out*; do echo "--- $f"; cat "$f"; done
  exit 1
fi
