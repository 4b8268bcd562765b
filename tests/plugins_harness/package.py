# Packages for the plugins harness test, and the package hash computed on its own (the framing of
# the package format, over a canonical manifest text written out by hand).
#   package.py request ID MANIFEST_TEXT FILES_JSON INSTALLED_AT  one install request line
#   package.py hash CANONICAL_MANIFEST FILES_JSON                the hash of decoded files
#   package.py b64 TEXT                                          standard Base64 of the text
import base64, hashlib, json, sys


def piece(data):
    return len(data).to_bytes(8, "big") + data


def normalized(path):
    parts = [p for p in path.split("/") if p not in ("", ".")]
    return "/".join(parts)


mode = sys.argv[1]
if mode == "request":
    ident, manifest, files, installed_at = sys.argv[2:6]
    print('{"id": %s, "cmd": "storloom_plugins_install", "args": {"manifest": %s, "files": %s, '
          '"installedAt": %s}}' % (ident, manifest, files, json.dumps(installed_at)))
elif mode == "hash":
    canonical, files = sys.argv[2], json.loads(sys.argv[3])
    pairs = sorted((normalized(p).encode(), base64.b64decode(v)) for p, v in files.items())
    data = piece(b"storloom-plugin-package/1") + piece(canonical.encode())
    for path, content in pairs:
        data += piece(path) + piece(content)
    print(hashlib.sha256(data).hexdigest())
elif mode == "b64":
    print(base64.b64encode(sys.argv[2].encode()).decode())
