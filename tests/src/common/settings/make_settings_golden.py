#!/usr/bin/env python3
"""Writes the golden tables the settings tests compare against.

Reads a Markdown document that holds the settings tables (categories,
enumerations and the setting declarations) and writes three tab-separated
files into the output folder:

  settings_golden.tsv    one row per setting, in id order
  enums_golden.tsv       one row per enumeration
  categories_golden.tsv  one row per category

Defaults that the document gives only in words are passed with --default:

  make_settings_golden.py SETTINGS.md fixtures --default web_api_url=api.n2vel.invalid
"""

import argparse
import pathlib
import sys

LIMITS = {
    "bool": ("false", "true"),
    "u8": ("0", "255"),
    "u16": ("0", "65535"),
    "s32": ("-2147483648", "2147483647"),
    "u32": ("0", "4294967295"),
    "s64": ("-9223372036854775808", "9223372036854775807"),
    "string": ("", ""),
}


def table_rows(lines):
    for line in lines:
        if line.startswith("| ") and line.rstrip().endswith("|") and not line.startswith("|---"):
            yield [cell.strip() for cell in line.rstrip()[1:-1].split("|")]


def unquote(cell):
    return cell.strip().strip("`")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("markdown")
    parser.add_argument("out_dir")
    parser.add_argument("--default", action="append", default=[], metavar="KEY=TEXT")
    args = parser.parse_args()
    overrides = dict(item.split("=", 1) for item in args.default)
    lines = pathlib.Path(args.markdown).read_text(encoding="utf-8").splitlines()
    rows = list(table_rows(lines))

    categories = {}
    for c in rows:
        if len(c) == 4 and c[0].isdigit() and c[1].startswith("`") and c[2].startswith('"'):
            categories[unquote(c[1])] = (int(c[0]), c[2].strip('"'))
    enums = {}
    for c in rows:
        if len(c) == 5 and c[0].isdigit() and c[2] in ("yes", "no") and c[3].isdigit():
            names = []
            for part in c[4].split('", '):
                number, name = part.split(" ", 1)
                assert int(number) == len(names), c
                names.append(name.strip('"'))
            assert len(names) == int(c[3]), c
            enums[unquote(c[1])] = (int(c[0]), c[2] == "yes", names)
    settings = {}
    for c in rows:
        if len(c) == 11 and c[0].isdigit() and c[3] in ("plain", "switchable"):
            settings[int(c[0])] = c

    if len(categories) != 34 or len(enums) != 46 or sorted(settings) != list(range(len(settings))):
        sys.exit(f"unexpected tables: {len(categories)} categories, {len(enums)} enumerations, "
                 f"{len(settings)} settings")

    def enum_of(value_type):
        return value_type[len("`Settings::"):-1] if value_type.startswith("`Settings::") else None

    def value_text(cell, value_type, key):
        enum = enum_of(value_type)
        if enum:
            return str(enums[enum][2].index(unquote(cell)))
        if cell.startswith('"'):
            return cell[1:-1]
        if cell in ("true", "false") or cell.lstrip("-").isdigit():
            return cell
        if key in overrides:
            return overrides[key]
        sys.exit(f"{key}: default given in words ({cell!r}); pass --default {key}=TEXT")

    out = pathlib.Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "settings_golden.tsv", "w", encoding="utf-8") as f:
        f.write("# id\tkey\ttype\tkind\tranged\tdefault\tmin\tmax\tcategory\tspecialization"
                "\tsaved\truntime\tpaired\n")
        for id_ in sorted(settings):
            _, key, vtype, kind, default, rng, cat, specialization, saved, runtime, paired = settings[id_]
            key = unquote(key)
            enum = enum_of(vtype)
            type_text = f"enum:{enums[enum][0]}" if enum else vtype
            ranged = rng != ""
            if not ranged:
                low, high = ("0", "0") if enum else LIMITS[vtype]
            elif rng == "all values":
                low, high = "0", str(len(enums[enum][2]) - 1)
            else:
                a, b = rng.split(" to ")
                low, high = value_text(a, vtype, key), value_text(b, vtype, key)
            f.write("\t".join([
                str(id_), key, type_text, kind, "yes" if ranged else "no",
                value_text(default, vtype, key), low, high,
                str(categories[unquote(cat)][0]), specialization, saved, runtime,
                unquote(paired) if paired else "-",
            ]) + "\n")
    with open(out / "enums_golden.tsv", "w", encoding="utf-8") as f:
        f.write("# index\tname\tranged\tcount\tnames\n")
        for name, (index, ranged, names) in sorted(enums.items(), key=lambda e: e[1][0]):
            f.write(f"{index}\t{name}\t{'yes' if ranged else 'no'}\t{len(names)}\t{','.join(names)}\n")
    with open(out / "categories_golden.tsv", "w", encoding="utf-8") as f:
        f.write("# value\tenumerator\tsection\n")
        for name, (value, section) in sorted(categories.items(), key=lambda e: e[1][0]):
            f.write(f"{value}\t{name}\t{section}\n")


if __name__ == "__main__":
    main()
