#!/usr/bin/env python3
"""Reads a dump of the hid shared memory the way the game's input library
does and checks it: ring headers, the fixed words, the debug-pad ring after
N pushes and the newest full-key state of npad entry 0 (pad 0 connected,
full key, A held, left stick fully left)."""
import struct
import sys

SIZE = 0x40000
CAPACITY = 17


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def rings():
    yield "debug pad", 0x0
    yield "touch", 0x400
    yield "mouse", 0x3400
    yield "keyboard", 0x3800
    for e in range(10):
        base = 0x9A00 + e * 0x5000
        for k in range(7):
            yield f"npad {e} common {k}", base + 0x28 + k * 0x350
        for k in range(6):
            yield f"npad {e} six-axis {k}", base + 0x1758 + k * 0x708


def newest(b, ring, entry_size):
    tail = u64(b, ring + 0x10)
    if tail >= CAPACITY:
        raise AssertionError(f"ring {ring:#x}: tail {tail} outside the ring")
    entry = ring + 0x20 + tail * entry_size
    seq = u64(b, entry)
    if seq % 2:
        raise AssertionError(f"ring {ring:#x}: newest entry is being written (sequence {seq})")
    return entry, seq


def main():
    data = open(sys.argv[1], "rb").read()
    pushes = int(sys.argv[2])
    errors = []
    if len(data) != SIZE:
        errors.append(f"dump is {len(data):#x} bytes")
    for name, ring in rings():
        if u64(data, ring + 8) != CAPACITY:
            errors.append(f"{name}: capacity {u64(data, ring + 8)}")
    words = struct.unpack_from("<4I", data, 0x3E200)
    if words != (0, 1, 1, 1):
        errors.append(f"words at 0x3E200: {words}")

    entry, seq = newest(data, 0x0, 40)
    if u64(data, 0x18) != min(pushes, 16):
        errors.append(f"debug pad count {u64(data, 0x18)}")
    if u64(data, 0x10) != pushes % CAPACITY or seq != 2 * pushes or u64(data, entry + 8) != pushes:
        errors.append(f"debug pad tail {u64(data, 0x10)} sequence {seq} sampling {u64(data, entry + 8)}")

    base = 0x9A00
    if u32(data, base) != 0x1 or u32(data, base + 0x4188) != 0x1 or u64(data, base + 0x4190) != 0x6838:
        errors.append("npad 0 header is not a full-key controller")
    if [u32(data, base + o) for o in (0x419C, 0x41A0, 0x41A4)] != [4, 4, 4]:
        errors.append("npad 0 batteries")
    for k in range(7):
        entry, seq = newest(data, base + 0x28 + k * 0x350, 48)
        buttons, lx, attributes = u64(data, entry + 0x10), i32(data, entry + 0x18), u32(data, entry + 0x28)
        live = k in (0, 6)
        want = (0x10001, -32767, 0x3) if live else (0, 0, 0)
        if (buttons, lx, attributes) != want:
            errors.append(f"npad 0 common {k}: buttons {buttons:#x} lx {lx} attributes {attributes:#x}")
        if u64(data, entry + 8) != seq // 2:
            errors.append(f"npad 0 common {k}: sampling {u64(data, entry + 8)} for sequence {seq}")
    for e in range(1, 10):
        if u32(data, 0x9A00 + e * 0x5000) != 0:
            errors.append(f"npad {e} has a style tag")
    for line in errors:
        print(line)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
