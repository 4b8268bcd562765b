#!/usr/bin/env python3
"""AI agents through storloom-harness: keys and the listener by command, agents' requests over
real loopback HTTP, and this script playing the window (it reads each storloom://agents-request
line and answers with storloom_agents_answer). Waits are bounded and generous; nothing depends on
speed."""
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HARNESS = sys.argv[1]
PATIENCE = 60
# The shared client is imported from the source tree, which stays free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness as Client, check, failures  # noqa: E402


class Harness(Client):
    def __init__(self, work, **env):
        super().__init__(HARNESS, work, env, patience=PATIENCE)

    def requests(self):
        with self.changed:
            return [l["payload"] for l in self.lines
                    if l.get("event") == "storloom://agents-request"]

    def await_requests(self, count):
        self.wait_for("%d agent requests" % count, lambda lines: len(
            [l for l in lines if l.get("event") == "storloom://agents-request"]) >= count)
        return self.requests()


def exchange(port, request):
    """Sends raw bytes on a new connection and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(request)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return received
            received += chunk


def post_bytes(port, key, body):
    return (("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
             "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n")
            % (port, key, len(body))).encode() + body


class Post(threading.Thread):
    """One agent's POST, run in the background; `reply` holds the bytes received."""

    def __init__(self, port, key, body):
        super().__init__(daemon=True)
        self.request = post_bytes(port, key, body)
        self.port = port
        self.reply = None
        self.start()

    def result(self):
        self.join(PATIENCE)
        if self.is_alive():
            raise AssertionError("no reply from the endpoint")
        return self.reply

    def run(self):
        self.reply = exchange(self.port, self.request)


def served(body):
    if body is None:
        return (b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
                b"Connection: close\r\n\r\n")
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\nConnection: close\r\n\r\n" % len(body)) + body


def refused(status, phrase, message):
    body = ('{"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"%s"}}'
            % message).encode()
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\nConnection: close\r\n\r\n"
            % (status, phrase.encode(), len(body))) + body


NO_PROJECT = refused(503, "Service Unavailable", "StorLoom has no project open.")


def refuses_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=PATIENCE).close()
        return False
    except ConnectionRefusedError:
        return True


def port_of(answer):
    address = answer["address"]
    return int(address[len("http://127.0.0.1:"):-len("/mcp")])


def start_agents(harness, project):
    harness.ok("storloom_open_project", {"path": project})
    harness.ok("storloom_agents_set_enabled", {"enabled": True})
    listening = harness.ok("storloom_agents_listen", {"on": True})
    check("listening", listening["listening"] is True, listening)
    return port_of(listening)


class Attempt(Post):
    """One agent's POST that may find the port closed: `reply` is "refused" or the bytes
    received."""

    def run(self):
        try:
            super().run()
        except ConnectionRefusedError:
            self.reply = "refused"


def await_file(path):
    for _ in range(PATIENCE * 100):
        if os.path.exists(path):
            return
        time.sleep(0.01)
    raise AssertionError("gave up waiting for " + path)


def switch_projects(work):
    """Opening another project: the listener of the one open before stops before the other is
    installed, so no request let in with the first project's key reaches the window while the
    other is open. The open is held once the other project is installed."""
    hold = work + "/hold-open"
    harness = Harness(work, STORLOOM_HARNESS_AGENTS_PORT="0", STORLOOM_HARNESS_AGENTS_WAIT_MS="2000",
                      STORLOOM_HARNESS_HOLD_OPEN=hold)
    port = start_agents(harness, work + "/p1")
    key = harness.ok("storloom_agents_create_key", {"name": "switch"})["secret"]
    with open(hold, "w"):
        pass
    opening = harness.send("storloom_open_project", {"path": work + "/p2"})
    await_file(hold + ".reached")
    environment = harness.ok("storloom_environment")
    check("the other project is open while held", environment["projectPath"] == work + "/p2",
          environment)
    agent = Attempt(port, key, b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
    outcome = agent.result()
    check("switch: the first project's key is not let in", outcome == "refused", outcome)
    check("switch: no request reaches the window", harness.requests() == [], harness.requests())
    os.remove(hold)
    harness.wait_for("the open's answer", lambda lines: any(l.get("id") == opening for l in lines))
    check("switch: opened", "ok" in json.loads(harness.raw[opening]), harness.raw[opening])
    check("switch: port closed", refuses_connections(port))
    settings = harness.ok("storloom_agents_settings")
    check("switch: not listening", settings["listening"] is False, settings)
    check("switch: harness status", harness.end() == 0)


def main():
    work = os.path.realpath(tempfile.mkdtemp())
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    for name, ident in (("p1", "h-1"), ("p2", "h-2")):
        os.makedirs(work + "/" + name)
        with open(work + "/%s/project.storloom.json" % name, "w") as f:
            f.write('{"id": "%s"}' % ident)

    harness = Harness(work, STORLOOM_HARNESS_AGENTS_PORT="0")
    port = start_agents(harness, work + "/p1")
    key = harness.ok("storloom_agents_create_key", {"name": "agent"})["secret"]

    # Two agents at once, answered out of order: each gets its own answer.
    first = Post(port, key, b'{"jsonrpc":"2.0","id":1,"method":"a"}')
    harness.await_requests(1)
    second = Post(port, key, b'{"jsonrpc":"2.0","id":2,"method":"b"}')
    requests = harness.await_requests(2)
    check("ids", [r["id"] for r in requests] == ["1-0", "1-1"], requests)
    check("bodies passed as sent", [r["body"] for r in requests]
          == ['{"jsonrpc":"2.0","id":1,"method":"a"}', '{"jsonrpc":"2.0","id":2,"method":"b"}'])
    answer_b = '{"jsonrpc":"2.0","id":2,"result":{"text":"caf\u00e9 \\"b\\""}}'
    check("answer 1-1", harness.ok("storloom_agents_answer", {"id": "1-1", "body": answer_b})
          is None)
    check("second reply", second.result() == served(answer_b.encode()), second.reply)
    harness.ok("storloom_agents_answer", {"id": "1-0", "body": '{"id":1}'})
    check("first reply", first.result() == served(b'{"id":1}'), first.reply)
    # An answer of null is 202 with nothing more; an absent body counts as null.
    note = Post(port, key, b'{"jsonrpc":"2.0","method":"notifications/initialized"}')
    harness.await_requests(3)
    harness.ok("storloom_agents_answer", {"id": "1-2"})
    check("202", note.result() == served(None), note.reply)
    # A repeated answer changes nothing.
    check("repeated answer", harness.ok("storloom_agents_answer", {"id": "1-2", "body": "x"})
          is None)

    # A restart: a new generation, the counter going on.
    harness.ok("storloom_agents_listen", {"on": False})
    check("stopped port", refuses_connections(port))
    port = port_of(harness.ok("storloom_agents_listen", {"on": True}))
    later = Post(port, key, b"{}")
    check("generation 2", harness.await_requests(4)[3]["id"] == "2-3")
    harness.ok("storloom_agents_answer", {"id": "2-3", "body": "{}"})
    check("reply after restart", later.result() == served(b"{}"), later.reply)

    # Waiting requests are answered at once when the listener goes, and the port closes.
    stops = (("listen off", "storloom_agents_listen", {"on": False}),
             ("close the project", "storloom_close_project", {}),
             ("open another project", "storloom_open_project", {"path": work + "/p2"}))
    seen = 4
    for what, cmd, args in stops:
        waiting = [Post(port, key, b"{}") for _ in range(3)]
        seen += 3
        harness.await_requests(seen)
        harness.ok(cmd, args)
        for post in waiting:
            check(what + ": 503", post.result() == NO_PROJECT, post.reply)
        check(what + ": port closed", refuses_connections(port))
        port = start_agents(harness, work + "/p1")
    settings = harness.ok("storloom_agents_settings")
    check("settings", settings == {"enabled": True, "listening": True}, settings)

    # The end of the input: the exit hooks stop the listener and the process ends, so a waiting
    # agent is not left hanging: it hears 503, or its connection ends with the process.
    waiting = Post(port, key, b"{}")
    harness.await_requests(seen + 1)
    check("harness status", harness.end() == 0)
    check("503 or a close at the end", waiting.result() in (NO_PROJECT, b""), waiting.reply)
    check("port closed at the end", refuses_connections(port))

    # A short answer wait: 504, and the late answer is a no-op.
    harness = Harness(work, STORLOOM_HARNESS_AGENTS_PORT="0", STORLOOM_HARNESS_AGENTS_WAIT_MS="300")
    port = start_agents(harness, work + "/p1")
    slow = Post(port, key, b"{}")
    check("504", slow.result() == refused(504, "Gateway Timeout",
                                          "StorLoom took too long to answer."), slow.reply)
    late = harness.await_requests(1)[0]["id"]
    check("late answer", harness.ok("storloom_agents_answer", {"id": late, "body": "{}"}) is None)
    check("harness status", harness.end() == 0)

    switch_projects(work)

    if failures:
        with open(work + "/stderr", errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
