#!/bin/sh
# Backups through storloom-harness: the drives found below HOME, every form of the choice with the
# files it writes byte for byte, the status in each of its shapes, runs on a real project folder
# (skip list, marker, unchanged reruns, copies kept aside, another project's marker) and the
# starts on open, at start-up, from the periodic check and after a publish. The wall clock is
# pinned, so the stamps of copies kept aside are known.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

at=1700000000123
stamp=20231114-221320
cloud="$HOME/Library/CloudStorage"
mkdir -p "$cloud/GoogleDrive-me@example.com/My Drive" "$cloud/GoogleDrive-" \
  "$cloud/GoogleDrive-al@example.com" "$cloud/ProtonDrive-pat@example.com-folder" \
  "$cloud/ProtonDrive-nobody" "$cloud/Dropbox" "$cloud/Dropbox (Old)" "$cloud/Dropboxes" \
  "$HOME/Dropbox" "$HOME/OneDrive" "$work/mounted"
: > "$cloud/OneDrive-Work"
ln -s "$work/mounted" "$cloud/OneDrive-Personal"

events() { grep -c '"event":"storloom://backup"' "$harness_out" || true; }
# mark, then await_final: waits for the first backup event after the mark whose state is final.
final='"event":"storloom://backup".*"state":"\(backed-up\|failed\)"'
mark() { mark_line=$(wc -l < "$harness_out"); }
final_after_mark() { tail -n "+$((mark_line + 1))" "$harness_out" | grep -m1 "$final"; }
await_final() {
  wait_until "a backup's final state" final_after_mark > /dev/null
  reply=$(final_after_mark)
}
same_file() { cmp -s "$1" "$2" || fail "$2 is not a copy of $1"; }

# --- Locations, HOME unset ---
harness_start "$work/nohome.out" -u HOME
ask 1 '{"id": 1, "cmd": "storloom_backup_locations", "args": {}}'
check "no HOME, no drives" "r['ok'] == {'locations': []}"
harness_stop

harness_start "$work/choices.out" STORLOOM_HARNESS_CLOCK_MS=$at
ask 1 '{"id": 1, "cmd": "storloom_backup_locations", "args": {}}'
check "the drives below HOME, sorted" "r['ok'] == {'locations': [
  {'provider': 'proton-drive', 'root': '$cloud/ProtonDrive-nobody'},
  {'provider': 'proton-drive', 'root': '$cloud/ProtonDrive-pat@example.com-folder', 'account': 'pat@example.com'},
  {'provider': 'google-drive', 'root': '$cloud/GoogleDrive-'},
  {'provider': 'google-drive', 'root': '$cloud/GoogleDrive-al@example.com', 'account': 'al@example.com'},
  {'provider': 'google-drive', 'root': '$cloud/GoogleDrive-me@example.com', 'account': 'me@example.com'},
  {'provider': 'dropbox', 'root': '$cloud/Dropbox'},
  {'provider': 'onedrive', 'root': '$cloud/OneDrive-Personal', 'account': 'Personal'}]}"

# --- Choices before the tier is solo, and the folder picker's refusals ---
not_solo="{'reason': 'unavailable', 'subsystem': 'backup', 'message': 'Backup is for projects kept on this computer alone.'}"
ask 2 '{"id": 2, "cmd": "storloom_backup_choose", "args": {"provider": "dropbox", "root": "x"}}'
check "no choice before solo" "r['error'] == $not_solo"
ask 3 '{"id": 3, "cmd": "storloom_backup_choose_folder", "args": {}}'
check "the folder picker outside solo" "r['error'] == $not_solo"
ask 4 '{"id": 4, "cmd": "storloom_backup_status", "args": {}}'
check "not solo: off" "r['ok'] == {'offered': False, 'state': 'off'}"
ask 5 '{"id": 5, "cmd": "storloom_install_choose", "args": {"tier": "solo"}}'
settings=$(ls "$work"/data/*/settings.json)
ask 6 '{"id": 6, "cmd": "storloom_backup_choose_folder", "args": {}}'
no_project="{'reason': 'unavailable', 'subsystem': 'backup', 'message': 'Open a project first. Each project keeps its own backup.'}"
check "the folder picker with no project" "r['error'] == $no_project"
ask 7 '{"id": 7, "cmd": "storloom_backup_choose", "args": {"followDefault": true}}'
check "following the default needs a project" "r['error'] == $no_project"
ask 8 '{"id": 8, "cmd": "storloom_backup_choose", "args": {}}'
check "a project choice needs a project" "r['error'] == $no_project"
ask 9 "{\"id\": 9, \"cmd\": \"storloom_backup_choose\", \"args\": {\"provider\": \"dropbox\", \"root\": \"$cloud/Dropbox/\", \"scope\": \"default\"}}"
check "a root that is not byte for byte a drive's" "r['error'] == {'reason': 'invalid', 'issues': [],
  'message': 'That folder is not one of the drives StorLoom found.'}"
ask 10 "{\"id\": 10, \"cmd\": \"storloom_backup_choose\", \"args\": {\"provider\": \"Dropbox\", \"root\": \"$cloud/Dropbox\", \"scope\": \"default\"}}"
check "an unknown provider id" "r['error']['reason'] == 'invalid'"
ask 11 '{"id": 11, "cmd": "storloom_backup_choose", "args": {"provider": 3, "scope": "default"}}'
check "a provider that is no text is refused by the argument reader" "'error' in r"

# The install's default, with no project open.
ask 12 "{\"id\": 12, \"cmd\": \"storloom_backup_choose\", \"args\": {\"provider\": \"google-drive\", \"root\": \"$cloud/GoogleDrive-me@example.com\", \"scope\": \"default\"}}"
check "the default chosen with no project" "r['ok'] == {'offered': True, 'state': 'waiting',
  'defaultProvider': 'google-drive', 'defaultRoot': '$cloud/GoogleDrive-me@example.com',
  'provider': 'google-drive', 'root': '$cloud/GoogleDrive-me@example.com', 'account': 'me@example.com'}"
expected=$(printf '{\n  "tier": "solo",\n  "backup": {\n    "provider": "google-drive",\n    "root": "%s"\n  }\n}' "$cloud/GoogleDrive-me@example.com")
[ "$(cat "$settings")" = "$expected" ] || fail "settings.json after the default choice: $(cat "$settings")"
ask 13 '{"id": 13, "cmd": "storloom_backup_run", "args": {}}'
check "no project, nothing to back up" "r['error'] == {'reason': 'unavailable', 'subsystem': 'backup',
  'message': 'No project is open, so there is nothing to back up.'}"

# --- A project: its own choice file in every form ---
p="$work/projects/Novel"
mkdir -p "$p/scenes/one" "$p/.storloom/cache" "$p/.storloom/state" "$p/versions/objects/ab" "$p/sub/.storloom"
printf '{"id": "novel-1", "name": "Novel"}' > "$p/project.storloom.json"
printf 'scene' > "$p/scenes/one/loose.md"
printf 'kept' > "$p/.storloom/drive.json"
printf 'obj' > "$p/versions/objects/ab/cdef"
printf 'cache' > "$p/.storloom/cache/index.db"
printf 'state' > "$p/.storloom/state/other.json"
printf 'nested' > "$p/sub/.storloom/keep.txt"
for skipped in .DS_Store '~$draft.docx' a.lock b.tmp c.storloom-part d.storloom-tmp \
  .f.json.4194305-2f1c8a30.storloom-tmp 'e.txt.storloom-conflict-1' .storloom-backup.json; do printf 'skip' > "$p/scenes/$skipped"; done
ln -s "$p/scenes/one/loose.md" "$p/scenes/link.md"
choice="$p/.storloom/state/backup.json"
mark
ask 14 "{\"id\": 14, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" "'ok' in r"
await_final
dest="$cloud/GoogleDrive-me@example.com/My Drive/StorLoom/Novel"
check "the backup on open, in My Drive" "r['payload'] == {'offered': True, 'state': 'backed-up',
  'followsDefault': True, 'defaultProvider': 'google-drive',
  'defaultRoot': '$cloud/GoogleDrive-me@example.com', 'provider': 'google-drive',
  'root': '$cloud/GoogleDrive-me@example.com', 'account': 'me@example.com',
  'destination': '$dest', 'lastBackupAt': $at}"
grep -q '"event":"storloom://backup".*"state":"backing-up"' "$harness_out" || fail "no backing-up event"
copied=$(cd "$dest" && find . -mindepth 1 \( -type f -o -type l \) | sort | tr '\n' ' ')
[ "$copied" = "./.storloom-backup.json ./.storloom/drive.json ./project.storloom.json ./scenes/one/loose.md ./sub/.storloom/keep.txt ./versions/objects/ab/cdef " ] ||
  fail "the files backed up: $copied"
[ "$(cat "$dest/.storloom-backup.json")" = "$(printf '{\n  "project": "novel-1"\n}')" ] || fail "the marker's bytes"
same_file "$p/scenes/one/loose.md" "$dest/scenes/one/loose.md"
[ "$(stat -c %Y.%y "$p/scenes/one/loose.md")" = "$(stat -c %Y.%y "$dest/scenes/one/loose.md")" ] ||
  fail "the copy carries its source's time"

mark
ask 15 "{\"id\": 15, \"cmd\": \"storloom_backup_choose\", \"args\": {\"provider\": \"dropbox\", \"root\": \"$cloud/Dropbox\"}}"
check "the project's own drive" "r['ok']['followsDefault'] == False and r['ok']['provider'] == 'dropbox'"
[ "$(cat "$choice")" = "{\"provider\":\"dropbox\",\"root\":\"$cloud/Dropbox\"}" ] || fail "the drive form: $(cat "$choice")"
await_final
check "backed up into the chosen drive" "(r['payload']['state'] == 'backed-up' and
  r['payload']['destination'] == '$cloud/Dropbox/StorLoom/Novel')"
[ -f "$cloud/Dropbox/StorLoom/Novel/scenes/one/loose.md" ] || fail "nothing in the chosen drive"
ask 16 '{"id": 16, "cmd": "storloom_backup_choose", "args": {"provider": "dropbox"}}'
check "one of the two: off" "r['ok'] == {'offered': True, 'state': 'off', 'followsDefault': False,
  'defaultProvider': 'google-drive', 'defaultRoot': '$cloud/GoogleDrive-me@example.com'}"
[ "$(cat "$choice")" = '{"off":true}' ] || fail "the off form: $(cat "$choice")"
mark
ask 17 '{"id": 17, "cmd": "storloom_backup_choose", "args": {"followDefault": true, "provider": null}}'
check "following the default again" "r['ok']['followsDefault'] == True"
[ ! -e "$choice" ] || fail "following the default keeps the choice file"
await_final
ask 18 '{"id": 18, "cmd": "storloom_backup_choose_folder", "args": {}}'
check "the folder picker with a project" "r['error'] == {'reason': 'unavailable', 'subsystem': 'backup',
  'message': 'A folder to back up into is chosen on an iPhone or iPad; a computer finds its drives itself.'}"

# Files the choice file may hold from elsewhere.
printf '{"off":false}' > "$choice"
ask 19 '{"id": 19, "cmd": "storloom_backup_status", "args": {}}'
check "{off: false} follows the default" "r['ok']['followsDefault'] == True"
printf '["dropbox", "%s"]' "$cloud/Dropbox" > "$choice"
ask 20 '{"id": 20, "cmd": "storloom_backup_status", "args": {}}'
check "a list of provider and root is a drive" "r['ok']['provider'] == 'dropbox' and r['ok']['followsDefault'] == False"
printf '{"folder": {"bookmark": "b", "name": "Phone"}}' > "$choice"
ask 21 '{"id": 21, "cmd": "storloom_backup_status", "args": {}}'
check "a phone-chosen folder" "r['ok'] == {'offered': True, 'state': 'waiting', 'followsDefault': False,
  'defaultProvider': 'google-drive', 'defaultRoot': '$cloud/GoogleDrive-me@example.com',
  'root': 'Phone', 'destination': 'Phone/StorLoom/Novel'}"
ask 22 '{"id": 22, "cmd": "storloom_backup_run", "args": {}}'
check "a phone-chosen folder is refused" "r['error']['message'].startswith('A folder to back up into is chosen on an iPhone')"
printf 'not json' > "$choice"
ask 23 '{"id": 23, "cmd": "storloom_backup_status", "args": {}}'
check "text that is no JSON follows the default" "r['ok']['followsDefault'] == True and r['ok']['state'] == 'backed-up'"
rm -f "$choice"

# --- Runs: unchanged, kept aside (twice in one pinned second), deleted, another project's ---
ino_before=$(stat -c %i "$dest/scenes/one/loose.md")
time_before=$(stat -c %y "$dest/scenes/one/loose.md")
mark
ask 24 '{"id": 24, "cmd": "storloom_backup_run", "args": {}}'
check "a run answers backing-up (or already done)" "r['ok']['state'] in ('backing-up', 'backed-up')"
await_final
[ "$(stat -c %i "$dest/scenes/one/loose.md")" = "$ino_before" ] || fail "an unchanged rerun replaced a copy"
[ "$(stat -c %y "$dest/scenes/one/loose.md")" = "$time_before" ] || fail "an unchanged rerun touched a copy"

printf 'edited elsewhere' > "$dest/scenes/one/loose.md"
touch -d '2099-01-01' "$dest/scenes/one/loose.md"
mark
ask 25 '{"id": 25, "cmd": "storloom_backup_run", "args": {}}'
await_final
check "one copy kept aside" "(r['payload']['keptAside'] == 1 and
  r['payload']['notice'] == '1 file was kept aside: the backup had a newer copy.')"
[ "$(cat "$dest/scenes/one/loose.md.storloom-conflict-$stamp")" = "edited elsewhere" ] || fail "the copy kept aside"
same_file "$p/scenes/one/loose.md" "$dest/scenes/one/loose.md"
printf 'edited again' > "$dest/scenes/one/loose.md"
touch -d '2099-01-01' "$dest/scenes/one/loose.md"
mark
ask 26 '{"id": 26, "cmd": "storloom_backup_run", "args": {}}'
await_final
check "two kept aside" "(r['payload']['keptAside'] == 2 and
  r['payload']['notice'] == '2 files were kept aside: the backup had newer copies.')"
[ "$(cat "$dest/scenes/one/loose.md.storloom-conflict-$stamp-2")" = "edited again" ] || fail "the -2 copy"

rm "$p/scenes/one/loose.md"
mark
ask 27 '{"id": 27, "cmd": "storloom_backup_run", "args": {}}'
await_final
[ -f "$dest/scenes/one/loose.md" ] || fail "a file deleted from the project left the backup"

printf '{\n  "project": "someone-else"\n}' > "$dest/.storloom-backup.json"
mark
ask 28 '{"id": 28, "cmd": "storloom_backup_run", "args": {}}'
check "another project's folder: the next name" "r['ok']['destination'] == '$dest (2)'"
await_final
[ -f "$dest (2)/project.storloom.json" ] || fail "no backup under the next name"
harness_stop

# --- Status shapes: unreachable, team, practice ---
harness_start "$work/shapes.out" STORLOOM_HARNESS_CLOCK_MS=$at
ask 1 "{\"id\": 1, \"cmd\": \"storloom_backup_choose\", \"args\": {\"provider\": \"proton-drive\", \"root\": \"$cloud/ProtonDrive-nobody\", \"scope\": \"default\"}}"
rmdir "$cloud/ProtonDrive-nobody"
ask 2 "{\"id\": 2, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
ask 3 '{"id": 3, "cmd": "storloom_backup_status", "args": {}}'
# The apostrophe is escaped for the Python texts below, which are quoted with ' too.
missing="Proton Drive\\'s folder is not on this Mac. Open Proton Drive and sign in."
check "a drive that is gone" "r['ok'] == {'offered': True, 'state': 'unreachable', 'followsDefault': True,
  'defaultProvider': 'proton-drive', 'defaultRoot': '$cloud/ProtonDrive-nobody',
  'provider': 'proton-drive', 'root': '$cloud/ProtonDrive-nobody',
  'destination': '$cloud/ProtonDrive-nobody/StorLoom/Novel', 'problem': '$missing'}"
ask 4 '{"id": 4, "cmd": "storloom_backup_run", "args": {}}'
check "a run to a drive that is gone" "r['error'] == {'reason': 'unavailable', 'subsystem': 'backup', 'message': '$missing'}"
ask 5 '{"id": 5, "cmd": "storloom_install_choose", "args": {"tier": "team", "server": "https://studio.example"}}'
ask 6 '{"id": 6, "cmd": "storloom_backup_status", "args": {}}'
check "team: off" "r['ok'] == {'offered': False, 'state': 'off'}"
ask 7 '{"id": 7, "cmd": "storloom_backup_run", "args": {}}'
check "team: choose a drive" "r['error']['message'] == 'Choose a drive to back up to first.'"
ask 8 '{"id": 8, "cmd": "storloom_install_choose", "args": {"tier": "solo"}}'
practice="$(dirname "$settings")/Practice project"
mkdir -p "$practice"
printf '{"name": "Practice"}' > "$practice/project.storloom.json"
ask 9 "{\"id\": 9, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$practice\"}}"
ask 10 '{"id": 10, "cmd": "storloom_backup_status", "args": {}}'
check "the practice project: off" "r['ok'] == {'offered': False, 'state': 'off'}"
ask 11 '{"id": 11, "cmd": "storloom_backup_run", "args": {}}'
check "the practice project is not backed up" "r['error']['message'] == 'The practice project is not backed up.'"
harness_stop

# --- Starts: at start-up, from the periodic check, after a publish ---
mkdir -p "$cloud/ProtonDrive-nobody"
q="$work/projects/Poems"
mkdir -p "$q/scripts"
printf '{"id": "poems", "name": "Poems"}' > "$q/project.storloom.json"
printf '{"id": "a", "title": "A"}' > "$q/scripts/a.script.json"
qdest="$cloud/ProtonDrive-nobody/StorLoom/Poems"
harness_start "$work/starts.out" STORLOOM_PROJECT="$q" STORLOOM_HARNESS_BACKUP_PERIOD_MS=150 \
  STORLOOM_HARNESS_CLOCK_MS=$at USER=writer
# The start-up run may end before the harness listens for events: its status tells.
next_id=100
status_backed_up() {
  next_id=$((next_id + 1))
  ask "$next_id" "{\"id\": $next_id, \"cmd\": \"storloom_backup_status\", \"args\": {}}"
  py_reply check "r['ok']['state'] == 'backed-up'"
}
wait_until "the backup at start-up" status_backed_up
[ -f "$qdest/scripts/a.script.json" ] || fail "nothing backed up at start-up"
# Nothing changed: several periods pass without a run.
sleep 1
before=$(events)
sleep 1
[ "$(events)" = "$before" ] || fail "the periodic check ran a backup with nothing changed"
printf '{"id": "a", "title": "A, later"}' > "$q/scripts/a.script.json"
wait_until "the periodic backup of a change" sh -c "grep -q 'A, later' '$qdest/scripts/a.script.json'"
ask 3 '{"id": 3, "cmd": "storloom_vcs_publish", "args": {"units": [{"kind": "script", "script": "a"}], "description": "First"}}'
check "the publish" "'ok' in r"
wait_until "the backup after a publish" test -f "$qdest/versions/journal.jsonl"
sleep 0.5
after_publish=$(events)
ask 4 '{"id": 4, "cmd": "storloom_vcs_publish", "args": {"units": [{"kind": "script", "script": "a"}], "description": "Again"}}'
check "a publish with nothing changed fails" "'error' in r"
sleep 0.5
[ "$(events)" = "$after_publish" ] || fail "a failed publish started a backup"
harness_stop

# --- Exit: the run under way stops at its next file and is waited for; the next run completes ---
big="$work/projects/Big"
mkdir -p "$big/notes"
printf '{"id": "big", "name": "Big"}' > "$big/project.storloom.json"
"$python" -c '
import sys
for i in range(2000):
    with open("%s/n%04d.md" % (sys.argv[1], i), "w") as f:
        f.write("note %d\n" % i * 20)
' "$big/notes"
bigdest="$cloud/ProtonDrive-nobody/StorLoom/Big"
stopped_before=$(grep -c 'the backup run under way stopped at exit' "$work/stderr" || true)
# The input ends at once, while the run on open copies the first of its files.
harness_start "$work/exit.out" STORLOOM_PROJECT="$big"
harness_stop
stopped=$(grep -c 'the backup run under way stopped at exit' "$work/stderr" || true)
[ "$stopped" -gt "$stopped_before" ] || fail "no run under way was stopped and joined at exit"
! grep -q 'did not stop within' "$work/stderr" || fail "a run outlasted the exit's wait"
mkdir -p "$bigdest/notes"
copied=$(find "$bigdest/notes" -name '*.md' | wc -l)
[ "$copied" -lt 2000 ] || fail "the run went on copying after the exit began"
# A part file as a run cut off by the end of the process leaves it, for a file not copied yet.
for name in $(cd "$big/notes" && ls); do
  [ -e "$bigdest/notes/$name" ] || { part="$bigdest/notes/$name.storloom-part"; break; }
done
printf 'half' > "$part"
harness_start "$work/exit-next.out" STORLOOM_PROJECT="$big"
wait_until "the next run" status_backed_up
harness_stop
[ -z "$(find "$bigdest" -name '*.storloom-part')" ] || fail "the part file stayed after the next run"
diff -r "$big/notes" "$bigdest/notes" > /dev/null || fail "the next run left the backup incomplete"

finish
