#!/bin/sh
# Plugin packages through storloom-harness with a temporary HOME: install, the refusals in their
# order, a package that cannot be written, the list, reinstalls, switching, reading files and
# removal; at the end the keychain failure with no session bus at all.
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"
pkg() { "$python" "$(dirname "$0")/package.py" "$@"; }
plugins="$XDG_DATA_HOME/org.storloom.app/plugins"
tool="$plugins/com.acme.tool"
p="$work/novel"
mkdir -p "$p"
printf '{"id": "proj-1", "name": "Novel"}' > "$p/project.storloom.json"

id=0
call() {  # call COMMAND ARGS_JSON: the answer in $reply
  id=$((id + 1))
  ask $id "{\"id\": $id, \"cmd\": \"$1\", \"args\": $2}"
}
install() {  # install MANIFEST_TEXT FILES_JSON [INSTALLED_AT]
  id=$((id + 1))
  ask $id "$(pkg request $id "$1" "$2" "${3:-2026-02-03T04:05:06Z}")"
}
# Every file below the plugins folder with its mode and content digest, to see it unchanged.
snapshot() {
  if [ -d "$plugins" ]; then
    (cd "$plugins" && find . -printf '%p %y %m\n' | sort && find . -type f -exec sha256sum {} + | sort)
  fi
}
mode_of() { stat -c %a "$1"; }

harness_start "$work/main.out"

# 1. No plugins folder yet: the list is empty.
call storloom_plugins_list '{}'
check "the list without a plugins folder" "r['ok'] == []"

# 2. Install: the summary, package.json byte for byte, the files at their normalized paths, the
#    program 0755 and nothing else executable, and plugin.json with the hash computed here.
run_b64=$(pkg b64 '#!/bin/sh
echo run
')
manifest='{"id":"com.acme.tool","name":"Tool","runtime":{"kind":"process","command":"./bin/run","args":["--x"]},"contributes":{"settings":[{"key":"apiKey","type":"secret"}]},"weights":[1.5,1e16,1E-6,100,0.00001,1e2,-0.5e-3]}'
canonical='{"contributes":{"settings":[{"key":"apiKey","type":"secret"}]},"id":"com.acme.tool","name":"Tool","runtime":{"args":["--x"],"command":"./bin/run","kind":"process"},"weights":[1.5,1e16,1e-6,100,0.00001,100.0,-0.0005]}'
stored='{"contributes":{"settings":[{"key":"apiKey","type":"secret"}]},"id":"com.acme.tool","name":"Tool","runtime":{"args":["--x"],"command":"./bin/run","kind":"process"},"weights":[1.5,1e+16,1e-6,100,0.00001,100.0,-0.0005]}'
files="{\"./main.js\":\"bWFpbg==\",\"bin/run\":\"$run_b64\",\"dist//./x.js\":\"eA==\",\"empty.txt\":\"\"}"
install "$manifest" "$files"
check "the install's summary" "r['ok'] == {'enabled': False, 'installedAt': '2026-02-03T04:05:06Z', 'manifest': json.loads('''$manifest'''), 'secretsSet': []}"
printf '{"files":%s,"format":"storloom-plugin-package/1","manifest":%s}' "$files" "$stored" > "$work/package.expected"
cmp -s "$tool/package.json" "$work/package.expected" || fail "package.json: $(cat "$tool/package.json")"
[ "$(cat "$tool/files/main.js")" = main ] || fail "main.js"
[ "$(cat "$tool/files/dist/x.js")" = x ] || fail "dist/x.js at its normalized path"
[ -f "$tool/files/empty.txt" ] && [ ! -s "$tool/files/empty.txt" ] || fail "the empty file"
[ "$(cat "$tool/files/bin/run")" = "$(printf '#!/bin/sh\necho run')" ] || fail "bin/run"
[ "$(mode_of "$tool/files/bin/run")" = 755 ] || fail "the program's mode: $(mode_of "$tool/files/bin/run")"
executable=$(find "$tool" -type f -perm /111 | sed "s|^$tool/||")
[ "$executable" = files/bin/run ] || fail "executable files: $executable"
hash=$(pkg hash "$canonical" "$files")
printf '{\n  "installedAt": "2026-02-03T04:05:06Z",\n  "enabledIn": [],\n  "packageHash": "%s"\n}' "$hash" > "$work/state.expected"
cmp -s "$tool/plugin.json" "$work/state.expected" || fail "plugin.json: $(cat "$tool/plugin.json")"
[ ! -e "$tool/.files-new" ] || fail "the staging folder stayed"

# 3. The refusals in their order: each row's first fault answers, and the disk stays as it was.
#    Rows: manifest | files | message | issue segment.
before=$(snapshot)
while IFS='|' read -r m f message segment; do
  install "$m" "$f"
  export EXPECTED_MESSAGE="$message" EXPECTED_SEGMENT="$segment"
  check "refusal: $message" "r['error'] == {'reason': 'invalid', 'message': os.environ['EXPECTED_MESSAGE'], 'issues': [{'path': ['package', os.environ['EXPECTED_SEGMENT']], 'message': os.environ['EXPECTED_MESSAGE'], 'code': 'invalid'}]}"
done <<'ROWS'
{"id":"Com.acme","runtime":{"kind":"process","command":""}}|{"../x":"%"}|This plugin’s name for itself is not one StorLoom can keep.|id
{"id":"secrets.json"}|{}|This plugin’s name for itself is not one StorLoom can keep.|id
{"id":7}|{}|This plugin’s name for itself is not one StorLoom can keep.|id
["com.acme.tool"]|{}|This plugin’s name for itself is not one StorLoom can keep.|id
{"id":"com.acme.tool","runtime":{"kind":"process","command":""}}|{"b":"%","a/../b":""}|The package holds a file outside the plugin: a/../b|a/../b
{"id":"com.acme.new"}|{"C:x":""}|The package holds a file outside the plugin: C:x|C:x
{"id":"com.acme.new"}|{"a\\b":""}|The package holds a file outside the plugin: a\b|a\b
{"id":"com.acme.tool"}|{"x.js":"eA==","./x.js":"eA=="}|The package holds the file x.js twice.|x.js
{"id":"com.acme.tool","runtime":{"kind":"process","command":" node"}}|{"a":"eA","b":"%"}|The package’s file a is damaged.|a
{"id":"com.acme.tool","name":"Tool","runtime":{"kind":"process","command":"bin\\run"}}|{"bin/run":""}|Tool’s program must be named alone, such as node, or be one of the plugin’s own files. “bin\run” is neither, so StorLoom will not run it.|runtime
{"id":"com.acme.tool","name":5,"runtime":{"kind":"process","command":".."}}|{}|com.acme.tool’s program must be named alone, such as node, or be one of the plugin’s own files. “..” is neither, so StorLoom will not run it.|runtime
{"id":"com.acme.tool","name":"","runtime":{"kind":"process","command":"c:node"}}|{}|’s program must be named alone, such as node, or be one of the plugin’s own files. “c:node” is neither, so StorLoom will not run it.|runtime
{"id":"com.acme.new","name":"New","runtime":{"kind":"process","command":"./bin/run"}}|{"bin/runner":""}|New’s program, “./bin/run”, is not one of the plugin’s files.|runtime
ROWS
[ "$(snapshot)" = "$before" ] || fail "a refused install changed the disk"

# 4. Files "a" and "a/b" pass the checks but cannot both be written: an input/output failure, the
#    installed plugin whole, and the next install clears what was left in .files-new.
installed() { (cd "$tool" && find package.json plugin.json files -printf '%p %y %m\n' | sort &&
  find package.json plugin.json files -type f -exec sha256sum {} + | sort); }
tool_before=$(installed)
install '{"id":"com.acme.tool"}' '{"a":"eA==","a/b":"eQ=="}'
check "a and a/b: the input/output failure" "r['error']['reason'] == 'internal' and r['error']['message'] == 'StorLoom could not read that file.' and r['error']['cause'] != ''"
[ -f "$tool/.files-new/a" ] || fail "the staging folder keeps what was written"
[ "$(installed)" = "$tool_before" ] || fail "the installed plugin changed"
cmp -s "$tool/package.json" "$work/package.expected" || fail "package.json after a failed write"
install "$manifest" "$files"
check "the next install" "r['ok']['manifest']['id'] == 'com.acme.tool'"
[ ! -e "$tool/.files-new" ] || fail "the next install left .files-new"

# 5. The list: in byte order of id; a folder that is no id, a file named like an id and an id
#    folder without package.json are left out, the last with one warning.
install '{"id":"a.bc","name":"BC"}' '{}'
install '{"id":"a.b"}' '{}'
install '{"id":"a.b-c"}' '{"old.js":"eA=="}'
mkdir -p "$plugins/Capital" "$plugins/a.c"
printf '{}' > "$plugins/Capital/package.json"
printf 'x' > "$plugins/b.c"
call storloom_plugins_list '{}'
check "the list's order and skips" "[s['manifest'].get('id') if isinstance(s['manifest'], dict) else s['manifest'] for s in r['ok']] == ['a.b', 'a.b-c', 'a.bc', 'com.acme.tool']"
check "switched off without a project" "all(s['enabled'] is False for s in r['ok'])"
warnings=$(grep -c 'storloom: the plugin in a.c could not be read: That plugin is not installed on this computer.' "$work/stderr" || true)
[ "$warnings" = 1 ] || fail "warnings for a.c: $warnings"
grep -q 'plugin in Capital\|plugin in b.c' "$work/stderr" && fail "a skipped entry was warned about"

# 6. Reinstall: the identical package keeps a run-true answer; one changed byte drops it; a
#    remembered refusal is dropped even for the identical package. Files of the old package go.
hash_bc=$(sed -n 's/.*"packageHash": "\(.*\)".*/\1/p' "$plugins/a.b-c/plugin.json")
answer() {  # answer RUN HASH ENABLED: a hand-written state with a remembered answer
  printf '{"installedAt": "x", "enabledIn": %s, "packageHash": "%s", "programAnswer": {"packageHash": "%s", "command": "node", "args": [], "run": %s}}' "$3" "$2" "$2" "$1" > "$plugins/a.b-c/plugin.json"
}
answer true "$hash_bc" '["other"]'
install '{"id":"a.b-c"}' '{"new.js":"eA=="}' later
grep -q programAnswer "$plugins/a.b-c/plugin.json" && fail "another package kept the answer"
[ ! -e "$plugins/a.b-c/files/old.js" ] && [ -f "$plugins/a.b-c/files/new.js" ] || fail "the old package's files stayed"
hash_new=$(pkg hash '{"id":"a.b-c"}' '{"new.js":"eA=="}')
answer true "$hash_new" '["other"]'
install '{"id":"a.b-c"}' '{"new.js":"eA=="}' again
printf '{\n  "installedAt": "again",\n  "enabledIn": [\n    "other"\n  ],\n  "packageHash": "%s",\n  "programAnswer": {\n    "packageHash": "%s",\n    "command": "node",\n    "args": [],\n    "run": true\n  }\n}' "$hash_new" "$hash_new" > "$work/kept.expected"
cmp -s "$plugins/a.b-c/plugin.json" "$work/kept.expected" || fail "identical reinstall: $(cat "$plugins/a.b-c/plugin.json")"
install '{"id":"a.b-c"}' '{"new.js":"eQ=="}' changed
grep -q programAnswer "$plugins/a.b-c/plugin.json" && fail "a changed byte kept the answer"
grep -q '"other"' "$plugins/a.b-c/plugin.json" || fail "a reinstall dropped enabledIn"
answer false "$(pkg hash '{"id":"a.b-c"}' '{"new.js":"eQ=="}')" '[]'
install '{"id":"a.b-c"}' '{"new.js":"eQ=="}' refused
grep -q programAnswer "$plugins/a.b-c/plugin.json" && fail "a remembered refusal survived a reinstall"

# 7. Switching: refused without a project and nothing changes; with one, on twice leaves one
#    entry in byte order and drops a refusal; off removes every copy.
state_before=$(cat "$plugins/a.b/plugin.json")
call storloom_plugins_set_enabled '{"pluginId": "a.b", "enabled": true}'
check "switching without a project" "r['error'] == {'reason': 'unavailable', 'subsystem': 'project', 'message': 'Open a project to switch a plugin on or off for it.'}"
[ "$(cat "$plugins/a.b/plugin.json")" = "$state_before" ] || fail "a refused switch wrote"
call storloom_open_project "{\"path\": \"$p\"}"
check "the project opens" "'ok' in r"
printf '{"installedAt": "t", "enabledIn": ["zz", "proj-1", "aa"], "programAnswer": {"packageHash": "h", "command": "node", "args": ["-e"], "run": false}, "extra": 1}' > "$plugins/a.b/plugin.json"
call storloom_plugins_set_enabled '{"pluginId": "a.b", "enabled": true}'
check "switched on" "r['ok'] == {'enabled': True, 'installedAt': 't', 'manifest': {'id': 'a.b'}, 'secretsSet': []}"
printf '{\n  "installedAt": "t",\n  "enabledIn": [\n    "aa",\n    "proj-1",\n    "zz"\n  ]\n}' > "$work/on.expected"
cmp -s "$plugins/a.b/plugin.json" "$work/on.expected" || fail "switched on: $(cat "$plugins/a.b/plugin.json")"
call storloom_plugins_set_enabled '{"pluginId": "a.b", "enabled": true}'
cmp -s "$plugins/a.b/plugin.json" "$work/on.expected" || fail "switched on twice"
call storloom_plugins_list '{}'
check "the list shows the switch" "[s['enabled'] for s in r['ok']] == [True, False, False, False]"
printf '{"installedAt": "t", "enabledIn": ["proj-1", "aa", "proj-1"], "programAnswer": {"packageHash": "h", "command": "node", "args": [], "run": true}}' > "$plugins/a.b/plugin.json"
call storloom_plugins_set_enabled '{"pluginId": "a.b", "enabled": false}'
check "switched off" "r['ok']['enabled'] is False"
grep -q proj-1 "$plugins/a.b/plugin.json" && fail "switching off left a copy"
grep -q '"run": true' "$plugins/a.b/plugin.json" || fail "switching off dropped a run-true answer"
call storloom_plugins_set_enabled '{"pluginId": "x.y", "enabled": true}'
check "switching a plugin that is not there" "r['error']['reason'] == 'not-found'"

# 8. Reading files: ./main.js is files/main.js; ../package.json is no file of the plugin.
call storloom_plugins_file '{"pluginId": "com.acme.tool", "path": "./main.js"}'
check "./main.js" "r['ok'] == 'bWFpbg=='"
call storloom_plugins_file '{"pluginId": "com.acme.tool", "path": "../package.json"}'
check "../package.json" "r['error'] == {'reason': 'not-found', 'message': 'That plugin has no such file.', 'subject': {'kind': 'other', 'description': 'com.acme.tool/../package.json'}}"
call storloom_plugins_file '{"pluginId": "com.acme.tool", "path": "dist"}'
check "a folder is no file" "r['error']['message'] == 'That plugin has no such file.'"
call storloom_plugins_file '{"pluginId": "Bad", "path": "main.js"}'
check "a bad id" "r['error'] == {'reason': 'not-found', 'message': 'That plugin is not installed on this computer.', 'subject': {'kind': 'extension', 'id': 'Bad'}}"
#    Links below `files` are no files of the plugin, wherever they point: at the end of the path,
#    on its way, to a file inside the plugin, or to nothing. A named pipe is none either.
mkdir -p "$work/secrets/dir"
printf 'SECRET-BYTES' > "$work/secrets/secret.txt"
printf 'SECRET-BYTES' > "$work/secrets/dir/x.js"
ln -s "$work/secrets/secret.txt" "$tool/files/leak.js"
ln -s "$work/secrets/dir" "$tool/files/linked"
ln -s main.js "$tool/files/alias.js"
ln -s "$work/secrets/none" "$tool/files/dangling.js"
mkfifo "$tool/files/pipe.js"
for path in leak.js linked/x.js alias.js dangling.js pipe.js; do
  call storloom_plugins_file "{\"pluginId\": \"com.acme.tool\", \"path\": \"$path\"}"
  check "a link or pipe is no file: $path" "r['error'] == {'reason': 'not-found', 'message': 'That plugin has no such file.', 'subject': {'kind': 'other', 'description': 'com.acme.tool/$path'}}"
done
rm "$tool/files/leak.js" "$tool/files/linked" "$tool/files/alias.js" "$tool/files/dangling.js" "$tool/files/pipe.js"

# 9. Removal; a plugin whose package.json was deleted by hand is not installed and stays.
call storloom_plugins_remove '{"pluginId": "a.bc"}'
check "remove answers null" "r == {'id': $id, 'ok': None}"
[ ! -e "$plugins/a.bc" ] || fail "the removed plugin's folder stayed"
rm "$plugins/a.b/package.json"
call storloom_plugins_remove '{"pluginId": "a.b"}'
check "removing without package.json" "r['error']['message'] == 'That plugin is not installed on this computer.'"
[ -d "$plugins/a.b/files" ] || fail "the folder without package.json went"

# 9b. A plugin's folder that is a link: the install fails with the input/output failure and the
#     folder it points at stays exactly as it was (its files not removed, nothing written there);
#     its files are not read through it. A `files` that is a link goes as a link.
out="$work/out"
mkdir -p "$out/files"
printf 'keep' > "$out/files/keep.txt"
outside() { (cd "$out" && find . -printf '%p %y %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
out_before=$(outside)
ln -s "$out" "$plugins/com.evil.linked"
install '{"id":"com.evil.linked"}' '{"a.js":"eA=="}'
check "a linked plugin folder: the install fails" "r['error']['reason'] == 'internal' and r['error']['message'] == 'StorLoom could not read that file.' and r['error']['cause'] != ''"
[ "$(outside)" = "$out_before" ] || fail "the install wrote where the plugin folder's link points"
[ -L "$plugins/com.evil.linked" ] || fail "the link itself went"
call storloom_plugins_file '{"pluginId": "com.evil.linked", "path": "keep.txt"}'
check "no file through a linked plugin folder" "r['error']['message'] == 'That plugin has no such file.'"
rm "$plugins/com.evil.linked"
mkdir -p "$plugins/com.evil.files"
ln -s "$out/files" "$plugins/com.evil.files/files"
install '{"id":"com.evil.files"}' '{"a.js":"eA=="}'
check "a linked files folder is replaced" "r['ok']['manifest'] == {'id': 'com.evil.files'}"
[ "$(outside)" = "$out_before" ] || fail "the install removed what the files link points at"
[ ! -L "$plugins/com.evil.files/files" ] && [ "$(cat "$plugins/com.evil.files/files/a.js")" = x ] ||
  fail "the linked files folder was not replaced by the package's files"
call storloom_plugins_remove '{"pluginId": "com.evil.files"}'
check "the plugin goes again" "r == {'id': $id, 'ok': None}"
harness_stop

# 10. No session bus at all: every secret operation answers the keychain failure with its
#     warning, and secrets.json (still of the earlier form) is not rewritten.
printf '{"com.acme.tool": {"apiKey": "nb-SECRET"}}' > "$plugins/secrets.json"
cp -p "$plugins/secrets.json" "$work/secrets.before"
refusal='{"message":"StorLoom could not reach your Keychain, where it keeps plugins’ secrets. Try again in a moment.","reason":"unavailable","subsystem":"keychain"}'
n=0
for request in \
  '{"id": 1, "cmd": "storloom_plugins_set_secret", "args": {"pluginId": "com.acme.tool", "key": "apiKey", "value": "v-SECRET"}}' \
  '{"id": 1, "cmd": "storloom_plugins_set_secret", "args": {"pluginId": "com.acme.tool", "key": "apiKey", "value": null}}' \
  '{"id": 1, "cmd": "storloom_plugins_secrets", "args": {"pluginId": "com.acme.tool"}}'; do
  n=$((n + 1))
  printf '%s\n' "$request" | env DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" "$harness" \
    > "$work/nobus$n.out" 2> "$work/nobus$n.err"
  grep -qxF "{\"id\":1,\"error\":$refusal}" "$work/nobus$n.out" || fail "no bus $n: not the keychain refusal"
  [ "$(grep -c 'storloom_desktop::plugins.*storloom: the Keychain refused a plugin secret: ' "$work/nobus$n.err")" -eq 1 ] \
    || fail "no bus $n: not exactly one warning"
  cmp -s "$plugins/secrets.json" "$work/secrets.before" || fail "no bus $n: secrets.json was rewritten"
  cat "$work/nobus$n.err" >> "$work/stderr"
done
printf '%s\n' '{"id": 1, "cmd": "storloom_plugins_list", "args": {}}' \
  | env DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" "$harness" > "$work/nobus-list.out" 2>> "$work/stderr"
reply=$(cat "$work/nobus-list.out")
check "the list still names the earlier form's key" "r['ok'][-1]['secretsSet'] == ['apiKey']"
grep -q 'v-SECRET' "$work/stderr" && fail "a value reached the log"
found=$(grep -rl 'v-SECRET' "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" 2>/dev/null || true)
[ -z "$found" ] || fail "a value lies in: $found"
finish
