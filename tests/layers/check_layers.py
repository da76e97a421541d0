#!/usr/bin/env python3
"""Holds the runtime to its layers.

Reads the areas the build registered (name, area, folder, the areas it uses)
and the layer order, then fails when
  - an area uses an area of a higher layer, or an area in no layer;
  - two areas use each other, directly or through others;
  - a source or header of an area includes a header of another area that it
    does not name in its USES;
  - an area includes a stand-in header (standins/ is for the stand-ins and
    the tests only).
Usage: check_layers.py <source dir> <build dir>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
EXEMPT = {'standins'}


def read_manifest(build):
    areas = {}
    with open(os.path.join(build, 'vexa_areas.txt')) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            target, area, folder, uses = (line.split('|') + [''] * 4)[:4]
            entry = areas.setdefault(area, {'folders': set(), 'uses': set(), 'targets': set()})
            entry['folders'].add(folder)
            entry['uses'].update(u for u in uses.split() if u)
            entry['targets'].add(target)
    layers = []
    with open(os.path.join(build, 'vexa_layers.txt')) as f:
        for line in f:
            if line.strip():
                layers.append(line.split())
    return areas, layers


def area_folders(source, areas, roots):
    """Every folder directly below the source roots is an area, with a
    library or header-only."""
    known = {}
    for root in roots:
        base = os.path.join(source, root)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if os.path.isdir(os.path.join(base, name)):
                known.setdefault(name, []).append(os.path.join(root, name))
    for name, entry in areas.items():
        for folder in entry['folders']:
            top = '/'.join(folder.split('/')[:3]) if folder.startswith('runtime/src/') else '/'.join(folder.split('/')[:2])
            if top not in known.setdefault(name, []):
                known[name].append(top)
    return known


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if state.get(node) is None:
            found = visit(node)
            if found:
                return found
    return None


def check(source, build):
    areas, layers = read_manifest(build)
    rank = {}
    for i, layer in enumerate(layers):
        for area in layer:
            rank[area] = i
    folders = area_folders(source, areas, ['runtime/src', 'src'])
    problems = []

    for name in sorted(folders):
        if name not in rank and name not in EXEMPT:
            problems.append('area %s is in no layer (add it to vexa_layers in runtime/CMakeLists.txt)' % name)

    graph = {}
    for name, entry in sorted(areas.items()):
        if name in EXEMPT:
            continue
        graph[name] = set(u for u in entry['uses'] if u != name and u not in EXEMPT)
        for used in sorted(entry['uses']):
            if used in EXEMPT:
                problems.append('%s uses %s' % (name, used))
            elif used not in rank:
                problems.append('%s uses %s, which is in no layer' % (name, used))
            elif name in rank and rank[used] > rank[name]:
                problems.append('%s (layer %d) uses %s of a higher layer (%d)' % (name, rank[name] + 1, used,
                                                                                    rank[used] + 1))
    cycle = find_cycle(graph)
    if cycle:
        problems.append('areas use each other: ' + ' -> '.join(cycle))

    for name in sorted(folders):
        if name in EXEMPT:
            continue
        declared = areas.get(name, {'uses': set()})['uses']
        for folder in folders[name]:
            for dirpath, _, files in os.walk(os.path.join(source, folder)):
                for fname in sorted(files):
                    if not fname.endswith(SOURCE_EXT):
                        continue
                    path = os.path.join(dirpath, fname)
                    with open(path, encoding='utf-8', errors='replace') as f:
                        text = f.read()
                    for included in sorted(set(INCLUDE.findall(text))):
                        if included == name or included not in folders:
                            continue
                        rel = os.path.relpath(path, source)
                        if included in EXEMPT:
                            problems.append('%s includes a stand-in header (%s/)' % (rel, included))
                        elif included not in declared:
                            problems.append('%s includes %s/ but area %s does not use %s' % (rel, included, name,
                                                                                               included))
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    problems = check(sys.argv[1], sys.argv[2])
    for p in problems:
        print('layer check: ' + p)
    print('layer check: %d problem(s)' % len(problems))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
