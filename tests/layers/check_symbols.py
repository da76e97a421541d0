#!/usr/bin/env python3
"""Stand-ins can never hide a real definition.

Fails when
  - the runtime library exports a weak and a strong function of the same
    name (parameters aside): a stand-in whose signature drifted from the
    real one, so callers silently reach the stand-in;
  - a function the stand-ins define is also defined, under any signature, by
    an area: the real one has landed and the stand-in must go.
Usage: check_symbols.py <nm> <libzm4_rt.so> <stand-in archive> <area archive>...
"""
import collections
import subprocess
import sys

# Test controls of the stand-ins live with them and have no real twin.
CONTROL_NAMESPACE = 'vexa::standin::'


def base_name(symbol):
    """The qualified function name without its parameter list."""
    depth = 0
    for i, ch in enumerate(symbol):
        if ch == '<':
            depth += 1
        elif ch == '>':
            depth -= 1
        elif ch == '(' and depth == 0:
            return symbol[:i]
    return None


def parse_nm(text):
    """(type, demangled name) of each defined symbol in `nm -C` output."""
    out = []
    for line in text.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            out.append((parts[1], parts[2]))
    return out


def weak_strong_clashes(symbols):
    weak = collections.defaultdict(set)
    strong = collections.defaultdict(set)
    for kind, name in symbols:
        base = base_name(name)
        if not base:
            continue
        if kind in 'Ww':
            weak[base].add(name)
        elif kind == 'T':
            strong[base].add(name)
    return sorted((b, sorted(weak[b]), sorted(strong[b])) for b in weak if b in strong)


def standin_twins(standin_symbols, area_symbols):
    standins = {}
    for kind, name in standin_symbols:
        base = base_name(name)
        if kind == 'T' and base and not base.startswith(CONTROL_NAMESPACE):
            standins.setdefault(base, name)
    found = []
    for archive, symbols in area_symbols:
        for kind, name in symbols:
            if kind not in 'TW':
                continue
            base = base_name(name)
            if base in standins:
                found.append((archive, standins[base], name))
    return sorted(set(found))


def run_nm(nm, path, dynamic=False):
    args = [nm, '-C', '--defined-only'] + (['-D'] if dynamic else []) + [path]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    nm, library, standin_archive, areas = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    problems = []
    for base, weak, strong in weak_strong_clashes(parse_nm(run_nm(nm, library, dynamic=True))):
        problems.append('%s: weak %s and strong %s in %s' % (base, weak, strong, library))
    area_symbols = [(a, parse_nm(run_nm(nm, a))) for a in areas]
    for archive, standin, real in standin_twins(parse_nm(run_nm(nm, standin_archive)), area_symbols):
        problems.append('stand-in %s has a real twin %s in %s: delete the stand-in' % (standin, real, archive))
    for p in problems:
        print('symbol check: ' + p)
    print('symbol check: %d problem(s)' % len(problems))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
