"""The Python harness tests' client of storloom-harness: one harness process with a home and XDG
folders of its own below the work folder and no inherited STORLOOM_ settings, its output read on
a thread, commands asked by id with bounded waits, and the failures every check gathers."""
import json
import os
import subprocess
import sys
import threading

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


class Harness:
    """A running storloom-harness. `lines` holds every output line parsed, in order; `raw` the
    text of each answer by its id."""

    def __init__(self, program, work, env=None, cwd=None, patience=60):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("STORLOOM_")}
        environment.update(HOME=work + "/home", XDG_DATA_HOME=work + "/data",
                           XDG_CONFIG_HOME=work + "/config", XDG_STATE_HOME=work + "/state")
        environment.update(env or {})
        os.makedirs(work + "/home", exist_ok=True)
        self.patience = patience
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(work + "/stderr", "ab"), env=environment,
                                        cwd=cwd)
        self.lines = []
        self.raw = {}
        self.changed = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = json.loads(raw)
            with self.changed:
                self.lines.append(line)
                if "id" in line:
                    self.raw[line["id"]] = raw.decode()
                self.changed.notify_all()

    def wait_for(self, what, predicate):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.lines), self.patience):
                raise AssertionError("gave up waiting for " + what)

    def send(self, cmd, args=None):
        ident = self.next_id
        self.next_id += 1
        line = json.dumps({"id": ident, "cmd": cmd, "args": args or {}}) + "\n"
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()
        return ident

    def ask(self, cmd, args=None):
        ident = self.send(cmd, args)
        with self.changed:
            if not self.changed.wait_for(lambda: ident in self.raw, self.patience):
                raise AssertionError("no answer to " + cmd)
            return json.loads(self.raw[ident])

    def raw_answer(self, answer):
        return self.raw[answer["id"]]

    def ok(self, cmd, args=None):
        answer = self.ask(cmd, args)
        if "ok" not in answer:
            raise AssertionError("%s refused: %r" % (cmd, answer))
        return answer["ok"]

    def end(self):
        """Closes the input and answers the harness's exit status."""
        self.process.stdin.close()
        status = self.process.wait(self.patience)
        self.reader.join(self.patience)
        return status
