#!/usr/bin/env python3
"""Writes seed inputs for the renderer parameter fuzz target: parameter
records the game sends, each followed by the declared size, a capacity and
a time limit. Also makes the (empty) folder for new inputs."""
import os
import struct
import sys


def record(s, m, sub, v, k, e, p, si, sd, rev, drop=1, mode=0):
    word = 0x00564552 | (ord('0') + rev) << 24
    return struct.pack('<8I4B4I', 48000, s, m, sub, v, k, e, p, drop, 0, 0, mode, si, sd, 0, word)


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
os.makedirs(sys.argv[2], exist_ok=True)
seeds = [
    record(240, 24, 0, 32, 1, 2, 0, 0, 0, 8),
    record(240, 24, 0, 32, 1, 2, 1, 0, 0, 8),
    record(240, 24, 2, 64, 2, 8, 0, 16, 64, 1),
    record(240, 24, 2, 64, 2, 8, 4, 16, 64, 12),
    record(160, 6, 1, 24, 1, 4, 2, 2, 8, 5, mode=1),
]
for i, r in enumerate(seeds):
    with open(os.path.join(out, 'seed%d' % i), 'wb') as f:
        f.write(r + struct.pack('<QQQ', 0x100000, 0x80000, 50 | (0x40400000 << 32)))
