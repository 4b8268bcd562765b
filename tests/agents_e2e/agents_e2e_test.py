#!/usr/bin/env python3
"""AI agents against the real window: storloom-harness turns the fixture project's agents on and
makes a key, then the storloom program opens the project under the display with the same home and
XDG folders, and this script, playing an agent, POSTs JSON-RPC to the agents address with
http.client. The window's engine answers: the reading tools from the fixture, and the flow tools
changing the scene folder on disk, saved against the revision they read.

STORLOOM_AGENTS_CONCURRENT_ROUNDS (3 by default) is how many times six add_card calls go at once
to a fresh flow whose first two cards were just gathered into a sequence; raise it (with the
machine under load) to hunt for lost work.

The window is the storloom program built for this test (agents_window_main.cpp), whose agents
listen on a free port this script picks instead of the product's 7343, so a StorLoom open on the
same computer does not stand in its way. Waits are bounded and generous; nothing depends on
speed."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

STORLOOM, HARNESS = sys.argv[1], sys.argv[2]
PATIENCE = 60
CONFLICT = ("The flow changed while this was being written. Read it again with read_flow and "
            "try once more.")

FLOW = "5b1e2c34-0000-4000-8000-0000000000f1"
# The flows of the rounds of concurrent add_card calls: ROUND_FLOW % n.
ROUND_FLOW = "5b1e2c34-0000-4000-8001-%012x"
SCRIPT = "5b1e2c34-0000-4000-8000-0000000000a1"
ADA = "5b1e2c34-0000-4000-8000-0000000000c1"

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def rounds_from_env(name, fallback):
    """The count in the environment variable `name`, or `fallback` where it is unset or empty; a
    value that is not a whole number ends the test rather than quietly testing less."""
    value = os.environ.get(name, "")
    if value == "":
        return fallback
    if not value.isdigit():
        print("%s=%s is not a whole number" % (name, value), file=sys.stderr)
        sys.exit(2)
    return int(value)


ROUNDS = rounds_from_env("STORLOOM_AGENTS_CONCURRENT_ROUNDS", 3)


def make_flow(project, flow):
    """A flow kept as a scene folder: a loose line leading to an action in one sequence."""
    write_json(project + "/graphs/%s/loose.json" % flow, {
        "id": flow, "kind": "graph", "title": "Harbour", "mood": "grey",
        "nodes": [{"id": "c1", "kind": "dialogue", "x": 0, "y": 0, "text": "Cast off!",
                   "speaker": ADA}],
        "edges": [{"id": "e1", "source": "c1", "target": "c2", "label": "then",
                   "points": [[1, 2]]}]})
    write_json(project + "/graphs/%s/seq-s1.json" % flow, {
        "nodes": [{"id": "s1", "kind": "sequence", "title": "Arrival", "x": -40, "y": 160,
                   "size": {"width": 320, "height": 200}},
                  {"id": "c2", "kind": "action", "x": 0, "y": 200, "text": "The ship leaves."}],
        "edges": []})


def make_project(project):
    """A flow kept as a scene folder (one sequence), a script and a character."""
    write_json(project + "/project.storloom.json", {"id": "5b1e2c34-0000-4000-8000-000000000001",
                                                     "name": "Harbour"})
    make_flow(project, FLOW)
    write_json(project + "/scripts/%s.script.json" % SCRIPT, {
        "id": SCRIPT, "kind": "script", "title": "Pilot",
        "doc": {"type": "doc", "content": [{
            "type": "scene", "attrs": {"id": "sc1"}, "content": [
                {"type": "sceneHeading", "attrs": {"id": "l1"},
                 "content": [{"type": "text", "text": "INT. HARBOUR - NIGHT"}]},
                {"type": "action", "attrs": {"id": "l2"},
                 "content": [{"type": "text", "text": "Rain on the boats."}]}]}]}})
    write_json(project + "/templates/character.json", {"id": "character", "name": "Character"})
    write_json(project + "/entities/character/%s/%s.json" % (ADA[:2], ADA), {
        "id": ADA, "template": "character", "technicalName": "ADA",
        "properties": {"name": "Ada"}})
    write_json(project + "/entities/character/index.json", {"order": [ADA]})


def environment(work):
    env = dict(os.environ)
    for key in ("STORLOOM_PROJECT", "STORLOOM_HARNESS_DIALOGS", "STORLOOM_HARNESS_HOLD_INDEX",
                "STORLOOM_HARNESS_AGENTS_PORT", "STORLOOM_HARNESS_AGENTS_WAIT_MS"):
        env.pop(key, None)
    # XDG_RUNTIME_DIR too: another storloom on this computer must not take our start as its own.
    for name, folder in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        env[name] = os.path.join(work, folder)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    return env


def harness_ask(env, project, requests):
    """Runs storloom-harness on `requests` (cmd, args), one after the other once the project is
    open; their answers."""
    harness = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=env)
    answers = []
    try:
        for ident, (cmd, args) in enumerate([("storloom_open_project", {"path": project})]
                                            + requests):
            harness.stdin.write(json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n")
            harness.stdin.flush()
            for line in harness.stdout:
                message = json.loads(line)
                if message.get("id") == ident:
                    break
            else:
                raise AssertionError("the harness ended before answering " + cmd)
            if "ok" not in message:
                raise AssertionError("the harness refused %s: %r" % (cmd, message))
            answers.append(message["ok"])
    finally:
        harness.stdin.close()
        harness.wait(PATIENCE)
    return answers[1:]


def free_port():
    """A loopback port free now, for the window to listen on moments later (a program taking it
    meanwhile fails the test with the window's log, it does not hang it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PORT = free_port()


class Agent:
    """An agent with a key, one POST per message on a new connection."""

    def __init__(self, key):
        self.key = key
        self.next_id = 1
        self.lock = threading.Lock()

    def post(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=PATIENCE)
        try:
            connection.request("POST", "/mcp", body=body.encode(), headers={
                "Authorization": "Bearer " + self.key, "Content-Type": "application/json",
                "Accept": "application/json, text/event-stream"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def rpc(self, method, params=None):
        with self.lock:
            ident = self.next_id
            self.next_id += 1
        message = {"jsonrpc": "2.0", "id": ident, "method": method}
        if params is not None:
            message["params"] = params
        status, body = self.post(json.dumps(message))
        if status != 200:
            raise AssertionError("%s: HTTP %d %r" % (method, status, body))
        reply = json.loads(body)
        if reply.get("id") != ident or "result" not in reply:
            raise AssertionError("%s: %r" % (method, reply))
        return reply["result"]

    def call(self, tool, arguments):
        """A tool's answer: (is it an error, its text)."""
        result = self.rpc("tools/call", {"name": tool, "arguments": arguments})
        return result["isError"], result["content"][0]["text"]

    def tool(self, tool, arguments):
        """A tool's JSON answer; a tool failure ends the test with its text."""
        failed, text = self.call(tool, arguments)
        if failed:
            raise AssertionError("%s failed: %s" % (tool, text))
        return json.loads(text)


def wait_until(what, attempt, app):
    """Repeats `attempt` until it answers something other than None."""
    deadline = time.monotonic() + PATIENCE
    while True:
        if app.poll() is not None:
            raise AssertionError("storloom ended (status %s) before %s" % (app.returncode, what))
        value = attempt()
        if value is not None:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.1)


def main():
    work = os.path.realpath(tempfile.mkdtemp())
    app = None
    try:
        project = work + "/Harbour.storloom"
        make_project(project)
        env = environment(work)
        # The switch and the key, made beforehand as a person would in Settings.
        settings, made = harness_ask(env, project, [
            ("storloom_agents_set_enabled", {"enabled": True}),
            ("storloom_agents_create_key", {"name": "e2e agent"})])
        check("switch on", settings == {"enabled": True}, settings)
        agent = Agent(made["secret"])

        app = subprocess.Popen([STORLOOM], env=dict(env, STORLOOM_PROJECT=project,
                                                    STORLOOM_E2E_AGENTS_PORT=str(PORT)),
                               stdout=open(work + "/stdout", "wb"),
                               stderr=open(work + "/stderr", "wb"))
        run(agent, project, app)
    except Exception as e:  # noqa: BLE001 - any failure still stops storloom and shows its logs
        failures.append(str(e))
        if isinstance(e, AssertionError):
            print("FAIL: %s" % e, file=sys.stderr)
        else:
            traceback.print_exc()
    finally:
        if app is not None:
            if app.poll() is None:
                app.send_signal(signal.SIGTERM)
            try:
                status = app.wait(PATIENCE)
                check("storloom stopped cleanly", status == 0, status)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
                check("storloom stopped on SIGTERM", False)
        if failures:
            for name in ("stderr", "state/org.storloom.app/logs/StorLoom.log"):
                try:
                    with open(os.path.join(work, name), errors="replace") as f:
                        sys.stderr.write("--- %s\n%s\n" % (name, f.read()[-4000:]))
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


def answers_ping(agent):
    try:
        return agent.rpc("ping")
    except (ConnectionRefusedError, ConnectionResetError):
        return None


def run(agent, project, app):
    folder = project + "/graphs/" + FLOW

    # The window starts serving once it has read the switch; until then nothing listens.
    wait_until("the window to serve agents on port %d" % PORT, lambda: answers_ping(agent), app)

    # The protocol's opening, as an agent's client sends it.
    started = agent.rpc("initialize", {
        "protocolVersion": "2025-03-26", "capabilities": {},
        "clientInfo": {"name": "e2e", "version": "1"}})
    check("initialize", started["protocolVersion"] == "2025-03-26"
          and started["serverInfo"]["name"] == "storloom"
          and started["serverInfo"]["version"] != ""
          and started["capabilities"] == {"tools": {"listChanged": False}}, started)
    status, body = agent.post('{"jsonrpc":"2.0","method":"notifications/initialized"}')
    check("initialized: 202 and nothing", (status, body) == (202, b""), (status, body))
    tools = agent.rpc("tools/list")["tools"]
    check("tools/list", [t["name"] for t in tools] == [
        "get_project", "list_records", "read_record", "read_script", "read_flow", "search",
        "find_references", "list_versions", "add_card", "update_card", "make_sequence",
        "connect_cards"], [t["name"] for t in tools])
    check("tool schemas", all(t["inputSchema"]["type"] == "object"
                              and t["inputSchema"]["additionalProperties"] is False
                              for t in tools))

    # get_project lists scripts through search, which answers once the index is read.
    overview = wait_until("get_project to list the script", lambda: (
        lambda o: o if o["scripts"] else None)(agent.tool("get_project", {})), app)
    check("get_project", overview["name"] == "Harbour"
          and overview["scripts"] == [{"id": SCRIPT, "title": "Pilot"}]
          and [(f["id"], f["cards"], f["sequences"]) for f in overview["flows"]]
          == [(FLOW, 2, ["Arrival"])], overview)

    flow = agent.tool("read_flow", {"id": FLOW})
    check("read_flow from the scene folder", flow["title"] == "Harbour" and flow["mood"] == "grey"
          and sorted(flow["cards"], key=lambda c: c["id"]) == [
              {"id": "c1", "kind": "dialogue", "text": "Cast off!", "speaker": ADA},
              {"id": "c2", "kind": "action", "text": "The ship leaves.", "parentId": "s1"},
              {"id": "s1", "kind": "sequence", "title": "Arrival"}]
          and flow["connections"] == [{"id": "e1", "source": "c1", "target": "c2",
                                       "label": "then"}], flow)

    change_flow(agent, folder)
    concurrent_adds(agent, FLOW, folder, "six at once")
    repeated_concurrent_adds(agent, project)


def files_of(folder):
    return {name: read_json(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def cards_in(files):
    return {n["id"]: (name, n) for name, f in files.items() for n in f["nodes"]}


def change_flow(agent, folder):
    added = agent.tool("add_card", {"flow": FLOW, "kind": "dialogue", "text": "  We sail at dawn. ",
                                    "speaker": ADA, "near": "c1"})
    card = added["card"]
    where = cards_in(files_of(folder))
    check("add_card: a loose card on disk", card in where and where[card][0] == "loose.json"
          and where[card][1]["text"] == "We sail at dawn." and where[card][1]["speaker"] == ADA,
          where.get(card))

    changed = agent.tool("update_card", {"flow": FLOW, "card": "c2", "text": "The ship sails."})
    check("update_card answers a new revision", changed["revision"] != added["revision"], changed)
    where = cards_in(files_of(folder))
    check("update_card: the words on disk", where["c2"] == ("seq-s1.json", {
        "id": "c2", "kind": "action", "x": 0, "y": 200, "text": "The ship sails.",
        "parentId": "s1"}), where["c2"])

    gathered = agent.tool("make_sequence", {"flow": FLOW, "cards": ["c1", card],
                                            "title": "Night crossing"})
    sequence = gathered["sequence"]
    files = files_of(folder)
    mine = "seq-%s.json" % sequence
    check("make_sequence: its file holds it and its cards", mine in files and sorted(
        (n["id"], n.get("parentId")) for n in files[mine]["nodes"])
        == sorted([(sequence, None), ("c1", sequence), (card, sequence)]), files.get(mine))
    check("make_sequence: the loose file keeps the flow's members and no card",
          files["loose.json"]["nodes"] == [] and files["loose.json"]["mood"] == "grey",
          files["loose.json"])
    check("make_sequence: the connection leaving c1 moved with it",
          [e["id"] for e in files[mine]["edges"]] == ["e1"], files[mine]["edges"])

    connected = agent.tool("connect_cards", {"flow": FLOW, "from": card, "to": "c2"})
    check("connect_cards", connected["connections"] == 2, connected)
    files = files_of(folder)
    check("connect_cards: in the file of its source card", sorted(
        (e["source"], e["target"]) for e in files[mine]["edges"])
        == sorted([("c1", "c2"), (card, "c2")]), files[mine]["edges"])
    check("the scene folder holds the flow's files only",
          sorted(files) == sorted(["loose.json", "seq-s1.json", mine]), sorted(files))

    flow = agent.tool("read_flow", {"id": FLOW})
    check("read_flow answers the last tool's revision",
          flow["revision"] == connected["revision"], (flow["revision"], connected["revision"]))
    check("read_flow shows the changes", {c["id"]: c.get("parentId") for c in flow["cards"]} == {
        "c1": sequence, card: sequence, "c2": "s1", "s1": None, sequence: None}, flow["cards"])

    # A scene write updates the index before it answers, so the title is found at once.
    hits = agent.tool("search", {"text": "Night crossing"})["hits"]
    check("search finds the new sequence by its title",
          {"graph": FLOW, "kind": "graph-node", "node": sequence} in [h["where"] for h in hits],
          hits)


def concurrent_adds(agent, flow, folder, label):
    """Six add_card calls at once: each answered as added is in the flow's files when the last
    answer has come, and each refused was told to read again and wrote nothing."""
    before = {c["id"] for c in agent.tool("read_flow", {"id": flow})["cards"]}
    answers = [None] * 6
    barrier = threading.Barrier(len(answers))

    def add(i):
        barrier.wait(PATIENCE)
        try:
            answers[i] = agent.call("add_card", {"flow": flow, "kind": "note", "text": "n%d" % i})
        except Exception as e:  # noqa: BLE001 - reported as a failed answer below
            answers[i] = ("exception", repr(e))
    threads = [threading.Thread(target=add, args=(i,), daemon=True) for i in range(len(answers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(PATIENCE)
    on_disk = set(cards_in(files_of(folder)))
    added = [json.loads(text)["card"] for failed, text in answers if failed is False]
    refused = [text for failed, text in answers if failed is not False]
    check("%s: each added or refused with the conflict message" % label,
          added and all(text == CONFLICT for text in refused), answers)
    check("%s: every card answered as added is on disk" % label,
          set(added) <= on_disk, (sorted(set(added) - on_disk), answers))
    check("%s: no card told to read again is on disk" % label,
          not on_disk - before - set(added), sorted(on_disk - before - set(added)))
    saved = {c["id"] for c in agent.tool("read_flow", {"id": flow})["cards"]}
    check("%s: the saved flow holds exactly the cards answered as added" % label,
          saved == before | set(added) and on_disk == saved, (sorted(saved), added))


def gathered_flow(agent, project, n):
    """A fresh flow like the fixture's, a line added beside c1 and both gathered into a
    sequence: the loose file is written last and read first."""
    flow = ROUND_FLOW % n
    make_flow(project, flow)
    card = agent.tool("add_card", {"flow": flow, "kind": "dialogue", "text": "Round %d" % n,
                                   "near": "c1"})["card"]
    agent.tool("make_sequence", {"flow": flow, "cards": ["c1", card]})
    return flow


def repeated_concurrent_adds(agent, project):
    started = time.monotonic()
    failed_before = len(failures)
    for n in range(ROUNDS):
        flow = gathered_flow(agent, project, n)
        concurrent_adds(agent, flow, project + "/graphs/" + flow, "round %d of six at once" % n)
    print("%d rounds of six add_card calls at once in %.1f s, %d failed checks"
          % (ROUNDS, time.monotonic() - started, len(failures) - failed_before), file=sys.stderr)


if __name__ == "__main__":
    main()
