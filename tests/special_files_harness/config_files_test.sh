#!/bin/sh
# Named pipes where StorLoom keeps files of its own: the recent projects, the install settings and
# the harness's dialog answers. A pipe under one of those names reads as a damaged file (the
# answers file: as a missing one): every command answers at once, exactly as beside those, and
# the pipe is neither waited on nor replaced. A reader that waited would leave the answers unsent, which
# fails the test after the harness library's bounded wait.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

data="$XDG_DATA_HOME/org.storloom.app"
mkdir -p "$data"

# The answers of one harness run, in $work/NAME.out: the commands that read the recent projects
# or the settings, and a question the dialog answers would answer.
answers() {  # answers NAME [NAME=VALUE...]
  name=$1; shift
  harness_start "$work/$name.out" STORLOOM_HARNESS_CLOCK_MS=1700000000000 "$@"
  n=0
  for cmd in storloom_session storloom_recent_projects storloom_install_read \
    storloom_environment storloom_backup_status; do
    n=$((n + 1))
    ask $n "{\"id\": $n, \"cmd\": \"$cmd\", \"args\": {}}"
  done
  ask 9 '{"id": 9, "cmd": "storloom_confirm", "args": {"title": "Go?", "message": "Sure?"}}'
  harness_stop
}

recent="$data/recent-projects.json" settings="$data/settings.json" dialogs="$work/dialogs"
# The reference: a damaged list and damaged settings; a missing answers file gives no answers.
printf '[{"path": ' > "$recent"
printf '{"tier": ' > "$settings"
answers damaged STORLOOM_HARNESS_DIALOGS="$dialogs"
rm "$recent" "$settings"
mkfifo "$recent" "$settings" "$dialogs"
answers pipes STORLOOM_HARNESS_DIALOGS="$dialogs"
cmp -s "$work/damaged.out" "$work/pipes.out" \
  || fail "the answers beside pipes differ from those beside damaged files"
for file in "$recent" "$settings" "$dialogs"; do
  [ -p "$file" ] || fail "the pipe $file was replaced"
done

# What the damaged files read as: no recent projects, no tier chosen, no backup, and no answer
# for the question.
reply=$(grep '^{"id":2,' "$work/pipes.out")
check "no recent projects" 'r["ok"] == []'
reply=$(grep '^{"id":3,' "$work/pipes.out")
check "no tier chosen" 'r["ok"] == {"tier": "unchosen"}'
reply=$(grep '^{"id":5,' "$work/pipes.out")
check "backup off" 'r["ok"] == {"offered": False, "state": "off"}'
reply=$(grep '^{"id":9,' "$work/pipes.out")
check "the question answered no" 'r["ok"] is False'
finish
