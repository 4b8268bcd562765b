#!/bin/sh
# Named pipes under the names of a project's own files: the versions store's two lists and the
# journals of the project's two databases. Each command that reaches a list answers at once with
# its failure instead of waiting on the pipe for ever, the commands after it answer as usual, and
# the pipe stays; a journal's pipe is set aside and the project opens. A command that waited
# leaves its answer unsent, which fails the test after the harness library's bounded wait.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
unit_a='{"kind": "script", "script": "a"}'
mkdir -p "$p/scripts"
printf '{"id": "x", "name": "P"}' > "$p/project.storloom.json"
printf '{"id": "a", "title": "A"}' > "$p/scripts/a.script.json"
script() {  # script TITLE: the document of the script a
  printf '{"id": "a", "kind": "script", "title": "%s", "doc": {"type": "doc", "content": []}}' "$1"
}
is_pipe() { [ -p "$p/$1" ] || fail "$1 is no longer the pipe"; }

# 1. The lists: a restore and a publish with a pipe under the list's name they append to.
harness_start "$work/lists.out"
ask 1 "{\"id\": 1, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'
ask 2 "{\"id\": 2, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a], \"description\": \"First\"}}"
check "the first publish" "r['ok']['published'] == [$unit_a]"
v1=$(value "r['ok']['versionId']")
ask 3 "{\"id\": 3, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $(script B)}}"
check "the script is saved" '"ok" in r'

mkfifo "$p/versions/restores.jsonl"
ask 4 "{\"id\": 4, \"cmd\": \"storloom_vcs_restore\", \"args\": {\"versionId\": \"$v1\"}}"
check "a pipe at restores.jsonl fails the restore" \
  "r['error']['message'] == 'StorLoom could not read that file. Nothing in the project was changed.'"
ask 5 "{\"id\": 5, \"cmd\": \"storloom_save_doc\", \"args\": {\"document\": $(script C)}}"
check "a save after the restore answers" '"ok" in r'
is_pipe versions/restores.jsonl

mv "$p/versions/journal.jsonl" "$work/journal.jsonl"
mkfifo "$p/versions/journal.jsonl"
ask 6 "{\"id\": 6, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a], \"description\": \"Second\"}}"
check "a pipe at journal.jsonl fails the publish" "r['error']['message'] == 'StorLoom could not read that file.'"
ask 7 '{"id": 7, "cmd": "storloom_session", "args": {}}'
check "a command after the publish answers" '"ok" in r'
is_pipe versions/journal.jsonl
harness_stop

# 2. The databases: a pipe at the journal of each, the database there, is set aside by a rename,
# which never waits on it, and the project opens.
n=10
for journal in .storloom/state/state.db-journal .storloom/cache/index.db-journal; do
  mkfifo "$p/$journal"
  harness_start "$work/open-$n.out"
  ask $n "{\"id\": $n, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
  check "a pipe at $journal is set aside and the project opens" '"ok" in r'
  ask $((n + 1)) "{\"id\": $((n + 1)), \"cmd\": \"storloom_session\", \"args\": {}}"
  check "a command after the open answers" '"ok" in r'
  harness_stop
  is_pipe "$journal.damaged"
  n=$((n + 2))
done

# Opened again, with nothing left to set aside.
harness_start "$work/mended.out"
ask 20 "{\"id\": 20, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens again" '"ok" in r'
harness_stop
finish
