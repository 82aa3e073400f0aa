#!/usr/bin/env python3
"""Checks the web interface's layering (ui/src) from its import lines.

Every module belongs to a layer by its folder:

    0  locales/      the text tables (data only); also the generated type
                     declarations lib/bindings/records.ts, which import nothing
    1  lib/          the generated client, the page channel, texts, theme,
                     formatting helpers
    2  components/   shared pieces (button, dialog, ...)
    3  stores/       the state stores, one per concern
    4  features/<x>/ one folder per page or page area
    5  app/          the two pages' roots and navigation
       styles/       style sheets (imported by any layer)
       test/, *.test.ts(x), test-setup.ts   test helpers, free

A module may import from its own layer or a lower one; a feature may not
import another feature (what two features share moves down). No module
writes markup into the page (`dangerouslySetInnerHTML`, `innerHTML =`,
`outerHTML =`, `insertAdjacentHTML`): every text from the program is shown
as text.

Usage: check_ui_layers.py [UI_SRC]   (defaults to ui/src beside this tree)
Exit status 0 when clean, 1 with one line per fault otherwise.
"""

import os
import re
import sys

LAYERS = {"locales": 0, "lib": 1, "components": 2, "stores": 3, "features": 4, "app": 5}
FREE = ("styles", "test", "assets")
MARKUP = re.compile(r"dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML")
IMPORT = re.compile(r"""(?:^|\s)(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|(?:^|\s)import\s*\(?\s*['"]([^'"]+)['"]""", re.M)


def place(rel):
    """(layer, feature) of a path relative to ui/src, or None when free."""
    parts = rel.split("/")
    if parts[0] in FREE or len(parts) == 1:
        return None
    if parts[0] == "overlay":  # the overlay page's document
        return None
    if rel in ("lib/bindings/records.ts", "lib/bindings/records"):
        return (0, None)
    layer = LAYERS.get(parts[0])
    if layer is None:
        return ("unknown", None)
    return (layer, parts[1] if parts[0] == "features" and len(parts) > 2 else None)


def check(src):
    faults = []
    for dirpath, _, names in os.walk(src):
        if "node_modules" in dirpath:
            continue
        for name in sorted(names):
            if not name.endswith((".ts", ".tsx")) or ".test." in name:
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = place(rel)
            if here is None:
                continue
            if here[0] == "unknown":
                faults.append(f"{rel}: folder is not a layer of the interface")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if MARKUP.search(text):
                faults.append(f"{rel}: writes markup into the page")
            for m in IMPORT.finditer(text):
                target = m.group(1) or m.group(2)
                if not target.startswith("."):
                    continue
                dest = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                there = place(dest)
                if there is None or there[0] == "unknown":
                    continue
                if there[0] > here[0]:
                    faults.append(f"{rel}: imports {target} from a higher layer")
                elif here[1] and there[1] and here[1] != there[1]:
                    faults.append(f"{rel}: feature {here[1]} imports feature {there[1]}")
    return faults


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src")
    faults = check(src)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
