#!/usr/bin/env python3
"""Reference values for the colour tests, written from the standards, and a
reader of Portable Float Map files.

  colour_reference.py reference   prints "name value" lines
  colour_reference.py pfm PATH    prints the header fields and every float
"""
import struct
import sys

# SMPTE ST 2084
M1 = 2610 / 16384
M2 = 2523 / 4096 * 128
C1 = 3424 / 4096
C2 = 2413 / 4096 * 32
C3 = 2392 / 4096 * 32


def pq_encode(nits):
    y = (min(max(nits, 0.0), 10000.0) / 10000.0) ** M1
    return ((C1 + C2 * y) / (1 + C3 * y)) ** M2


def pq_decode(code):
    p = min(max(code, 0.0), 1.0) ** (1 / M2)
    return (max(p - C1, 0.0) / (C2 - C3 * p)) ** (1 / M1) * 10000.0


# IEC 61966-2-1
def srgb_encode(x):
    if x <= 0:
        return 0.0
    return 12.92 * x if x <= 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055


def srgb_decode(x):
    if x <= 0:
        return 0.0
    return x / 12.92 if x <= 0.04045 else ((x + 0.055) / 1.055) ** 2.4


def reference():
    for nits in (0, 1, 100, 203, 1000, 4000, 10000):
        print(f"pq_encode_{nits} {pq_encode(nits):.9f}")
    for code in (0.25, 0.5, 0.75, 1.0):
        print(f"pq_decode_{code} {pq_decode(code):.9f}")
    for x in (0.001, 0.18, 0.5, 1.0):
        print(f"srgb_encode_{x} {srgb_encode(x):.9f}")
    for x in (0.02, 0.5, 0.735357):
        print(f"srgb_decode_{x} {srgb_decode(x):.9f}")


def pfm(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n", 3)
    kind, size, scale, body = lines[0], lines[1], lines[2], lines[3]
    width, height = (int(v) for v in size.split())
    endian = "<" if float(scale) < 0 else ">"
    count = len(body) // 4
    values = struct.unpack(endian + "f" * count, body[: count * 4])
    print(kind.decode(), width, height, scale.decode(), len(body))
    print(" ".join(repr(v) for v in values))


if __name__ == "__main__":
    if sys.argv[1] == "reference":
        reference()
    else:
        pfm(sys.argv[2])
