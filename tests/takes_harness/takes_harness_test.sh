#!/bin/sh
# Voice-over takes through storloom-harness on a real project folder: kept (keyed and named) with
# their checks in order, held names, removal (links lose only the link), reveal (recorded by the
# harness), the playback address, and the studio exchange with its guards.
harness=$1
write_wav=$2
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
mkdir -p "$p"
printf '{"name": "Takes"}' > "$p/project.storloom.json"
"$write_wav" "$work/a.wav" 0.05 440
"$write_wav" "$work/b.wav" 0.08 660
b64() { "$python" -c 'import base64, sys; print(base64.b64encode(open(sys.argv[1], "rb").read()).decode())' "$1"; }
b64text() { printf '%s' "$1" | "$python" -c 'import base64, sys; print(base64.b64encode(sys.stdin.buffer.read()).decode())'; }
oid() { "$python" -c 'import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest())' "$1"; }
A=$(b64 "$work/a.wav")
B=$(b64 "$work/b.wav")
OGG=$(b64text 'OggS and more')
call() { ask "$1" "{\"id\": $1, \"cmd\": \"$2\", \"args\": $3}"; }
same() { cmp -s "$1" "$2" || fail "$3"; }
refused() {  # refused TEXT ARG MESSAGE [ISSUE MESSAGE]
  check "$1" "r['error'] == {'reason': 'invalid', 'message': '''$3''', 'issues': [{'code': 'invalid', 'message': '''${4:-$3}''', 'path': ['$2']}]}"
}
revealed="$work/revealed.txt"
harness_start "$work/takes.out" STORLOOM_HARNESS_REVEALED="$revealed"

call 1 storloom_audio_held '{"locale": "en"}'
check "no project open" "r['error']['reason'] == 'unavailable' and r['error']['subsystem'] == 'project'"
call 2 storloom_open_project "{\"path\": \"$p\"}"
check "the project opens" '"ok" in r'

# 1. Kept: keyed without a name; named whatever assetKey holds.
call 10 storloom_audio_save "{\"assetKey\": \"3f2a9c0e__line-text\", \"locale\": \"en\", \"format\": \"wav\", \"data\": \"$A\"}"
check "a keyed take" "r['ok'] == {'asset': '3f2a9c0e__line-text_en.wav'}"
same "$p/audio/3f2a9c0e__line-text_en.wav" "$work/a.wav" "the keyed take is not the bytes sent"
call 11 storloom_audio_save "{\"assetKey\": \"\", \"name\": \"Narrator_intro\", \"locale\": \"en\", \"format\": \"wav\", \"data\": \"$A\"}"
check "a named take" "r['ok'] == {'asset': 'en/Narrator_intro_en.wav'}"
same "$p/audio/en/Narrator_intro_en.wav" "$work/a.wav" "the named take is not the bytes sent"

# 2. The checks in their order: the first failure answers, and nothing is written.
before=$(find "$p/audio" | sort)
n=20
while IFS='|' read -r args arg message issue; do
  n=$((n + 1))
  call $n storloom_audio_save "$args"
  refused "save refused: $args" "$arg" "$message" "$issue"
done <<ROWS
{"assetKey": "3f2a9c0e__line-text", "locale": "1en", "format": "wav", "data": "%%%"}|data|This take arrived damaged, so StorLoom did not keep it.|not base64
{"assetKey": "k", "locale": "en", "format": "wav", "data": "UklGRg"}|data|This take arrived damaged, so StorLoom did not keep it.|not base64
{"assetKey": "Upper", "locale": "1en", "format": "wav", "data": "$A"}|assetKey|StorLoom cannot keep a take for that line.
{"assetKey": "k", "name": "two words", "locale": "1en", "format": "wav", "data": "$A"}|name|StorLoom cannot keep a take under that name.
{"assetKey": "k", "locale": "1en", "format": "WAV", "data": "$A"}|locale|StorLoom cannot keep a take for that language.
{"assetKey": "k", "locale": "en", "format": "WAV", "data": "$A"}|format|StorLoom keeps takes as WAV, Ogg or MP3, and this is none of them.
{"assetKey": "k", "locale": "en", "format": "ogg", "data": ""}|data|A take with no sound in it was not kept.
{"assetKey": "k", "locale": "en", "format": "ogg", "data": "$A"}|data|This take is not the OGG file it says it is, so StorLoom did not keep it.
{"assetKey": "3f2a9c0e__line-text", "locale": "en", "format": "mp3", "data": "/+s="}|format|This line already has a take in WAV, which a generated take never replaces.
{"assetKey": "x", "name": "Narrator_intro", "locale": "en", "format": "ogg", "data": "$OGG"}|format|This line already has a take in WAV, which a generated take never replaces.
ROWS
[ "$(find "$p/audio" | sort)" = "$before" ] || fail "a refused take left something behind"

# 3. The same format replaces.
call 40 storloom_audio_save "{\"assetKey\": \"3f2a9c0e__line-text\", \"locale\": \"en\", \"format\": \"wav\", \"data\": \"$B\"}"
check "the same format replaces" "r['ok'] == {'asset': '3f2a9c0e__line-text_en.wav'}"
same "$p/audio/3f2a9c0e__line-text_en.wav" "$work/b.wav" "the take was not replaced"

# 4. Held names: the three-file case, names outside the rules, folders and links passed over.
cp "$work/a.wav" "$p/audio/intro_de.wav"
mkdir -p "$p/audio/de/folder_de.wav"
cp "$work/a.wav" "$p/audio/de/intro_de.ogg"
cp "$work/a.wav" "$p/audio/de/_de.wav"
cp "$work/a.wav" "$p/audio/de/Scene one_de.mp3"
ln -s ../intro_de.wav "$p/audio/de/linked_de.wav"
call 50 storloom_audio_held '{"locale": "de"}'
check "held names" "r['ok'] == {'names': ['Scene one', 'intro']}"
call 51 storloom_audio_held '{"locale": "1en"}'
check "no names for a locale that is none" "r['ok'] == {'names': []}"
rm "$p/audio/de/Scene one_de.mp3"

# 5. The playback address (the harness manages the asset scope as the window does).
call 55 storloom_audio_stream_url '{"string": "x", "locale": "en", "name": "Narrator_intro"}'
check "the playback address" "r['ok']['url'] == 'asset://localhost/$p/audio/en/Narrator_intro_en.wav' and r['ok']['mimeType'] == 'audio/wav'"

# 6. Reveal records the resolved path; a line without a take answers the not-found.
mkdir -p "$p/audio/fr"
cp "$work/a.wav" "$p/audio/target_fr.wav"
ln -s ../target_fr.wav "$p/audio/fr/Linked_fr.wav"
call 60 storloom_audio_reveal '{"string": "x", "locale": "fr", "name": "Linked"}'
check "reveal answers null" "r['ok'] is None"
call 61 storloom_audio_reveal '{"string": "a-b#c.d", "locale": "fr"}'
check "no take to reveal" "r['error'] == {'reason': 'not-found', 'message': 'Nobody has recorded this line yet.', 'subject': {'assetKey': 'ab__c-d', 'kind': 'audio'}}"
[ "$(cat "$revealed")" = "$p/audio/target_fr.wav" ] || fail "revealed: $(cat "$revealed")"

# 7. Remove: named then keyed; a take under the voice-over stem stays; a link loses only itself.
mkdir -p "$p/audio/vo/scene"
cp "$work/a.wav" "$p/audio/vo/scene/line.1_en.wav"
call 70 storloom_audio_remove '{"string": "scene.line.1", "locale": "en"}'
check "the voice-over stem is never removed" "r['ok'] == {'removed': []}"
[ -f "$p/audio/vo/scene/line.1_en.wav" ] || fail "the voice-over stem take was removed"
call 71 storloom_audio_remove '{"string": "3f2a-9c0e#line.text", "locale": "en", "name": "Narrator_intro"}'
check "named then keyed" "r['ok'] == {'removed': ['en/Narrator_intro_en.wav', '3f2a9c0e__line-text_en.wav']}"
[ ! -e "$p/audio/en/Narrator_intro_en.wav" ] && [ ! -e "$p/audio/3f2a9c0e__line-text_en.wav" ] ||
  fail "the removed takes are still there"
call 72 storloom_audio_remove '{"string": "x", "locale": "fr", "asset": "fr/Linked_fr.wav"}'
check "a linked take" "r['ok'] == {'removed': ['fr/Linked_fr.wav']}"
[ ! -L "$p/audio/fr/Linked_fr.wav" ] || fail "the link is still there"
same "$p/audio/target_fr.wav" "$work/a.wav" "removing a link took the file it names"
call 73 storloom_audio_remove '{"string": "x", "locale": "1en", "name": "intro"}'
check "an invalid locale removes nothing" "r['ok'] == {'removed': []}"

# 8. The studio takes: every take without bytes; by path with bytes, once each.
call 80 storloom_studio_takes '{}'
check "every take, no bytes" "[t['path'] for t in r['ok']['takes']] == ['audio/de/intro_de.ogg', 'audio/intro_de.wav', 'audio/target_fr.wav'] and all(set(t) == {'path', 'oid', 'size'} for t in r['ok']['takes'])"
check "oid and size" "r['ok']['takes'][2]['oid'] == '$(oid "$work/a.wav")' and r['ok']['takes'][2]['size'] == $(wc -c < "$work/a.wav")"
call 81 storloom_studio_takes '{"paths": []}'
check "an empty list" "r['ok'] == {'takes': []}"
call 82 storloom_studio_takes '{"paths": ["audio/target_fr.wav", "audio/none_en.wav", "audio/target_fr.wav", "audio/vo/scene/line.1_en.wav"]}'
check "named paths, with bytes" "r['ok'] == {'takes': [{'path': 'audio/target_fr.wav', 'oid': '$(oid "$work/a.wav")', 'size': $(wc -c < "$work/a.wav"), 'base64': '$A'}]}"

# 9. Writing recordings: the guards as one table.
A_OID=$(oid "$work/a.wav")
B_OID=$(oid "$work/b.wav")
UPPER=$(printf '%s' "$A_OID" | tr 'a-f' 'A-F')
untracked='StorLoom could not keep track of one of those files, so nothing was changed.'
n=90
while IFS='|' read -r recordings expected; do
  n=$((n + 1))
  call $n storloom_write_recordings "{\"recordings\": $recordings}"
  check "write_recordings $recordings" "$expected"
done <<ROWS
[{"path": "audio/target_fr.wav", "base64": "$B", "ifOid": "$UPPER"}]|r['error'] == {'reason': 'invalid', 'message': '$untracked', 'issues': [{'message': 'not a SHA-256 in lowercase hex', 'path': 'audio/target_fr.wav'}]}
[{"path": "audio/target_fr.wav", "base64": "$B", "ifOid": null}]|r['ok'] == {'written': [], 'skipped': ['audio/target_fr.wav']}
[{"path": "audio/target_fr.wav", "base64": "$B", "ifOid": "$B_OID"}]|r['ok'] == {'written': [], 'skipped': ['audio/target_fr.wav']}
[{"path": "audio/target_fr.wav", "base64": "$B", "ifOid": "$A_OID"}]|r['ok'] == {'written': ['audio/target_fr.wav'], 'skipped': []}
[{"path": "audio/target_fr.wav", "base64": "$A"}]|r['ok'] == {'written': ['audio/target_fr.wav'], 'skipped': []}
[{"path": "audio/twice_en.wav", "base64": "$A", "ifOid": null}, {"path": "audio/twice_en.wav", "base64": "$B", "ifOid": null}]|r['ok'] == {'written': ['audio/twice_en.wav'], 'skipped': ['audio/twice_en.wav']}
ROWS
same "$p/audio/target_fr.wav" "$work/a.wav" "the guarded writes left the wrong take"
same "$p/audio/twice_en.wav" "$work/a.wav" "the second of one path twice was written"

# 10. Refusals before any write: nothing is changed, also for the valid recordings before them.
not_take() { echo "r['error']['reason'] == 'invalid' and r['error']['message'] == 'StorLoom did not bring in the takes, because $1 is not a voice-over take. Nothing was changed.' and r['error']['issues'] == [{'message': 'not a voice-over take', 'path': '$2'}]"; }
long="audio/$("$python" -c 'print("a" * 200)')_en.wav"
n=110
while IFS='|' read -r recordings expected; do
  n=$((n + 1))
  call $n storloom_write_recordings "{\"recordings\": [{\"path\": \"audio/first_en.wav\", \"base64\": \"$A\"}, $recordings]}"
  check "refused: $recordings" "$expected"
done <<ROWS
{"path": "audio/x_en.wav", "base64": "$OGG"}|$(not_take audio/x_en.wav audio/x_en.wav)
{"path": "audio/x_en.wav", "base64": "UklGRg"}|$(not_take audio/x_en.wav audio/x_en.wav)
{"path": "audio/x_1en.wav", "base64": "$A"}|$(not_take audio/x_1en.wav audio/x_1en.wav)
{"path": "audio/a\\nb_en.wav", "base64": "$A"}|$(not_take 'audio/a?b_en.wav' 'audio/a\\nb_en.wav')
{"path": "$long", "base64": "$A"}|$(not_take "$(printf '%s' "$long" | cut -c1-120)" "$long")
ROWS
[ ! -e "$p/audio/first_en.wav" ] || fail "a valid recording before a refused one was written"

# 11. A missing language folder is made.
call 130 storloom_write_recordings "{\"recordings\": [{\"path\": \"audio/pt-BR/Line_pt-BR.wav\", \"base64\": \"$A\"}]}"
check "a new language folder" "r['ok'] == {'written': ['audio/pt-BR/Line_pt-BR.wav'], 'skipped': []}"
same "$p/audio/pt-BR/Line_pt-BR.wav" "$work/a.wav" "the take in a new folder is not the bytes sent"

harness_stop
finish
