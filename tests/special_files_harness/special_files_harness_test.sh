#!/bin/sh
# A project folder holding named pipes, a Unix socket and a file whose name is not UTF-8, each
# there when the project opens and each made while it is open: every command answers, the odd
# files are refused one by one and never recorded, and everything else reads as usual.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
db="$p/.storloom/cache/index.db"
mkdir -p "$p/entities/character/ad" "$p/graphs/g" "$p/scripts" "$p/templates"
printf '{"name": "Odd"}' > "$p/project.storloom.json"
printf '{"id": "ada", "template": "character", "properties": {"name": "Ada"}}' \
  > "$p/entities/character/ad/ada.json"
printf '{"title": "Gee"}' > "$p/graphs/g/loose.json"
printf '{"nodes": [{"id": "n1", "text": "first words"}]}' > "$p/graphs/g/seq-one.json"
printf '{"id": "a", "title": "Alpha", "doc": {"type": "doc", "content": []}}' > "$p/scripts/a.script.json"
printf '{"name": "Character"}' > "$p/templates/character.json"
# The two bytes that make a name not UTF-8, and what a log line shows in their place.
bad=$(printf '\377\376')

# Makes the odd files of one round; SUFFIX tells the rounds apart.
make_odd_files() {  # make_odd_files SUFFIX
  s=$1
  mkdir -p "$p/entities/character/ab"
  mkfifo "$p/entities/character/ab/abfifo$s.json" "$p/graphs/g/seq-fifo$s.json" \
    "$p/scripts/fifo$s.script.json" "$p/templates/fifo$s.json"
  "$python" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
    "$p/scripts/sock$s.script.json"
  printf '{"id": "bad%s", "title": "Bad", "doc": {"type": "doc", "content": []}}' "$s" \
    > "$p/scripts/bad$bad$s.script.json"
  printf '{"nodes": [{"id": "b1", "text": "hidden words"}]}' > "$p/graphs/g/seq-bad$bad$s.json"
}

# The regular project files, as the listings name them.
listed='["entities/character/ad/ada.json", "graphs/g/loose.json", "graphs/g/seq-one.json", "project.storloom.json", "scripts/a.script.json", "templates/character.json"]'
indexed="entities/character/ad/ada.json graphs/g/loose.json graphs/g/seq-one.json scripts/a.script.json "
cannot_read='r["error"]["reason"] == "internal" and r["error"]["message"] == "StorLoom could not read that file."'

id=100
next() { id=$((id + 1)); }
# Every command of the table on the odd files of round SUFFIX, then on the rest of the project.
check_commands() {  # check_commands ROUND SUFFIX
  round=$1; s=$2
  [ "$(sql "$db" "SELECT path FROM files ORDER BY path" | tr '\n' ' ')" = "$indexed" ] \
    || fail "$round: the index records exactly the regular files: $(sql "$db" "SELECT path FROM files")"
  for doc in "fifo$s" "sock$s"; do
    next; ask $id "{\"id\": $id, \"cmd\": \"storloom_load_doc\", \"args\": {\"id\": \"$doc\"}}"
    check "$round: loading the document $doc is refused" "$cannot_read"
  done
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_load_doc\", \"args\": {\"id\": \"bad\ufffd\ufffd$s\"}}"
  check "$round: the document named with replaced bytes is not there" \
    'r["error"]["reason"] in ("not-found", "invalid")'
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_load_entity\", \"args\": {\"id\": \"abfifo$s\"}}"
  check "$round: the pipe is no entity" 'r["error"]["reason"] == "not-found"'
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_read_scene\", \"args\": {\"id\": \"g\"}}"
  check "$round: the scene reads its regular files" \
    '[f["relative"] for f in r["ok"]["files"]] == ["graphs/g/loose.json", "graphs/g/seq-one.json"]'
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_project_files\", \"args\": {}}"
  check "$round: the project files are the regular ones" "[f[\"path\"] for f in r[\"ok\"]] == $listed"
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_project_paths\", \"args\": {}}"
  check "$round: the project paths are the regular ones" "r[\"ok\"] == $listed"
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_search_query\", \"args\": {\"query\": {\"text\": \"words\"}}}"
  check "$round: search finds the regular scene only" \
    '[i["location"] for i in r["ok"]["items"]] == [{"graph": "g", "kind": "graph-node", "node": "n1"}]'
  next; ask $id "{\"id\": $id, \"cmd\": \"storloom_list_entities\", \"args\": {\"query\": {}}}"
  check "$round: a later command still answers" '"ok" in r'
}

# 1. Present when the project is first opened: the whole index is read.
make_odd_files 1
harness_start "$work/first.out"
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens beside pipes, a socket and an odd name" '"ok" in r'
check_commands "at open" 1

# 2. Made while the project is open. A script written after them shows the watcher still reads.
make_odd_files 2
printf '{"id": "c", "title": "Charlie", "doc": {"type": "doc", "content": []}}' > "$p/scripts/c.script.json"
rows_of_c() { [ "$(sql "$db" "SELECT count(*) FROM files WHERE path = 'scripts/c.script.json'")" = "$1" ]; }
wait_until "the script written after the odd files" rows_of_c 1
rm "$p/scripts/c.script.json"
wait_until "the script removed again" rows_of_c 0
check_commands "made while open" 2
check_commands "made while open, the first round" 1
harness_stop

# 3. Opened again with all of them present: the index only catches up.
harness_start "$work/again.out"
ask 2 "{\"id\": 2, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens again" '"ok" in r'
check_commands "opened again" 2
harness_stop

# Each walk logs the names it left out, bytes replaced.
grep -q "scripts/bad$(printf '\357\277\275\357\277\275')1.script.json" "$work/stderr" \
  || fail "no log line names the file that is not UTF-8"
finish
