#!/usr/bin/env python3
"""Project bundles, file panels and the computer-only commands through storloom-harness.

Each session reads its panel answers from a dialog script and writes every dialog it asks to the
dialog log, so the tests see what each panel was asked with, and that a refusal came before any
panel. Folders, links, FIFOs and sparse files are real, in a temporary folder. Waits are bounded
and generous; nothing depends on speed."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HARNESS = sys.argv[1]
WRITE_WAV = sys.argv[2]
PATIENCE = 120
# The shared client is imported from the source tree, which stays free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness as Client, check, failures  # noqa: E402


def b64(data):
    return base64.b64encode(data).decode()


class Session(Client):
    """One harness with its own dialog script and dialog log."""

    count = 0

    def __init__(self, work, dialogs=(), **env):
        Session.count += 1
        self.log = os.path.join(work, "dialogs-%d.jsonl" % Session.count)
        script = os.path.join(work, "script-%d.txt" % Session.count)
        with open(script, "w") as out:
            out.write("".join(line + "\n" for line in dialogs))
        super().__init__(HARNESS, work, dict(env, STORLOOM_HARNESS_DIALOGS=script,
                                             STORLOOM_HARNESS_DIALOG_LOG=self.log),
                         patience=PATIENCE)

    def dialogs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def end(self):
        status = super().end()
        check("the harness ends cleanly", status == 0, status)


def tree(folder):
    """Every path below a folder with its bytes (links as their target text)."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[rel] = f.read()
            else:
                found[rel] = "dir"
    return found


def canonical(value):
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def wav(path, seconds=0.02):
    subprocess.run([WRITE_WAV, path, str(seconds)], check=True)
    with open(path, "rb") as f:
        return f.read()


def error_of(answer):
    return answer.get("error")


BUNDLE_MESSAGE = ("StorLoom did not open this project file, because it holds %s, which is not part "
                  "of a project, so nothing was written.")
TAKE_MESSAGE = ("StorLoom did not open this project file, because it holds %s, which is not a "
                "voice-over take, so nothing was written.")
MANIFEST = {"path": "project.storloom.json", "value": {"id": "p1", "name": "Moon Tale"}}


def bundle_refusals(work, take):
    long_path = "versions/" + "x" * 130 + ".json"
    ogg = b"OggS" + b"\0" * 20
    file_rows = [
        # files, index, shown
        ([{"path": "", "value": 1}], 0, "a file with no name"),
        ([MANIFEST, {"path": "scripts\\a.json", "value": 1}], 1, "scripts\\a.json"),
        ([{"path": "scripts/a:b.json", "value": 1}], 0, "scripts/a:b.json"),
        ([{"path": "scripts/a\u0000b.json", "value": 1}], 0, "scripts/a?b.json"),
        ([{"path": "audio/a\tb\u0085.json", "value": 1}], 0, "audio/a?b?.json"),
        ([{"path": "scripts/A.JSON", "value": 1}], 0, "scripts/A.JSON"),
        ([{"path": "audio/a.json", "value": 1}], 0, "audio/a.json"),
        ([{"path": "versions/a.json", "value": 1}], 0, "versions/a.json"),
        ([{"path": ".storloom/a.json", "value": 1}], 0, ".storloom/a.json"),
        ([{"path": "scripts/.hidden.json", "value": 1}], 0, "scripts/.hidden.json"),
        ([{"path": "scripts//a.json", "value": 1}], 0, "scripts//a.json"),
        ([{"path": "/scripts/a.json", "value": 1}], 0, "/scripts/a.json"),
        ([{"path": "scripts/../a.json", "value": 1}], 0, "scripts/../a.json"),
        ([MANIFEST, MANIFEST, {"path": long_path, "value": 1}], 2, long_path[:120]),
    ]
    take_rows = [
        # recordings, index, shown
        ([{"path": "audio/en/Line_en.wav", "base64": b64(ogg)}], 0, "audio/en/Line_en.wav"),
        ([{"path": "audio/en/Line_en.WAV", "base64": b64(take)}], 0, "audio/en/Line_en.WAV"),
        ([{"path": "audio/en/Line_en.ogg", "base64": b64(ogg)},
          {"path": "audio/en/Two_en.wav", "base64": b64(take)[:-2]}], 1, "audio/en/Two_en.wav"),
        ([{"path": "audio/en/Line_en.wav", "base64": b64(take)[:8] + " " + b64(take)[8:]}], 0,
         "audio/en/Line_en.wav"),
        ([{"path": "", "base64": b64(take)}], 0, "a file with no name"),
        ([{"path": "notes/Line_en.wav", "base64": b64(take)}], 0, "notes/Line_en.wav"),
    ]
    session = Session(work)
    before = tree(work + "/home")
    for files, index, shown in file_rows:
        answer = session.ask("storloom_open_bundle_into", {"files": files})
        expected = {"reason": "invalid", "message": BUNDLE_MESSAGE % shown,
                    "issues": [{"code": "invalid", "message": "not a file of a project",
                                "path": ["files", index, "path"]}]}
        check("bundle path refused: %r" % files[index]["path"], error_of(answer) == expected,
              answer)
    for recordings, index, shown in take_rows:
        answer = session.ask("storloom_open_bundle_into",
                             {"files": [MANIFEST], "recordings": recordings})
        expected = {"reason": "invalid", "message": TAKE_MESSAGE % shown,
                    "issues": [{"code": "invalid", "message": "not a voice-over take",
                                "path": ["recordings", index, "path"]}]}
        check("recording refused: %r" % recordings[index]["path"], error_of(answer) == expected,
              answer)
    answer = session.ask("storloom_write_practice_project",
                         {"files": [{"path": "audio/a.json", "value": 1}]})
    check("the practice project refuses a bad path too",
          error_of(answer) and error_of(answer)["message"] == BUNDLE_MESSAGE % "audio/a.json",
          answer)
    session.end()
    check("no panel before a refusal", session.dialogs() == [], session.dialogs())
    check("nothing written by a refusal", tree(work + "/home") == before)
    check("no practice project made by a refusal",
          not os.path.lexists(work + "/data/org.storloom.app/Practice project"))


def open_bundle_into(work, take):
    ogg = b"OggS" + b"\1" * 9
    dots = work + "/dots"
    write(dots + "/.DS_Store", b"x")
    busy = work + "/busy"
    write(busy + "/something.txt", b"x")
    files = [MANIFEST,
             ["scripts/intro.script.json", {"b": [1, 2], "a": {"z": "Z", "y": None}}],
             {"path": "templates/hero.json", "value": "first"},
             {"path": "templates/hero.json", "value": "later"},
             {"path": "versions.json", "value": []}]
    recordings = [{"path": "audio/en/Line_en.wav", "base64": b64(take)},
                  ["audio/line-key_fr.ogg", b64(ogg)]]
    session = Session(work, ["folder " + dots, "folder " + busy, "folder " + busy, "folder",
                             "folder " + busy])
    into_dots = session.ok("storloom_open_bundle_into", {"files": files, "recordings": recordings})
    check("a dot-names-only folder takes the project directly", into_dots == {"path": dots},
          into_dots)
    got = tree(dots)
    check("files stored as canonical JSON, the later of a repeated path kept",
          got.get("project.storloom.json") == canonical(MANIFEST["value"]).encode()
          and got.get("scripts/intro.script.json")
          == canonical({"a": {"y": None, "z": "Z"}, "b": [1, 2]}).encode()
          and got.get("templates/hero.json") == canonical("later").encode()
          and got.get("versions.json") == b"[]\n", got.keys())
    check("the recordings' bytes written", got.get("audio/en/Line_en.wav") == take
          and got.get("audio/line-key_fr.ogg") == ogg)
    first = session.ok("storloom_open_bundle_into", {"files": files})
    second = session.ok("storloom_open_bundle_into", {"files": files, "recordings": None})
    check("an occupied folder gets numbered children",
          first == {"path": busy + "/Moon Tale"} and second == {"path": busy + "/Moon Tale 2"},
          (first, second))
    check("the child holds the project", os.path.isfile(busy + "/Moon Tale 2/project.storloom.json"))
    cancelled = session.ok("storloom_open_bundle_into", {"files": [MANIFEST]})
    check("a cancelled folder answers null", cancelled is None)
    check("nothing written after a cancel", not os.path.exists(busy + "/Moon Tale 3"))
    unnamed = session.ok("storloom_open_bundle_into",
                         {"files": [{"path": "project.storloom.json", "value": {"name": 7}}]})
    check("without a name the folder is StorLoom project",
          unnamed == {"path": busy + "/StorLoom project"}, unnamed)
    opened = session.ask("storloom_open_project", {"path": second["path"]})
    check("the written project opens", "ok" in opened, opened)
    session.end()
    titles = [d.get("title") for d in session.dialogs()]
    check("the folder panels' titles",
          titles == ["Choose where to put Moon Tale"] * 4 + ["Choose where to put StorLoom project"]
          and all(d["kind"] == "folder" for d in session.dialogs()), session.dialogs())


def practice_project(work):
    practice = work + "/data/org.storloom.app/Practice project"
    files = [{"path": "project.storloom.json", "value": {"name": "Practice"}},
             {"path": "scripts/one.script.json", "value": {"lines": []}}]
    outside = work + "/outside"
    write(outside + "/keep.txt", b"keep me")
    # A plain file where the folder goes.
    write(practice, b"not a folder")
    session = Session(work, STORLOOM_HARNESS_AGENTS_PORT="0")
    answer = session.ok("storloom_write_practice_project", {"files": files})
    check("a file at the practice path is replaced by the project",
          answer == {"path": practice} and os.path.isfile(practice + "/project.storloom.json"),
          answer)
    # A link there is replaced by itself; what it leads to stays.
    shutil.rmtree(practice)
    os.symlink(outside, practice)
    answer = session.ok("storloom_write_practice_project", {"files": files})
    check("a link at the practice path is replaced",
          not os.path.islink(practice) and os.path.isfile(practice + "/scripts/one.script.json"),
          answer)
    check("the link's target untouched", tree(outside) == {"keep.txt": b"keep me"}, tree(outside))
    # Open and listening: the writer closes the project and stops the agents first.
    session.ok("storloom_open_project", {"path": practice})
    session.ok("storloom_agents_set_enabled", {"enabled": True})
    listening = session.ok("storloom_agents_listen", {"on": True})
    port = int(listening["address"].rsplit(":", 1)[1].split("/")[0])
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE):
        pass
    write(practice + "/stale.json", b"{}")
    answer = session.ok("storloom_write_practice_project", {"files": files})
    check("the open practice project rewritten", answer == {"path": practice}
          and not os.path.exists(practice + "/stale.json"), answer)
    environment = session.ok("storloom_environment")
    check("the practice project was closed", not environment.get("projectPath"), environment)
    try:
        socket.create_connection(("127.0.0.1", port), timeout=PATIENCE).close()
        check("the agents' port refuses after the practice project is written", False)
    except ConnectionRefusedError:
        pass
    session.end()


def project_recordings(work, take):
    project = work + "/rec"
    write(project + "/project.storloom.json", b'{"name": "Rec"}')
    ogg = b"OggS" + b"\2" * 5
    write(project + "/audio/en/Line_en.wav", take)
    write(project + "/audio/key-1_fr.ogg", ogg)
    write(project + "/audio/notes.txt", b"not a take")
    write(project + "/audio/en/line_en.WAV", take)
    os.symlink(project + "/audio/en/Line_en.wav", project + "/audio/en/Linked_en.wav")
    sparse(project + "/audio/en/Huge_en.wav", 536870913)
    session = Session(work)
    check("no project: the project refusal",
          error_of(session.ask("storloom_project_recordings"))["subsystem"] == "project")
    session.ok("storloom_open_project", {"path": project})
    answer = session.ask("storloom_project_recordings")
    raw = session.raw_answer(answer)
    pairs = json.loads(raw, object_pairs_hook=lambda p: [list(x) for x in p])[1][1]
    check("takes only, sorted, path before base64",
          pairs == [[["path", "audio/en/Line_en.wav"], ["base64", b64(take)]],
                    [["path", "audio/key-1_fr.ogg"], ["base64", b64(ogg)]]],
          [[dict(p)["path"] for p in pairs]])
    session.end()


def export_and_read(work):
    saved = work + "/exports/Moon.json"
    os.makedirs(work + "/exports")
    bad = work + "/exports/latin1.json"
    write(bad, b"caf\xe9")
    fifo = work + "/exports/pipe.json"
    os.mkfifo(fifo)
    bundle = '{"format": "storloom.project-bundle",  "odd spacing": "kept \u00e9"}'
    session = Session(work, ["save " + saved, "save", "open " + saved, "open " + bad,
                             "open " + fifo, "open"])
    check("export answers the chosen path",
          session.ok("storloom_export_project", {"bundle": bundle, "suggested": "Moon.json"})
          == {"path": saved})
    with open(saved, "rb") as f:
        check("export writes the text unchanged", f.read() == bundle.encode())
    check("a cancelled export answers null",
          session.ok("storloom_export_project", {"bundle": bundle, "suggested": "x"}) is None)
    check("read answers path and text",
          session.ok("storloom_read_project_bundle") == {"path": saved, "text": bundle})
    read_error = {"reason": "not-found", "message": "StorLoom could not read that file. Check "
                  "that it is still where it was.",
                  "subject": {"kind": "other", "description": "a project file"}}
    for what in ("not UTF-8", "a FIFO"):
        answer = session.ask("storloom_read_project_bundle")
        check("read of %s refused" % what, error_of(answer) == read_error, answer)
    check("a cancelled read answers null", session.ok("storloom_read_project_bundle") is None)
    session.end()
    bundle_filter = {"filter": "StorLoom project file", "extensions": ["json"]}
    expected = ([dict(kind="save", suggested="Moon.json", **bundle_filter),
                 dict(kind="save", suggested="x", **bundle_filter)]
                + [dict(kind="open", title="Choose a StorLoom project file", **bundle_filter)] * 4)
    check("the export and read panels", session.dialogs() == expected, session.dialogs())


def imports(work):
    base = work + "/imports"
    single = base + "/Draft.fountain"
    write(single, b"INT. MOON - NIGHT\n\xff")
    package = base + "/Novel Project"
    write(package + "/Novel.SCRIVX", b"<xml/>")
    write(package + "/Files/Data/B/content.rtf", b"{\\rtf b}")
    write(package + "/FILES/DATA/A/Content.RTF", b"{\\rtf a}")
    write(package + "/Files/Data/A/notes.txt", b"skip")
    write(package + "/loose.rtf", b"skip")
    write(package + "/Other/x.rtf", b"skip")
    os.symlink(package + "/Files/Data/B/content.rtf", package + "/Files/Data/B/linked.rtf")
    os.symlink(package + "/Files", package + "/Linked")
    huge = base + "/huge.fdx"
    sparse(huge, 268435457)
    huge_package = base + "/Huge Package"
    sparse(huge_package + "/Files/big.rtf", 536870913)
    many = base + "/Many"
    for i in range(20000):
        write(many + "/Files/%05d.rtf" % i, b"")
    too_many = base + "/TooMany"
    shutil.copytree(many, too_many)
    write(too_many + "/Files/20000.rtf", b"")
    fifo = base + "/pipe.fdx"
    os.mkfifo(fifo)
    text = base + "/Script.txt"
    write(text, "Fade in \u2014 slowly.")
    latin = base + "/latin.txt"
    write(latin, b"caf\xe9")
    session = Session(work, [
        "open " + single, "open " + package + "/Novel.SCRIVX", "open " + package, "open " + huge,
        "open " + huge_package, "open " + many, "open " + too_many, "open " + fifo, "open",
        "open " + text, "open " + latin, "open " + fifo, "open"])
    args = {"filter": "Final Draft", "extensions": ["fdx", "fountain"]}
    check("a single file: its bytes and name", session.ok("storloom_open_import", args)
          == {"base64": b64(b"INT. MOON - NIGHT\n\xff"), "name": "Draft.fountain"})
    expected_package = {"name": "Novel Project", "files": [
        {"path": "FILES/DATA/A/Content.RTF", "base64": b64(b"{\\rtf a}")},
        {"path": "Files/Data/B/content.rtf", "base64": b64(b"{\\rtf b}")},
        {"path": "Novel.SCRIVX", "base64": b64(b"<xml/>")}]}
    by_scrivx = session.ok("storloom_open_import", args)
    check("a package through its upper-case .scrivx", by_scrivx == expected_package, by_scrivx)
    check("a package picked as a folder", session.ok("storloom_open_import", args)
          == expected_package)
    too_large = {"reason": "invalid", "message": "That file is too large to import.",
                 "issues": ["the file is larger than an import reads"]}
    for what in ("a file over 256 MiB", "a package over 512 MiB"):
        answer = session.ask("storloom_open_import", args)
        check("%s refused" % what, error_of(answer) == too_large, answer)
    answer = session.ok("storloom_open_import", args)
    check("20,000 package files read", len(answer["files"]) == 20000
          and answer["files"][0]["path"] == "Files/00000.rtf")
    answer = session.ask("storloom_open_import", args)
    check("20,001 package files refused", error_of(answer) == too_large, str(answer)[:200])
    answer = session.ask("storloom_open_import", args)
    check("an import of a FIFO is the read failure", error_of(answer) == {
        "reason": "not-found", "message": "StorLoom could not read that file. Check that it is "
        "still where it was.", "subject": {"kind": "other", "description": "a screenplay to import"}},
        answer)
    check("a cancelled import answers null", session.ok("storloom_open_import", args) is None)
    text_args = {"filter": "Plain text", "extensions": []}
    check("open text answers name and text", session.ok("storloom_open_text", text_args)
          == {"name": "Script.txt", "text": "Fade in \u2014 slowly."})
    text_error = {"reason": "not-found", "message": "StorLoom could not read that file as text. "
                  "Check that it is a screenplay saved as plain text.",
                  "subject": {"kind": "other", "description": "a text file"}}
    for what in ("not UTF-8", "a FIFO"):
        answer = session.ask("storloom_open_text", text_args)
        check("open text of %s refused" % what, error_of(answer) == text_error, answer)
    check("a cancelled open text answers null", session.ok("storloom_open_text", text_args) is None)
    session.end()
    logged = session.dialogs()
    check("the open panels: no title, the filter as given",
          logged[0] == {"kind": "open", "title": None, "filter": "Final Draft",
                        "extensions": ["fdx", "fountain"]}
          and logged[-1] == {"kind": "open", "title": None, "filter": "Plain text",
                             "extensions": []} and len(logged) == 13, logged)


def saves(work):
    base = work + "/saves"
    os.makedirs(base)
    session = Session(work, ["save " + base + "/Moon.fountain", "save " + base + "/notes",
                             "save " + base + "/blob", "save"])
    check("save text", session.ok("storloom_save_text",
                                  {"text": "Fade in.\u2014", "suggested": "Moon.fountain"})
          == {"path": base + "/Moon.fountain"})
    check("save text without an extension", session.ok(
        "storloom_save_text", {"text": "n", "suggested": ".notes"}) == {"path": base + "/notes"})
    answer = session.ask("storloom_save_bytes", {"base64": "AAE", "suggested": "x.bin"})
    check("unpadded base64 refused before the panel", error_of(answer) == {
        "reason": "invalid", "message": "StorLoom could not read the file it made, so nothing "
        "was saved.", "issues": ["the file's contents are not base64"]}, answer)
    check("save bytes", session.ok("storloom_save_bytes", {"base64": b64(b"\0\1\2"),
                                                           "suggested": "blob"})
          == {"path": base + "/blob"})
    check("a cancelled save answers null", session.ok(
        "storloom_save_text", {"text": "t", "suggested": "a.b.txt"}) is None)
    session.end()
    with open(base + "/Moon.fountain", "rb") as f:
        check("saved text bytes", f.read() == "Fade in.\u2014".encode())
    with open(base + "/blob", "rb") as f:
        check("saved bytes", f.read() == b"\0\1\2")
    check("the save panels' filters", session.dialogs() == [
        {"kind": "save", "suggested": "Moon.fountain", "filter": "fountain",
         "extensions": ["fountain"]},
        {"kind": "save", "suggested": ".notes", "filter": "txt", "extensions": ["txt"]},
        {"kind": "save", "suggested": "blob", "filter": "bin", "extensions": ["bin"]},
        {"kind": "save", "suggested": "a.b.txt", "filter": "txt", "extensions": ["txt"]}],
        session.dialogs())


def computer_only(work):
    project = work + "/drive"
    write(project + "/project.storloom.json", b'{"name": "Drive"}')
    session = Session(work)
    drive_open = {"reason": "unavailable", "subsystem": "drive.open",
                  "message": "A cloud drive's folder is opened as a project folder on a computer."}
    share = {"reason": "unavailable", "subsystem": "share.sheet", "message": "A file leaves "
             "through the share sheet on an iPhone; a computer saves it where you choose."}
    check("open from drive refuses", error_of(session.ask("storloom_open_from_drive"))
          == drive_open)
    check("print refuses", error_of(session.ask("storloom_print_page", {"job": "j"})) == share)
    check("share with bad base64", error_of(session.ask(
        "storloom_share_file", {"base64": "a b=", "name": "n"})) == {
        "reason": "invalid", "message": "StorLoom could not read the file it made, so nothing was "
        "shared.", "issues": ["the file's contents are not base64"]})
    check("share with good base64", error_of(session.ask(
        "storloom_share_file", {"base64": b64(b"x"), "name": "n"})) == share)
    for cmd in ("storloom_update_from_drive", "storloom_drive_link"):
        check(cmd + " with no project", error_of(session.ask(cmd))["subsystem"] == "project")
    check("app report before the log exists", session.ok("storloom_app_report") is None)
    write(work + "/state/org.storloom.app/logs/StorLoom.log", b"line one\ncaf\xe9 \xff\n")
    check("app report with bytes that are not UTF-8", session.ok("storloom_app_report")
          == {"name": "StorLoom.log", "text": "line one\ncaf\ufffd \ufffd\n"},
          session.dialogs())
    session.ok("storloom_open_project", {"path": project})
    answer = session.ask("storloom_update_from_drive")
    check("update without a link", error_of(answer) == {
        "reason": "invalid", "message": "This project was not opened from a cloud drive.",
        "issues": []}, answer)
    link = project + "/.storloom/drive.json"
    rows = [(b"not json", None), (b'{"bookmark": 7, "name": "D"}', None),
            (b'{"bookmark": "opaque", "name": 3}', {"name": ""}),
            (b'{"bookmark": "opaque", "name": "My Drive"}', {"name": "My Drive"})]
    for content, expected in rows:
        write(link, content)
        answer = session.ok("storloom_drive_link")
        check("drive link of %r" % content, answer == expected, answer)
        check("the bookmark never answered", "opaque" not in session.raw_answer(
            session.ask("storloom_drive_link")))
    check("update with a link", error_of(session.ask("storloom_update_from_drive")) == drive_open)
    session.end()
    with open(work + "/stderr", "rb") as f:
        check("the bookmark never logged", b"opaque" not in f.read())


def main():
    work = os.path.realpath(tempfile.mkdtemp())
    try:
        take = wav(work + "/take.wav")
        for test in (lambda w: bundle_refusals(w, take), lambda w: open_bundle_into(w, take),
                     practice_project, lambda w: project_recordings(w, take), export_and_read,
                     imports, saves, computer_only):
            folder = tempfile.mkdtemp(dir=work)
            try:
                test(folder)
            except AssertionError as error:
                check("a session went wrong", False, error)
    finally:
        if failures:
            try:
                with open(work + "/stderr") as f:
                    sys.stderr.write(f.read()[-4000:])
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
