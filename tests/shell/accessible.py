#!/usr/bin/python3
"""Reads a running program's windows through the accessibility bus, as a
screen reader does.

  accessible.py find PID ROLE NAME [N]  the screen rectangle "x y w h" of
                                     the N-th (from 0) showing element of that
                                     role whose name is NAME ("" for any name)
  accessible.py text PID             every showing name and text of the
                                     program's windows, one per line

Exits with 1 when nothing matched or the program is not on the bus.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def walk(node, depth=0):
    if node is None or depth > 80:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def text_of(node):
    try:
        text = node.get_text_iface()
        if text is not None:
            return text.get_text(0, text.get_character_count())
    except Exception:
        pass
    return ""


def role_matches(node, role):
    """"button" stands for every kind of button (push, toggle, menu)."""
    try:
        name = node.get_role_name()
    except Exception:
        return False
    return "button" in name if role == "button" else name == role


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    mode, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        return 1
    if mode == "find":
        role, name = sys.argv[3], sys.argv[4]
        index = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        for node in walk(app):
            try:
                if not role_matches(node, role) or (name and node.get_name() != name) or not showing(node):
                    continue
                r = node.get_extents(Atspi.CoordType.SCREEN)
            except Exception:
                continue
            if r.width > 0 and r.height > 0:
                if index == 0:
                    print(r.x, r.y, r.width, r.height)
                    return 0
                index -= 1
        return 1
    if mode == "text":
        for node in walk(app):
            if not showing(node):
                continue
            try:
                name = (node.get_name() or "").strip()
            except Exception:
                name = ""
            t = text_of(node).strip()
            for line in (name, t) if name != t else (t,):
                if line and line != "\ufffc":
                    print(line.replace("\n", " "))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
