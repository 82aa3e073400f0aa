#!/usr/bin/python3
"""Reads and presses a running program's windows through the accessibility
bus, as a screen reader does. The program is process PID with the processes
it started (WebKit serves a view's content from its web processes). ROLE is
a role's name ("push button", "entry", ...; "button" for every kind of
button, "" for any role); NAME an accessible name ("" for any name); N
counts the matching elements from 0 (default 0).

  accessible.py find PID ROLE NAME [N]   the screen rectangle "x y w h" of
                                         the N-th showing element
  accessible.py text PID                 every showing name and text of the
                                         program's windows, one per line
  accessible.py names PID ROLE [NAME]    the names of the rendered elements,
                                         one per line
  accessible.py press PID ROLE NAME [N]  runs the N-th rendered element's
                                         first action
  accessible.py focus PID ROLE NAME [N]  gives it the keyboard focus
  accessible.py read PID ROLE NAME [N]   the text it holds
  accessible.py value PID ROLE NAME [N]  its current and largest value
                                         "current maximum" (a slider)
  accessible.py checked PID ROLE NAME [N]
                                         "true" when it is checked (a
                                         switch that is on), else "false"
  accessible.py focused PID              the role and name of the element
                                         that has the keyboard focus,
                                         "role<TAB>name"

Rendered elements may be scrolled out of view; showing ones are on screen.
Exits with 1 when nothing matched or the program is not on the bus.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def descends(pid, root):
    """Whether process `pid` is `root` or one of its descendants."""
    for _ in range(16):
        if pid == root:
            return True
        if pid <= 1:
            return False
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            pid = int(stat[stat.rindex(")") + 1:].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def applications(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and descends(app.get_process_id(), pid):
                yield app
        except Exception:
            continue


def walk(node, depth=0):
    if node is None or depth > 80:
        return
    if depth > 0:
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


def program(pid):
    """Every element of the program, depth-first in document order."""
    for app in applications(pid):
        yield from walk(app)


def has_state(node, state):
    try:
        return node.get_state_set().contains(state)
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


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def role_matches(node, role):
    if not role:
        return True
    try:
        name = node.get_role_name()
    except Exception:
        return False
    return "button" in name if role == "button" else name == role


def matching(pid, role, name, state):
    for node in program(pid):
        if role_matches(node, role) and (not name or name_of(node) == name) and has_state(node, state):
            yield node


def nth(pid, role, name, index):
    for node in matching(pid, role, name, Atspi.StateType.VISIBLE):
        if index == 0:
            return node
        index -= 1
    return None


def find(pid, role, name, index):
    for node in matching(pid, role, name, Atspi.StateType.SHOWING):
        try:
            r = node.get_extents(Atspi.CoordType.SCREEN)
        except Exception:
            continue
        if r.width > 0 and r.height > 0:
            if index == 0:
                print(r.x, r.y, r.width, r.height)
                return 0
            index -= 1
    return 1


def texts(pid):
    for node in program(pid):
        if not has_state(node, Atspi.StateType.SHOWING):
            continue
        name = name_of(node).strip()
        t = text_of(node).strip()
        for line in (name, t) if name != t else (t,):
            if line and line != "\ufffc":
                print(line.replace("\n", " "))
    return 0


def focused(pid):
    """The innermost element with the focus: the page's element rather than
    the view or window that holds it."""
    found = None
    for node in program(pid):
        if has_state(node, Atspi.StateType.FOCUSED):
            found = node
    if found is None:
        return 1
    try:
        role = found.get_role_name()
    except Exception:
        role = ""
    print(f"{role}\t{name_of(found)}")
    return 0


def act(node, mode):
    try:
        if mode == "press":
            action = node.get_action_iface()
            return 0 if action is not None and action.do_action(0) else 1
        if mode == "focus":
            component = node.get_component_iface()
            return 0 if component is not None and component.grab_focus() else 1
        if mode == "read":
            if node.get_text_iface() is None:
                return 1
            sys.stdout.write(text_of(node))
            return 0
        if mode == "checked":
            on = has_state(node, Atspi.StateType.CHECKED) or has_state(node, Atspi.StateType.PRESSED)
            print("true" if on else "false")
            return 0
        if mode == "value":
            value = node.get_value_iface()
            if value is None:
                return 1
            print(value.get_current_value(), value.get_maximum_value())
            return 0
    except Exception:
        return 1
    return 2


def main():
    args = sys.argv[1:]
    if len(args) < 2 or (args[0] not in ("text", "focused") and len(args) < 3):
        print(__doc__, file=sys.stderr)
        return 2
    mode, pid = args[0], int(args[1])
    role = args[2] if len(args) > 2 else ""
    name = args[3] if len(args) > 3 else ""
    index = int(args[4]) if len(args) > 4 else 0
    if mode == "text":
        return texts(pid)
    if mode == "focused":
        return focused(pid)
    if mode == "find":
        return find(pid, role, name, index)
    if mode == "names":
        for node in matching(pid, role, name, Atspi.StateType.VISIBLE):
            print(name_of(node).replace("\n", " "))
        return 0
    if mode in ("press", "focus", "read", "value", "checked"):
        node = nth(pid, role, name, index)
        return 1 if node is None else act(node, mode)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
