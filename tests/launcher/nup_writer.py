#!/usr/bin/env python3
"""Writes a .nup package from a JSON description (argv[1]) to argv[2].

Description keys:
  titles:  [{id, root, exefs, romfs, version, kind}]  (exefs/romfs null -> none)
  folders: [{name, entries: [listing values]} | {name, first, count}]
  files:   [{name (text, or {hex: bytes}), data (text) | zeros (count), compression (0/1, 1 packs
           with the zstd command unless raw is true), size/data_offset/stored_size overrides,
           zstd_zeros: N (payload = zstd of N zero bytes)}]
  package_id: 32 hex digits
  header: {magic, features, file_size_delta, toc_size_delta}
  toc:    {title_count, folder_count, file_count, strings_offset, strings_size}
  name_overrides: {"folder:<i>" | "file:<i>": [offset, length]}
  listing_extra: [values appended after the folders' entries]
"""
import json
import struct
import subprocess
import sys


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, stdout=subprocess.PIPE, check=True).stdout


def zstd_zeros(count):
    src = subprocess.Popen(["head", "-c", str(count), "/dev/zero"], stdout=subprocess.PIPE)
    out = subprocess.run(["zstd", "-q", "-c", "-1"], stdin=src.stdout, stdout=subprocess.PIPE, check=True).stdout
    src.wait()
    return out


def main():
    d = json.load(open(sys.argv[1]))
    titles = d.get("titles", [])
    folders = d.get("folders", [])
    files = d.get("files", [])
    strings = bytearray()

    def name(s):
        raw = bytes.fromhex(s["hex"]) if isinstance(s, dict) else s.encode()
        off = len(strings)
        strings.extend(raw)
        return off, len(raw)

    listing = []
    frecs = []
    for f in folders:
        off, ln = name(f.get("name", ""))
        if "entries" in f:
            first, count = len(listing), len(f["entries"])
            listing.extend(f["entries"])
        else:
            first, count = f["first"], f["count"]
        frecs.append([off, ln, first, count])
    listing.extend(d.get("listing_extra", []))

    out = bytearray(128)
    filerecs = []
    for f in files:
        if "zstd_zeros" in f:
            payload, size = zstd_zeros(f["zstd_zeros"]), f["zstd_zeros"]
        else:
            raw = b"\0" * f["zeros"] if "zeros" in f else f.get("data", "").encode()
            size = len(raw)
            payload = zstd(raw) if f.get("compression", 0) == 1 and not f.get("raw") else raw
        data_offset = len(out)
        out.extend(payload)
        off, ln = name(f["name"])
        filerecs.append([off, ln, f.get("size", size), f.get("data_offset", data_offset),
                         f.get("stored_size", len(payload)), f.get("compression", 0)])

    for key, (off, ln) in d.get("name_overrides", {}).items():
        kind, i = key.split(":")
        (frecs if kind == "folder" else filerecs)[int(i)][0:2] = [off, ln]

    t = d.get("toc", {})
    body = bytearray()
    for ti in titles:
        none = 0xFFFFFFFF
        ex = none if ti.get("exefs") is None else ti["exefs"]
        ro = none if ti.get("romfs") is None else ti["romfs"]
        body += struct.pack("<QIIIIB39x", ti.get("id", 0), ti.get("root", 0), ex, ro, ti.get("version", 0),
                            ti.get("kind", 0))
    for r in frecs:
        body += struct.pack("<IIII8x", *r)
    for r in filerecs:
        body += struct.pack("<IIQQQ32xB15x", *r)
    for e in listing:
        body += struct.pack("<I", e)
    strings_offset = 48 + len(body)
    head = struct.pack("<IIQQQQQ", 0x01434F54, t.get("title_count", len(titles)), t.get("folder_count", len(frecs)),
                       t.get("file_count", len(filerecs)), t.get("strings_offset", strings_offset),
                       t.get("strings_size", len(strings)), 0)
    toc = head + body + strings

    h = d.get("header", {})
    toc_offset = len(out)
    out.extend(toc)
    pid = bytes.fromhex(d.get("package_id", "00112233445566778899aabbccddeeff"))
    struct.pack_into("<IIQQ", out, 0, h.get("magic", 0x0150554E), 0, toc_offset, len(toc) + h.get("toc_size_delta", 0))
    struct.pack_into("<QII", out, 64, len(out) + h.get("file_size_delta", 0), 0, h.get("features", 0))
    out[80:96] = pid
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
