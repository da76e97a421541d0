#!/usr/bin/env python3
"""Writes a zip for the launcher's update tests.

make_zip.py OUT NAME=TEXT... ; a NAME ending in "@" becomes a symbolic link
to TEXT.
"""
import stat
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for item in sys.argv[2:]:
        name, _, text = item.partition("=")
        if name.endswith("@"):
            info = zipfile.ZipInfo(name[:-1])
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, text)
        else:
            z.writestr(name, text)
