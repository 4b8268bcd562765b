#!/bin/sh
# Notebook pictures through storloom-harness: kept and read back, and fetched with the real
# /usr/bin/curl from a small HTTP server on 127.0.0.1 (the harness's loopback allowance set).
harness=$1
. "$(dirname "$0")/../support/harness_lib.sh"

# The server: its port, and the path of every request it received.
requests="$work/requests.log"
: > "$requests"
"$python" "$(dirname "$0")/picture_server.py" "$work/port" "$requests" 2>> "$work/stderr" &
server_pid=$!
trap 'status=$?; kill "$server_pid" 2>/dev/null; harness_kill; [ "$status" -eq 0 ] || show_outputs; rm -rf "$work"' EXIT
wait_until "the server's port" test -s "$work/port"
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
requested() { grep -qx -- "$1" "$requests"; }

p="$work/project"
mkdir -p "$p"
printf '{"name": "Pictures"}' > "$p/project.storloom.json"
# The server's PNG, and the name a paste of those bytes gets.
"$python" -c "
import sys; sys.path.insert(0, sys.argv[1])
import picture_server
open(sys.argv[2], 'wb').write(picture_server.picture_bytes())" "$(dirname "$0")" "$work/pic.png"
png_name=$("$python" -c "
import hashlib, sys
print('notebook/images/' + hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()[:16] + '.png')
" "$work/pic.png")
png_b64=$("$python" -c "import base64, sys; print(base64.b64encode(open(sys.argv[1], 'rb').read()).decode())" "$work/pic.png")

fetch() {  # fetch ID ADDRESS
  ask "$1" "{\"id\": $1, \"cmd\": \"storloom_page_image_fetch\", \"args\": {\"address\": \"$2\"}}"
}
too_large='That picture is larger than 20 MB, so StorLoom did not keep it.'
not_public='StorLoom fetches pictures only from the public web, not from this computer or a local network.'
could_not='StorLoom could not fetch that picture. Check the address, or save the picture and add the file instead.'

harness_start "$work/allowed.out" STORLOOM_HARNESS_ALLOW_LOOPBACK_FETCH=1

# 1. Without a project the download still happens, and then no project is answered.
fetch 1 "$base/pic.png"
check "no project open" "r['error']['reason'] == 'unavailable' and r['error']['subsystem'] == 'project' and r['error']['message'] == 'No project is open yet. Choose a project folder to get started.'"
requested /pic.png || fail "the picture was not downloaded without a project"

ask 2 "{\"id\": 2, \"cmd\": \"storloom_open_project\", \"args\": {\"path\": \"$p\"}}"
check "the project opens" '"ok" in r'

# 2. A PNG is kept byte for byte under the name a paste of it gets; by IP and by name.
fetch 3 "$base/pic.png"
check "the fetched picture's name" "r['ok'] == {'path': '$png_name'}"
cmp -s "$p/$png_name" "$work/pic.png" || fail "the kept picture is not the served bytes"
ask 4 "{\"id\": 4, \"cmd\": \"storloom_page_image_save\", \"args\": {\"data\": \"$png_b64\"}}"
check "a paste of the same bytes gets the same name" "r['ok'] == {'path': '$png_name'}"
ask 5 "{\"id\": 5, \"cmd\": \"storloom_page_image_read\", \"args\": {\"path\": \"$png_name\"}}"
check "the kept picture reads back" "r['ok'] == 'data:image/png;base64,$png_b64'"
rm -f "$p/$png_name"
fetch 6 "http://localhost:$port/pic.png"
check "localhost, a name, is fetched pinned" "r['ok'] == {'path': '$png_name'}"
cmp -s "$p/$png_name" "$work/pic.png" || fail "the picture fetched by name is not the served bytes"

# 3. Three redirects and then the picture; a fourth redirect is refused.
fetch 7 "$base/r3"
check "three redirects end in the picture" "r['ok'] == {'path': '$png_name'}"
for n in 3 2 1 0; do requested "/r$n" || fail "no request for /r$n"; done
fetch 8 "$base/r4"
check "a fourth redirect is refused" "r['error']['reason'] == 'unavailable' and r['error']['message'] == '$could_not'"
[ "$(grep -cx '/r0' "$requests")" -eq 1 ] || fail "the fourth redirect was followed"

# 4. A 404.
fetch 9 "$base/missing"
check "a 404 is refused" "r['error']['subsystem'] == 'web' and r['error']['message'] == '$could_not'"

# 5. Exactly 20 MiB is kept; one byte more is too large, announced or not.
fetch 10 "$base/exact"
check "exactly 20 MiB is kept" "r['ok']['path'].endswith('.png')"
exact=$(value "r['ok']['path']")
[ "$(wc -c < "$p/$exact")" -eq 20971520 ] || fail "the 20 MiB picture was not kept whole"
before=$(find "$p/notebook/images" -type f | wc -l)
fetch 11 "$base/over"
check "20 MiB + 1 announced is too large" "r['error']['reason'] == 'invalid' and r['error']['message'] == '$too_large' and r['error']['issues'][0]['path'] == ['data']"
fetch 12 "$base/over-unannounced"
check "20 MiB + 1 unannounced is too large" "r['error']['reason'] == 'invalid' and r['error']['message'] == '$too_large'"
[ "$(find "$p/notebook/images" -type f | wc -l)" -eq "$before" ] || fail "a refused picture was kept"

# 6. A redirect to 0.0.0.0 is refused before any request goes there.
fetch 13 "$base/to-zero"
check "a redirect to 0.0.0.0 is not public" "r['error']['reason'] == 'invalid' and r['error']['message'] == '$not_public'"
requested /zero-target && fail "the redirect to 0.0.0.0 was fetched"
harness_stop

# 7. Without the allowance this computer is not the public web: nothing is requested.
harness_start "$work/plain.out"
fetch 20 "$base/plain-target"
check "127.0.0.1 is refused without the allowance" "r['error']['reason'] == 'invalid' and r['error']['message'] == '$not_public'"
fetch 21 "http://localhost:$port/plain-target"
check "localhost is refused without the allowance" "r['error']['message'] == '$not_public'"
harness_stop
requested /plain-target && fail "the server was asked without the allowance"

finish
