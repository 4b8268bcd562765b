#!/usr/bin/env python3
"""Writes the WAV reader fuzzer's seeds into the folder given: small files of each sample width
and kind, and the chunk orders and sizes the reader has to cope with."""
import math
import struct
import sys
from pathlib import Path


def chunk(ident, body, claimed=None):
    size = len(body) if claimed is None else claimed
    return ident + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def riff(*chunks):
    rest = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(rest)) + rest


def fmt(tag, channels, rate, bits, sub_format=None):
    align = channels * (bits // 8)
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    if sub_format is not None:
        body += struct.pack("<HHIH", 22, bits, 0, sub_format)
        body += bytes.fromhex("000000001000800000aa00389b71")
    return body


def sine(count, scale, pack):
    return b"".join(pack(round(scale * math.sin(i / 3.0))) for i in range(count))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    pcm8 = bytes(128 + round(100 * math.sin(i / 3.0)) for i in range(300))
    pcm16 = sine(300, 16000, lambda v: struct.pack("<h", v))
    pcm24 = sine(40, 4000000, lambda v: struct.pack("<i", v)[:3])
    pcm32 = sine(40, 2 ** 30, lambda v: struct.pack("<i", v))
    f32 = b"".join(struct.pack("<f", math.sin(i / 3.0)) for i in range(40))
    f64 = b"".join(struct.pack("<d", math.sin(i / 3.0)) for i in range(40))
    seeds = {
        "pcm8.wav": riff(chunk(b"fmt ", fmt(1, 1, 8000, 8)), chunk(b"data", pcm8)),
        "pcm16-stereo.wav": riff(chunk(b"fmt ", fmt(1, 2, 44100, 16)), chunk(b"data", pcm16)),
        "pcm24.wav": riff(chunk(b"fmt ", fmt(1, 1, 48000, 24)), chunk(b"data", pcm24)),
        "pcm32.wav": riff(chunk(b"fmt ", fmt(1, 1, 48000, 32)), chunk(b"data", pcm32)),
        "float32.wav": riff(chunk(b"fmt ", fmt(3, 1, 48000, 32)), chunk(b"data", f32)),
        "float64.wav": riff(chunk(b"fmt ", fmt(3, 2, 48000, 64)), chunk(b"data", f64)),
        "extensible.wav": riff(chunk(b"fmt ", fmt(0xFFFE, 1, 48000, 32, 3)), chunk(b"data", f32)),
        "extensible-18.wav": riff(chunk(b"fmt ", fmt(1, 1, 8000, 16)[:16].replace(b"\x01\x00", b"\xfe\xff", 1) + b"\0\0"),
                                  chunk(b"data", pcm16[:64])),
        "fmt-after-data.wav": riff(chunk(b"data", pcm16[:64]), chunk(b"fmt ", fmt(1, 1, 8000, 16))),
        "odd-chunk.wav": riff(chunk(b"fmt ", fmt(1, 1, 8000, 16)), chunk(b"LIST", b"odd"),
                              chunk(b"data", pcm16[:64])),
        "data-past-end.wav": riff(chunk(b"fmt ", fmt(1, 1, 8000, 16)),
                                  chunk(b"data", pcm16[:64], claimed=1 << 20)),
        "empty-data.wav": riff(chunk(b"fmt ", fmt(1, 1, 8000, 16)), chunk(b"data", b"")),
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
