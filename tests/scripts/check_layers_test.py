#!/usr/bin/env python3
"""scripts/check-layers over small src/ trees in a temporary folder: what it names and lets by."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"
TABLE = "1 low\n2 mid\n3 high\n"

# (folder of the file, its text, the line the check names or None when it lets the file by)
CASES = [
    ("low", '#include "high/api.h"\n', 1),
    ("low", '#include "../high/api.h"\n', 1),
    ("low/deeper", 'int a;\n#include "../../high/api.h"\n', 2),
    ("low", "int x = high::f();\n", 1),
    ("low", "void f() {\n  ::storloom::high::g();\n}\n", 2),
    ("low", "namespace storloom::high {\nvoid f();\n}\n", 1),
    ("low", "namespace storloom::high::inner {}\n", 1),
    ("low", "namespace storloom {\nnamespace high {\nvoid f();\n}\n}\n", 2),
    ("low", "using storloom::high::Thing;\n", 1),
    ("low", "int a;\nusing namespace storloom::high;\n", 2),
    ("low", "namespace h = ::storloom::high;\n", 1),
    ("low/deeper", "auto y = high::f();\n", 1),
    ("mid", "int z = high :: f();\n", 1),
    ("low", "int n = 1'000 + high::f(2'000);\n", 1),
    ("low", "auto n = 0x1p-3 + 1e+3;\nint m = 0xFF'FF + high::f(u8'a', L'b');\n", 2),
    ("low", "// high::f() calls this.\nint a;\n", None),
    ("low", "/* the lock is\n   high::LOCK */\nint a;\n", None),
    ("low", 'const char* t = "high::f";\n', None),
    ("low", 'auto t = R"x(high::f "still" inside)x";\n', None),
    ("low", "char c = ':';\nint x = std::high::f();\n", None),
    ("low", "char c = u8'a';\nint n = 1'000; // high::f('x')\n", None),
    ("mid", '#include "../low/case0.h"\n', None),
    ("low", "namespace stdfs = std::filesystem;\nstruct S {\n  int high;\n};\n", None),
    ("high", "int x = low::f() + mid::g();\nnamespace storloom::low {\nclass Seen;\n}\n", None),
    ("mid", "namespace storloom::mid {\nint f();\n}\n", None),
]


def run_check(cases):
    """The check's exit status and the `file:line` of each problem it names, over one tree."""
    with tempfile.TemporaryDirectory() as temp:
        src = pathlib.Path(temp) / "src"
        for name in ("low", "mid", "high"):
            (src / name).mkdir(parents=True)
        (src / "layers.txt").write_text(TABLE)
        (src / "high" / "api.h").write_text("int f();\n")
        for number, (folder, text, _) in enumerate(cases):
            (src / folder).mkdir(parents=True, exist_ok=True)
            (src / folder / f"case{number}.h").write_text(text)
        done = subprocess.run(
            [sys.executable, str(CHECK), str(src)],
            capture_output=True,
            text=True,
            timeout=120,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
        )
        named = set(re.findall(r"^(\S+:\d+): ", done.stdout, re.MULTILINE))
        return done.returncode, named, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_each_case_is_named_or_let_by(self):
        status, named, output = run_check(CASES)
        self.assertEqual(status, 1, output)
        expected = set()
        for number, (folder, text, line) in enumerate(CASES):
            where = f"{folder}/case{number}.h"
            with self.subTest(case=where, text=text):
                if line is None:
                    self.assertFalse([n for n in named if n.startswith(where + ":")], output)
                else:
                    expected.add(f"{where}:{line}")
                    self.assertIn(f"{where}:{line}", named, output)
        self.assertEqual(named, expected, output)

    def test_a_tree_that_points_down_passes(self):
        status, named, output = run_check([case for case in CASES if case[2] is None])
        self.assertEqual((status, named), (0, set()), output)


if __name__ == "__main__":
    unittest.main()
