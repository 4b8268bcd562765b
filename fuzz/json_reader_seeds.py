#!/usr/bin/env python3
"""Writes the JSON reader fuzzer's own seeds into the folder given: small texts of every kind of
value, escapes, numbers at the edges of what the reader keeps, and texts it refuses. Where the
public JSON parsing suite is beside the clone, the fuzzer starts from it as well."""
import sys
from pathlib import Path

SEEDS = {
    "values.json": b'[null, true, false, 0, -1, 1.5, "a", [], {}]',
    "object.json": b'{"id": "s1", "round": 2, "nested": {"list": [1, [2, [3]]]}}',
    "escapes.json": b'["\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u00e9\\u2028", "\\ud83d\\ude00"]',
    "utf8.json": '["caf\u00e9", "\u65e5\u672c", "\U0001f600"]'.encode(),
    "numbers.json": b"[0, -0, 0.0, -0.0, 1e308, 1e-320, 18446744073709551615, -9223372036854775808,"
    b" 123456789012345678901234567890, 2.5E+3]",
    "white-space.json": b' \t\r\n{ "a" : [ 1 , 2 ] }\n ',
    "lonely.json": b'"lonely"',
    "deep.json": b"[" * 60 + b"]" * 60,
    "duplicate-key.json": b'{"a": 1, "a": 2}',
    "trailing-comma.json": b"[1, 2,]",
    "unclosed.json": b'{"a": [1, "b"',
    "lone-surrogate.json": b'["\\ud800"]',
    "bad-utf8.json": b'["\xc3\x28"]',
    "bom.json": b"\xef\xbb\xbf{}",
    "control.json": b'["a\x01b"]',
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
