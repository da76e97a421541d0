#!/usr/bin/env python3
"""Writes seed inputs for the renderer parameter fuzz target: parameter
records the game sends, each followed by the declared size, a capacity and
a time limit, and for some the section bodies of an update (pools, voice
channel resources, voices). Also makes the (empty) folder for new inputs."""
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


def voice(in_use, state, fmt, channels, ids, address, size, end, rev):
    v = bytearray(392 if rev >= 15 else 368)
    shift = 24 if rev >= 15 else 0
    struct.pack_into('<IIBBBBI', v, 0, 0, 0x10000000, 0, in_use, state, fmt, 48000)
    struct.pack_into('<I', v, 0x18, channels)
    struct.pack_into('<QQII', v, 0x60 + shift, address, size, 0, end)
    struct.pack_into('<6i', v, 0x140 + shift, *ids)
    return bytes(v)


# A renderer of 2 voices and no effects: 8 pools.
for i, rev in enumerate((5, 15)):
    head = record(240, 2, 0, 2, 1, 0, 0, 0, 0, rev) + struct.pack('<QQQ', 0x100000, 0x80000, 50)
    pools = struct.pack('<QQI12x', 0x10000, 0x4000, 4) + struct.pack('<QQI12x', 0x10000, 0x4000, 2) + bytes(6 * 32)
    channels = bytes(2 * 112)
    voices = voice(1, 0, 2, 1, [0] * 6, 0x10000, 480, 240, rev) + voice(1, 1, 6, 2, [1, 0, 0, 0, 0, 0], 0x10000, 16,
                                                                         28, rev)
    with open(os.path.join(out, 'update%d' % i), 'wb') as f:
        f.write(head + pools + channels + voices)

# The graph sections: a delay, one splitter over two destinations, the final
# mix and a circular buffer sink (REV5, one voice, so that it fits 4096
# bytes).
head = record(240, 8, 0, 1, 1, 1, 0, 1, 2, 5) + struct.pack('<QQQ', 0x100000, 0x80000, 50)
pools = bytes(5 * 32)
channels = bytes(112)
voices = voice(0, 1, 2, 1, [0] * 6, 0, 0, 0, 5)
delay = bytearray(192)
struct.pack_into('<BBBxiQQi', delay, 0, 3, 1, 1, 0, 0x10000, 0x1000, 0)
struct.pack_into('<HH', delay, 0x20 + 0x0C, 2, 2)
splitter = bytearray(512)
struct.pack_into('<4sII', splitter, 0, b'SNDH', 1, 2)
struct.pack_into('<4siIi2i', splitter, 32, b'SNDI', 0, 48000, 2, 0, 1)
for d in range(2):
    at = 32 + 16 + 8 + 12 + 112 * d
    struct.pack_into('<4sif', splitter, at, b'SNDD', d, 1.0)
    struct.pack_into('<iB', splitter, at + 0x68, 0, 1)
mix = bytearray(2352)
struct.pack_into('<fIIBxxxi', mix, 0, 1.0, 48000, 2, 1, 0)
struct.pack_into('<ii', mix, 0x924, 0x7FFFFFFF, -1)
sink = bytearray(320)
struct.pack_into('<BBxxI', sink, 0, 2, 1, 0)
struct.pack_into('<QIII', sink, 0x20, 0x10000, 3840, 2, 240)
with open(os.path.join(out, 'graph'), 'wb') as f:
    f.write(head + pools + channels + voices + bytes(delay) + bytes(splitter) + bytes(mix) + bytes(sink))
