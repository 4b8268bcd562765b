#!/bin/sh
# Waveform peaks through storloom-harness on real project folders: the exact answer for a small
# WAV take (mixed and per channel), samplesPerPeak's refusals, the cache in the index (answered
# from the row, replaced after a rewrite, one row per layout and resolution), a store that fails
# (the peaks still answered and a warning logged), a decode held while another project is
# opened or the project closed, and the format of WAV, Ogg and MP3 takes.
harness=$1
write_frames=$2
. "$(dirname "$0")/../support/harness_lib.sh"

p="$work/project"
q="$work/other"
mkdir -p "$p" "$q"
printf '{"name": "Peaks"}' > "$p/project.storloom.json"
printf '{"name": "Other"}' > "$q/project.storloom.json"
take="$p/audio/scene1__line_en.wav"
# Three stereo frames at 1000 Hz: (0.5, -0.5), (0.25, 0.75), (-1, 1).
"$write_frames" "$take" 2 1000 0.5 -0.5 0.25 0.75 -1 1
"$write_frames" "$q/audio/scene1__line_en.wav" 1 1000 0.25
db="$p/.storloom/cache/index.db"
other_db="$q/.storloom/cache/index.db"
fingerprint() { "$python" -c 'import os, sys; s = os.stat(sys.argv[1]); print("%d:%d" % (s.st_size, s.st_mtime_ns))' "$1"; }
peaks() {  # peaks ID EXTRA-ARGS
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\"$2}}"
}
rows() { sql "$1" "SELECT samples_per_peak, per_channel, fingerprint, hex(data) FROM peaks ORDER BY 1, 2"; }
hold="$work/hold"
harness_start "$work/peaks.out" STORLOOM_HARNESS_HOLD_PEAKS="$hold"

peaks 1 ''
check "no project open" "r['error']['reason'] == 'unavailable' and r['error']['subsystem'] == 'project'"
ask 2 "{\"id\": 2, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'

# 1. The exact answers, keys in code-point order.
fp=$(fingerprint "$take")
asset="{\"assetKey\":\"scene1__line\",\"durationMs\":3,\"fingerprint\":\"$fp\",\"format\":\"wav\",\"locale\":\"en\",\"resolution\":\"convention\"}"
peaks 3 ''
[ "$reply" = "{\"id\":3,\"ok\":{\"asset\":$asset,\"channels\":1,\"peaksBase64\":\"AEA=\",\"sampleRate\":1000,\"samplesPerPeak\":256}}" ] ||
  fail "the mixed answer: $reply"
peaks 4 ', "perChannel": true'
[ "$reply" = "{\"id\":4,\"ok\":{\"asset\":$asset,\"channels\":2,\"peaksBase64\":\"gUDAfw==\",\"sampleRate\":1000,\"samplesPerPeak\":256}}" ] ||
  fail "the per-channel answer: $reply"
[ "$(rows "$db")" = "256|0|$fp|0040
256|1|$fp|8140C07F" ] || fail "one row for each layout: $(rows "$db")"

# 2. samplesPerPeak: finer than 256 refused with its issue, negative numbers included; omitted
# and null mean 256; a fraction is the wrong type.
ask 10 "{\"id\": 10, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": 255}}"
out_of_range="r['error'] == {'reason': 'invalid', 'message': 'StorLoom does not store more waveform detail than this.', 'issues': [{'code': 'out-of-range', 'message': 'finer than the stored resolution', 'path': ['samplesPerPeak']}]}"
check "255 is refused" "$out_of_range"
ask 11 "{\"id\": 11, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": -1}}"
check "-1 is read, then refused" "$out_of_range"
ask 14 "{\"id\": 14, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": -9223372036854775808}}"
check "the least signed 64-bit number is read, then refused" "$out_of_range"
ask 15 "{\"id\": 15, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": 9223372036854775808}}"
check "beyond the signed 64-bit range is the wrong type" "r['error'].startswith('invalid args \`samplesPerPeak\` for command \`storloom_audio_peaks\`')"
ask 12 "{\"id\": 12, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": 2.5}}"
check "a fraction is the wrong type" "r['error'].startswith('invalid args \`samplesPerPeak\` for command \`storloom_audio_peaks\`')"
ask 13 "{\"id\": 13, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": null}}"
check "null means 256" "r['ok']['samplesPerPeak'] == 256 and r['ok']['peaksBase64'] == 'AEA='"

# 3. A second request is answered from the row, not decoded again.
sql "$db" "UPDATE peaks SET data = X'7F7F' WHERE samples_per_peak = 256 AND per_channel = 0"
peaks 20 ''
check "answered from the row" "r['ok']['peaksBase64'] == 'f38=' and r['ok']['asset']['fingerprint'] == '$fp'"

# A row whose peaks are not a BLOB is a failure of the index, not a waveform.
sql "$db" "UPDATE peaks SET data = 'text' WHERE samples_per_peak = 256 AND per_channel = 0"
peaks 23 ''
check "a row of the wrong type" "r['error']['reason'] == 'internal' and r['error']['message'] == 'StorLoom could not read its own index for this project. Restarting StorLoom rebuilds it.' and 'cause' in r['error']"

# 4. A rewritten take (one frame more) is decoded again and its row replaced.
"$write_frames" "$take" 2 1000 0.5 -0.5 0.25 0.75 -1 1 0.75 0.75
fp2=$(fingerprint "$take")
peaks 21 ''
check "the rewritten take is decoded again" "r['ok']['peaksBase64'] == 'AF8=' and r['ok']['asset']['fingerprint'] == '$fp2' and r['ok']['asset']['durationMs'] == 4"
[ "$(sql "$db" "SELECT fingerprint, hex(data) FROM peaks WHERE samples_per_peak = 256 AND per_channel = 0")" = "$fp2|005F" ] ||
  fail "the row was not replaced: $(rows "$db")"

# 5. Another resolution gets a row of its own.
peaks 22 ', "samplesPerPeak": 512'
check "512 frames a peak" "r['ok']['samplesPerPeak'] == 512 and r['ok']['peaksBase64'] == 'AF8='"
[ "$(sql "$db" "SELECT samples_per_peak || '/' || per_channel FROM peaks ORDER BY 1" | tr '\n' ' ')" = "256/0 256/1 512/0 " ] ||
  fail "one row per layout and resolution: $(rows "$db")"

# 6. A store that fails for real: the peaks are answered, a warning logged, no row kept.
sql "$db" "CREATE TRIGGER refuse_peaks BEFORE INSERT ON peaks BEGIN SELECT RAISE(ABORT, 'no peaks wanted here'); END"
peaks 30 ', "samplesPerPeak": 1024'
check "the peaks despite the failed store" "r['ok']['samplesPerPeak'] == 1024 and r['ok']['peaksBase64'] == 'AF8='"
grep -q "warning.*waveform of audio/scene1__line_en.wav was not kept.*no peaks wanted here" "$work/stderr" ||
  fail "no warning about the failed store"
[ "$(sql "$db" "SELECT count(*) FROM peaks WHERE samples_per_peak = 1024")" = 0 ] || fail "a row of the failed store"
sql "$db" "DROP TRIGGER refuse_peaks"

# 7. A decode held while another project opens: the peaks of the first are answered and kept in
# neither index.
touch "$hold"
send "{\"id\": 40, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\", \"samplesPerPeak\": 2048}}"
wait_until "the held decode" test -f "$hold.reached"
ask 41 "{\"id\": 41, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$q\"}}"
check "the other project opens" '"ok" in r'
rm -f "$hold" "$hold.reached"
await_answer 40
check "the first project's peaks" "r['ok']['peaksBase64'] == 'AF8=' and r['ok']['asset']['fingerprint'] == '$fp2'"
[ "$(sql "$other_db" "SELECT count(*) FROM peaks")" = 0 ] || fail "the peaks went to the other project's index"
[ "$(sql "$db" "SELECT count(*) FROM peaks WHERE samples_per_peak = 2048")" = 0 ] || fail "the peaks were kept after the project changed"

# 8. A decode held while the project closes answers that no project is open.
touch "$hold"
send "{\"id\": 50, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"scene1#line\", \"locale\": \"en\"}}"
wait_until "the held decode" test -f "$hold.reached"
ask 51 '{"id": 51, "cmd": "storloom_close_project", "args": {}}'
rm -f "$hold" "$hold.reached"
await_answer 50
check "no project is open at the store" "r['error'] == {'reason': 'unavailable', 'subsystem': 'project', 'message': 'No project is open yet. Choose a project folder to get started.'}"

# 9. Each kind of take names its own format, in the answer and in its row (one second of a sine,
# encoded here). A row naming another format, as an earlier fault kept them, is a miss: the take
# is decoded again and the row replaced.
"$python" - "$work/sine.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(44100)
    out.writeframes(b"".join(struct.pack("<h", round(16384 * math.sin(2 * math.pi * 440 * i / 44100)))
                             for i in range(44100)))
PY
cp "$work/sine.wav" "$p/audio/wv__x_en.wav"
oggenc -Q -o "$p/audio/og__x_en.ogg" "$work/sine.wav" || fail "oggenc"
lame --quiet "$work/sine.wav" "$p/audio/mp__x_en.mp3" || fail "lame"
ask 60 "{\"id\": 60, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens again" '"ok" in r'
format_row() { sql "$db" "SELECT format FROM peaks WHERE asset_key = '$1__x' AND samples_per_peak = 256 AND per_channel = 0"; }
n=60
for take in "wv wav" "og ogg" "mp mp3"; do
  set -- $take
  n=$((n + 1))
  ask $n "{\"id\": $n, \"cmd\": \"storloom_audio_peaks\", \"args\": {\"string\": \"$1#x\", \"locale\": \"en\"}}"
  check "$2: the answer's format" "r['ok']['asset']['format'] == '$2' and r['ok']['sampleRate'] == 44100"
  [ "$(format_row "$1")" = "$2" ] || fail "$2: the row's format: $(format_row "$1")"
done
sql "$db" "UPDATE peaks SET format = 'wav', data = X'01' WHERE asset_key = 'og__x'"
ask 70 '{"id": 70, "cmd": "storloom_audio_peaks", "args": {"string": "og#x", "locale": "en"}}'
check "a row of the wrong format is decoded again" "r['ok']['asset']['format'] == 'ogg' and r['ok']['peaksBase64'] != 'AQ=='"
[ "$(sql "$db" "SELECT format, length(data) > 1 FROM peaks WHERE asset_key = 'og__x'")" = "ogg|1" ] ||
  fail "the row of the wrong format was not replaced: $(sql "$db" "SELECT format, hex(data) FROM peaks WHERE asset_key = 'og__x'")"

harness_stop
finish
