#!/usr/bin/env python3
"""Plugin programs through storloom-harness: consent asked once and remembered, the running
program answered again, a start from a project the plugin is off for, "Keep off" until switched
on again, the program's PATH without relative entries, changed files, and no program left after
the end of the input. The program is program_fixture; waits are bounded and generous."""
import base64
import json
import os
import shutil
import socket
import sys
import tempfile

HARNESS, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PATIENCE = 60
# The shared client is imported from the source tree, which stays free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness as Client, check, failures  # noqa: E402


class Harness(Client):
    def __init__(self, work, answers, path):
        with open(work + "/dialogs", "w") as f:
            f.write("\n".join(answers) + "\n")
        super().__init__(HARNESS, work, {
            "STORLOOM_HARNESS_DIALOGS": work + "/dialogs", "PATH": path,
            # Inherited values are replaced for the program.
            "STORLOOM_PLUGIN_PORT": "1", "STORLOOM_PLUGIN_TOKEN": "inherited"},
            cwd=work, patience=PATIENCE)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def project(work, name, ident):
    os.makedirs(work + "/" + name)
    with open(work + "/" + name + "/project.storloom.json", "w") as f:
        f.write('{"id": "%s", "name": "%s"}' % (ident, name))
    return work + "/" + name


MANIFEST = {"id": "com.acme.tool", "name": "Tool",
            "runtime": {"kind": "process", "command": "plugin-fixture", "args": ["serve"]}}


def setup(work):
    """A bin folder with the fixture, and a relative one that must never be used."""
    os.makedirs(work + "/bin")
    os.symlink(FIXTURE, work + "/bin/plugin-fixture")
    os.makedirs(work + "/relbin")
    with open(work + "/relbin/plugin-fixture", "w") as f:
        f.write("#!/bin/sh\ntouch '%s/relative-ran'\n" % work)
    os.chmod(work + "/relbin/plugin-fixture", 0o755)
    return "relbin:" + work + "/bin:.:" + os.environ.get("PATH", "/usr/bin:/bin")


def report(work):
    values = {}
    with open(work + "/data/org.storloom.app/plugins/com.acme.tool/program.log") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def state(work):
    with open(work + "/data/org.storloom.app/plugins/com.acme.tool/plugin.json") as f:
        return json.load(f)


def post(url, token):
    host, port = url[len("http://"):].split(":")
    with socket.create_connection((host, int(port)), timeout=PATIENCE) as s:
        s.sendall(("POST /storloom HTTP/1.1\r\nHost: %s:%s\r\nauthorization: Bearer %s\r\n"
                   "Content-Length: 2\r\n\r\n{}" % (host, port, token)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def listening(url):
    port = int(url.rsplit(":", 1)[1])
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def processes_with(token):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("STORLOOM_PLUGIN_TOKEN=" + token).encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def remembered_and_running(work):
    path = setup(work)
    novel = project(work, "novel", "proj-1")
    other = project(work, "other", "proj-2")
    h = Harness(work, ["yes"], path)
    h.ok("storloom_open_project", {"path": novel})
    h.ok("storloom_plugins_install", {"manifest": MANIFEST, "files": {"main.js": b64("x")},
                                      "installedAt": "2026-01-01T00:00:00Z"})
    h.ok("storloom_plugins_set_enabled", {"pluginId": "com.acme.tool", "enabled": True})
    first = h.ok("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
    got = report(work)
    check("url names the program's port", first["url"] == "http://127.0.0.1:" + got["port"], got)
    check("token is the program's", first["token"] == got["token"])
    check("no relative PATH entry reaches the program",
          all(e.startswith("/") for e in got["path"].split(":")) and
          got["path"].split(":")[0] == work + "/bin", got["path"])
    check("the relative folder's program never ran", not os.path.exists(work + "/relative-ran"))
    check("the program runs in its files folder",
          got["cwd"] == os.path.realpath(work + "/data/org.storloom.app/plugins/com.acme.tool/files"))
    answer = state(work).get("programAnswer", {})
    check("the answer is recorded", answer.get("run") is True and answer.get("args") == ["serve"],
          answer)
    # The only scripted answer is used up: a second dialog would answer no.
    second = h.ok("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
    check("a second start answers the running program", second == first, second)
    reply = post(first["url"], first["token"])
    check("the window's request reaches the program", reply.endswith(b'{"ok":true}'), reply)

    h.ok("storloom_open_project", {"path": other})
    refused = h.ask("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
    check("a start from a project the plugin is off for fails",
          refused.get("error", {}).get("message") ==
          "Tool is switched off for this project, so its program did not start.", refused)
    check("while the program runs on", listening(first["url"]))
    check("the harness ended", h.end() == 0)
    check("no program is left after the end of the input",
          not processes_with(first["token"]) and not listening(first["url"]))


def kept_off(work):
    path = setup(work)
    novel = project(work, "novel", "proj-1")
    h = Harness(work, ["no", "yes"], path)
    h.ok("storloom_open_project", {"path": novel})
    h.ok("storloom_plugins_install", {"manifest": MANIFEST, "files": {"main.js": b64("x")},
                                      "installedAt": "2026-01-01T00:00:00Z"})
    h.ok("storloom_plugins_set_enabled", {"pluginId": "com.acme.tool", "enabled": True})
    message = ("Tool’s program is kept off on this computer. To be asked again, switch Tool off "
               "and on.")
    for attempt in ("the answer", "the remembered answer"):
        refused = h.ask("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
        check(attempt + " keeps it off", refused.get("error", {}).get("message") == message,
              refused)
    check("Keep off is recorded", state(work)["programAnswer"]["run"] is False)
    h.ok("storloom_plugins_set_enabled", {"pluginId": "com.acme.tool", "enabled": True})
    started = h.ask("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
    check("switched on again, it asks and runs", "ok" in started, started)
    check("stop answers null", h.ok("storloom_plugins_stop_process",
                                    {"pluginId": "com.acme.tool"}) is None)
    check("stopped", not listening(started["ok"]["url"]))
    check("the harness ended", h.end() == 0)


def files_changed(work):
    path = setup(work)
    novel = project(work, "novel", "proj-1")
    h = Harness(work, [], path)
    h.ok("storloom_open_project", {"path": novel})
    manifest = dict(MANIFEST, runtime={"kind": "process", "command": "./run.sh", "args": []})
    h_files = {"run.sh": b64("#!/bin/sh\nexec '%s' serve\n" % FIXTURE),
                       "main.js": b64("main")}
    folder = work + "/data/org.storloom.app/plugins/com.acme.tool/files"
    message = "This plugin’s files changed since it was installed. Install it again."

    def changed(what, change):
        h.ok("storloom_plugins_install", {"manifest": manifest, "files": h_files,
                                          "installedAt": "2026-01-01T00:00:00Z"})
        h.ok("storloom_plugins_set_enabled", {"pluginId": "com.acme.tool", "enabled": True})
        change()
        refused = h.ask("storloom_plugins_start_process", {"pluginId": "com.acme.tool"})
        check(what, refused.get("error", {}).get("message") == message, refused)

    def one_byte():
        with open(folder + "/main.js", "w") as f:
            f.write("maim")

    def same_bytes_by_link():
        shutil.copy(folder + "/main.js", folder + "/copy.js")
        os.remove(folder + "/main.js")
        os.symlink(folder + "/copy.js", folder + "/main.js")

    changed("a changed byte", one_byte)
    changed("a file replaced by a link to the same bytes", same_bytes_by_link)
    check("the harness ended", h.end() == 0)


for case in (remembered_and_running, kept_off, files_changed):
    work = tempfile.mkdtemp(prefix="storloom-programs-")
    try:
        case(work)
    except AssertionError as e:
        check(case.__name__, False, str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("plugin programs harness: all passed")
