#!/usr/bin/env python3
"""Looks at a shell window through AT-SPI, the desktop's accessibility interface: the native
menu bar's items with their enabled and checked states, and the named controls of the page
it shows, with where they are on the screen so that a test can click them as a user does.

    a11y.py menu TITLE        {"showing": bool, "items": [{"name", "enabled", "checked", ...}]}
    a11y.py find TITLE NAME   {"x": int, "y": int}: the centre, in screen coordinates, of the
                              first showing control of the page named NAME, or null
    a11y.py item TITLE NAME   {"x": int, "y": int}: the centre, in screen coordinates, of the
                              item of the window's menu bar named NAME, or null while that
                              item is not showing
    a11y.py text TITLE TEXT   whether a showing node of the page holds exactly TEXT as its
                              text (a paragraph has no name: its words are its text)
    a11y.py page TITLE        the title of the document the window shows
    a11y.py texts TITLE       the texts of the document the window shows: each showing node's
                              own text, in document order, empty ones left out
    a11y.py alerts            the message boxes shown, each as its kind: "Information",
                              "Question", "Warning" or "Error"

Prints null when no window has that title.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ITEM_ROLES = {Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM}
MAX_DEPTH = 40


def children(node):
    """The node's children that still answer. WebKit moves a page to a new web process on a
    navigation to another site; until the tree catches up, a child may still name the old
    process, and any question to it fails."""
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
            if child is not None:
                child.get_role()
        except GLib.Error:
            continue
        if child is not None:
            yield child


def frame(title):
    for app in children(Atspi.get_desktop(0)):
        for window in children(app):
            if window.get_role() == Atspi.Role.FRAME and window.get_name() == title:
                return window
    return None


def walk(node, depth=0):
    yield node
    if depth >= MAX_DEPTH:
        return
    for child in children(node):
        yield from walk(child, depth + 1)


def has(node, state):
    return node.get_state_set().contains(state)


def menu(window):
    for node in walk(window):
        if node.get_role() == Atspi.Role.MENU_BAR:
            items = [item for item in children(node) if item.get_role() in ITEM_ROLES]
            return {
                "showing": has(node, Atspi.StateType.SHOWING),
                "items": [
                    {
                        "name": item.get_name(),
                        "enabled": has(item, Atspi.StateType.SENSITIVE),
                        "checked": has(item, Atspi.StateType.CHECKED),
                        "check": item.get_role() == Atspi.Role.CHECK_MENU_ITEM,
                    }
                    for item in items
                ],
            }
    return {"showing": False, "items": []}


def centre(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return {"x": box.x + box.width // 2, "y": box.y + box.height // 2}


def document(window):
    for node in walk(window):
        if node.get_role() == Atspi.Role.DOCUMENT_WEB:
            return node
    return None


def control(window, name):
    """A control of the page, never of the menu bar, which may carry the same name."""
    root = document(window)
    for node in walk(root) if root is not None else []:
        if node.get_name() == name and has(node, Atspi.StateType.SHOWING):
            return node
    return None


def holds_text(window, text):
    root = document(window)
    for node in walk(root) if root is not None else []:
        try:
            if "Text" not in node.get_interfaces() or not has(node, Atspi.StateType.SHOWING):
                continue
            if Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) == text:
                return True
        except GLib.Error:
            continue
    return False


def menu_item(window, name):
    for node in walk(window):
        if node.get_role() == Atspi.Role.MENU_BAR:
            for item in children(node):
                if item.get_name() == name:
                    return item
    return None


def page(window):
    root = document(window)
    return root.get_name() if root is not None else None


def own_text(node):
    """The node's text without what its children hold (WebKit puts U+FFFC in their place)."""
    try:
        text = node.get_text_iface()
        if text is None:
            return ""
        return Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))
    except GLib.Error:
        return ""


def texts(window):
    root = document(window)
    found = []
    for node in walk(root) if root is not None else []:
        if node is root or not has(node, Atspi.StateType.SHOWING):
            continue
        text = own_text(node).replace("\ufffc", "").strip()
        if text:
            found.append(text)
    return found


def alerts():
    """GTK names a message box after its kind, whatever its window's title."""
    return [
        window.get_name()
        for app in children(Atspi.get_desktop(0))
        for window in children(app)
        if window.get_role() == Atspi.Role.ALERT and has(window, Atspi.StateType.SHOWING)
    ]


def main(argv):
    if argv[1:] == ["alerts"]:
        print(json.dumps(alerts()))
        return 0
    window = frame(argv[2])
    if window is None:
        answer = None
    elif argv[1] == "menu":
        answer = menu(window)
    elif argv[1] == "find":
        node = control(window, argv[3])
        answer = centre(node) if node is not None else None
    elif argv[1] == "item":
        node = menu_item(window, argv[3])
        showing = node is not None and has(node, Atspi.StateType.SHOWING)
        answer = centre(node) if showing else None
    elif argv[1] == "text":
        answer = holds_text(window, argv[3])
    elif argv[1] == "page":
        answer = page(window)
    elif argv[1] == "texts":
        answer = texts(window)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
