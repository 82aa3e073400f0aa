#!/usr/bin/env python3
"""Checks the tree's layering from the #include lines of its sources.

Every source file belongs to a layer, decided by its folder alone:

    0  support/                      json, utils, logging, text helpers
    1  platform/, engine/            operating-system layers, the speech engine
    2  velto-*/ (velto-recorder, velto-keys, ...)   libraries below the application
    3  src/<module>/                 the application's modules
    4  src/lib/                      start-up and wiring
    5  src/main.cpp                  the process entry
       tests/, bench/, tools/        may include whatever they exercise

A file may include headers of its own layer or of a lower one. Including a
header of a higher layer fails, and so does a cycle between two top-level
modules (support/json, platform/shell, src/settings, velto-recorder/capture,
...), since a cycle means neither side can be built or understood alone.
src/managers/ only groups managers that are modules of their own, each with
its own library (src/managers/model, src/managers/history, ...).

Usage: check_layers.py [ROOT]    (ROOT defaults to the repository root)
Exit status 0 when the tree is clean, 1 with one line per fault otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".c")
EXEMPT = ("tests", "bench", "tools")
SKIP_DIRS = {"build", "node_modules", ".git", "fixtures"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Where a quoted include is looked for, after the including file's own folder.
SEARCH_ROOTS = ("support", "src", ".")

LAYER_NAMES = {0: "support", 1: "platform/engine", 2: "libraries below the application",
               3: "application module", 4: "application wiring (src/lib)", 5: "process entry",
               9: "tests, benchmarks and tools"}


def layer_of(rel):
    """Layer rank of a repository-relative path, or None outside the layers."""
    parts = rel.split("/")
    top = parts[0]
    if top == "support":
        return 0
    if top in ("platform", "engine"):
        return 1
    if top.startswith("velto-"):
        return 2
    if top == "src":
        if len(parts) == 2:
            return 5 if parts[1] == "main.cpp" else 3
        return 4 if parts[1] == "lib" else 3
    if top in EXEMPT:
        return 9
    return None


# Folders that only group modules: their modules sit one level deeper.
GROUPS = {("src", "managers")}


def module_of(rel):
    """The top-level module a path belongs to (two folder levels deep, three
    inside a grouping folder)."""
    parts = rel.split("/")
    if tuple(parts[:2]) in GROUPS and len(parts) >= 4:
        return "/".join(parts[:3])
    if parts[0] == "engine" or len(parts) < 3:
        return parts[0] if len(parts) < 2 or parts[0] == "engine" else "/".join(parts[:2])
    return "/".join(parts[:2])


def sources(root):
    for top in sorted(os.listdir(root)):
        if layer_of(top + "/x") is None or top in SKIP_DIRS:
            continue
        base = os.path.join(root, top)
        if os.path.isfile(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def resolve(root, rel, header):
    here = os.path.dirname(rel)
    for base in (here,) + SEARCH_ROOTS:
        candidate = os.path.normpath(os.path.join(base, header)).replace(os.sep, "/")
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None  # a system or generated header


def strongly_connected(graph):
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def check(root):
    faults = []
    edges = {}    # module -> {module: first include that makes the edge}
    for rel in sources(root):
        src_layer = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1))
                if target is None:
                    continue
                dst_layer = layer_of(target)
                if dst_layer is None or src_layer == 9:
                    continue
                if dst_layer > src_layer:
                    faults.append(
                        f"{rel}:{number}: upward include of \"{m.group(1)}\": "
                        f"{rel.split('/')[0]} ({LAYER_NAMES[src_layer]}, layer {src_layer}) may not include "
                        f"{target} ({LAYER_NAMES[dst_layer]}, layer {dst_layer})")
                    continue
                a, b = module_of(rel), module_of(target)
                if a != b:
                    edges.setdefault(a, {}).setdefault(b, f"{rel}:{number} includes \"{m.group(1)}\"")
    for component in strongly_connected({k: set(v) for k, v in edges.items()}):
        members = set(component)
        links = [f"{a} -> {b} ({why})" for a in component for b, why in sorted(edges.get(a, {}).items())
                 if b in members]
        faults.append("module cycle between " + ", ".join(component) + ":\n    " + "\n    ".join(links))
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering check: {len(faults)} fault(s)")
        return 1
    print("layering check: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
