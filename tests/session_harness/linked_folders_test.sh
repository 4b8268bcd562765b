#!/bin/sh
# A project whose own folders (.storloom and those in it, versions and versions/objects) or whose
# manifest are links to a place elsewhere, as a received or unpacked project can hold: opening it
# is refused with the open's own failure, publishing into a linked versions store fails, and
# nothing is ever made in the folder the links lead to. A link at the index's file is set aside
# itself, and the project opens; one at the state store's file refuses the open, naming it, and
# is left where it is.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

refused='{"message": "StorLoom could not open that project folder. Check that the folder is still where it was.", "reason": "not-found", "subject": {"description": "project root", "kind": "other"}}'
unit_a='{"kind": "script", "script": "a"}'

# A project with one script, and an empty folder outside it for the links to lead to.
make_project() {  # make_project NAME
  mkdir -p "$work/$1/scripts" "$work/$1-outside"
  printf '{"id": "x", "name": "P"}' > "$work/$1/project.storloom.json"
  printf '{"id": "a", "title": "A"}' > "$work/$1/scripts/a.script.json"
}
# A project named after LINK whose LINK leads to the folder NAME-outside; sets name.
linked_project() {  # linked_project LINK
  name=$(printf '%s' "$1" | tr './' '__')
  make_project "$name"
  mkdir -p "$work/$name/$(dirname "$1")"
  ln -s "$work/$name-outside" "$work/$name/$1"
}
outside_empty() {  # outside_empty NAME
  [ -z "$(ls -A "$work/$1-outside")" ] || fail "$1: made outside the project: $(ls -AR "$work/$1-outside")"
}

harness_start "$work/links.out"
id=0
# Opening: a link at .storloom, or at its cache or state folder.
for link in .storloom .storloom/cache .storloom/state; do
  linked_project "$link"
  id=$((id + 1))
  ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/$name\"}}"
  check "a link at $link refuses the open" "r['error'] == $refused"
  outside_empty "$name"
done

# Opening: a link at the index's file, moved aside as it is.
link=.storloom/cache/index.db
linked_project "$link"
id=$((id + 1))
ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/$name\"}}"
check "a link at $link is set aside and the project opens" "'ok' in r"
[ "$(readlink "$work/$name/$link.damaged")" = "$work/$name-outside" ] \
  || fail "$link: the link was not set aside"
outside_empty "$name"

# Opening: a link at the state store's file, which may lead to the store itself, refuses the open.
link=.storloom/state/state.db
linked_project "$link"
id=$((id + 1))
ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/$name\"}}"
check "a link at $link refuses the open, naming it" \
  "r['error']['message'] == 'StorLoom could not open \u201c$link\u201d, which is a link. Put the file itself there in place of the link, then open the project again.'"
[ "$(readlink "$work/$name/$link")" = "$work/$name-outside" ] || fail "$link: the link was moved"
[ ! -e "$work/$name/$link.damaged" ] && [ ! -L "$work/$name/$link.damaged" ] \
  || fail "$link: something was set aside"
outside_empty "$name"

# Opening: a manifest that is a link to a file outside the project.
make_project manifest
mv "$work/manifest/project.storloom.json" "$work/manifest-outside/"
ln -s "$work/manifest-outside/project.storloom.json" "$work/manifest/project.storloom.json"
id=$((id + 1))
ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/manifest\"}}"
check "a linked manifest refuses the open" "r['error'] == $refused"

# Publishing: a link at versions or at versions/objects in a project that opens.
for link in versions versions/objects; do
  linked_project "$link"
  id=$((id + 1))
  ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/$name\"}}"
  check "a project with a link at $link opens" "'ok' in r"
  id=$((id + 1))
  ask "$id" "{\"id\": $id, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a], \"description\": \"First\"}}"
  check "a link at $link fails the publish" "r['error']['message'] == 'StorLoom could not read that file.'"
  outside_empty "$name"
done

# The same project mended opens and publishes.
rm "$work/versions/versions"
id=$((id + 1))
ask "$id" "{\"id\": $id, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$work/versions\"}}"
id=$((id + 1))
ask "$id" "{\"id\": $id, \"cmd\": \"storloom_vcs_publish\", \"args\": {\"units\": [$unit_a], \"description\": \"First\"}}"
check "the mended project publishes" "r['ok']['published'] == [$unit_a]"
[ -s "$work/versions/versions/journal.jsonl" ] || fail "no journal in the mended project"
harness_stop
finish
