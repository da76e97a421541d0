#!/usr/bin/env python3
"""Walks a RomFS image's own tables and compares what it finds with a host
folder: every folder and file, each file's bytes, and each entry's place in
its hash bucket. Written apart from the runtime's builder, from the layout
alone. Exit 0 when the image describes the folder exactly."""

import os
import struct
import sys


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def name_hash(parent, name):
    h = parent ^ 123456789
    for byte in name:
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= byte
    return h


def walk(image):
    hdr = [u64(image, 8 * i) for i in range(10)]
    assert hdr[0] == 0x50 and hdr[9] == 0x200, "header"
    dht, dhs, dt, dts, fht, fhs, ft, fts = hdr[1:9]
    dirs = image[dt:dt + dts]
    files = image[ft:ft + fts]
    dbuckets = [u32(image, dht + 4 * i) for i in range(dhs // 4)]
    fbuckets = [u32(image, fht + 4 * i) for i in range(fhs // 4)]
    found = {}

    def in_bucket(buckets, table, next_at, offset, parent, name):
        at = buckets[name_hash(parent, name) % len(buckets)]
        while at != 0xFFFFFFFF:
            if at == offset:
                return True
            at = u32(table, at + next_at)
        return False

    def visit_dir(offset, path):
        parent = u32(dirs, offset)
        nlen = u32(dirs, offset + 0x14)
        name = bytes(dirs[offset + 0x18:offset + 0x18 + nlen])
        assert in_bucket(dbuckets, dirs, 0x10, offset, parent, name), "dir hash " + path
        found[path + "/" if path else "/"] = None
        child = u32(dirs, offset + 8)
        while child != 0xFFFFFFFF:
            assert u32(dirs, child) == offset, "parent link"
            clen = u32(dirs, child + 0x14)
            cname = dirs[child + 0x18:child + 0x18 + clen].decode()
            visit_dir(child, path + "/" + cname)
            child = u32(dirs, child + 4)
        f = u32(dirs, offset + 12)
        while f != 0xFFFFFFFF:
            assert u32(files, f) == offset, "file parent link"
            data_off = u64(files, f + 8)
            size = u64(files, f + 0x10)
            flen = u32(files, f + 0x1C)
            fname = bytes(files[f + 0x20:f + 0x20 + flen])
            assert in_bucket(fbuckets, files, 0x18, f, offset, fname), "file hash"
            start = 0x200 + data_off
            found[path + "/" + fname.decode()] = bytes(image[start:start + size])
            f = u32(files, f + 4)

    visit_dir(0, "")
    return found


def source(root):
    out = {"/": None}
    for here, subdirs, names in os.walk(root):
        rel = os.path.relpath(here, root)
        base = "" if rel == "." else "/" + rel.replace(os.sep, "/")
        for d in subdirs:
            out[base + "/" + d + "/"] = None
        for n in names:
            with open(os.path.join(here, n), "rb") as fh:
                out[base + "/" + n] = fh.read()
    return out


def main():
    with open(sys.argv[1], "rb") as fh:
        image = fh.read()
    got = walk(image)
    want = source(sys.argv[2])
    if got != want:
        for key in sorted(set(got) | set(want)):
            if got.get(key, "missing") != want.get(key, "missing"):
                print("differs:", key)
        return 1
    print("entries:", len(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())
