#!/usr/bin/python3
"""Drives one running Skiv through the accessibility layer (AT-SPI), on behalf of the two-device
test. It runs inside that device's environment (its D-Bus session and accessibility bus) and
reads one JSON request per line on standard input, answering one JSON line on standard output:

  {"op": "snapshot"}
      -> {"ok": true, "nodes": [{"role", "name", "window"}, ...]}: every visible node of the
         application, depth first, with the name of the top-level window that holds it
  {"op": "press", "name": N, "window": W?, "index": I?}
      -> presses the I-th (default 0) visible push button named N, in window W when given
  {"op": "fill", "window": W?, "field": F?, "text": T}
      -> puts T into the editable text field named F (any name when not given) of window W (any
         window when not given), which must be the only one that matches, through its
         EditableText interface

A request that finds nothing answers {"ok": false, "error": ...}; the caller decides whether to
wait and ask again. Texts are never echoed: a passphrase typed into a prompt stays out of every
answer and log.
"""
import json
import sys

import pyatspi

TEXT_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY}


def visible(node):
    try:
        return node.getState().contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def walk():
    """Yields (accessible, role, name, window name) for every visible node of every application
    on this device's accessibility bus. The cache is cleared first: the tree changes with every
    render, and a stale cache would show a screen that no longer exists."""
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            app.clearCache()
        except Exception:
            pass
        for window in app:
            if window is None or not visible(window):
                continue
            title = window.name or ""
            stack = [window]
            while stack:
                node = stack.pop()
                try:
                    role = node.getRole()
                    name = node.name or ""
                    children = [node.getChildAtIndex(i) for i in range(node.childCount)]
                except Exception:
                    continue  # the node went away while we looked at it
                yield node, role, name, title
                stack.extend(c for c in reversed(children) if c is not None and visible(c))


def role_name(role):
    return getattr(role, "value_nick", None) or str(role)


def snapshot():
    nodes = [{"role": role_name(role), "name": name, "window": window} for _, role, name, window in walk()]
    return {"ok": True, "nodes": nodes}


def press(name, window=None, index=0):
    found = [node for node, role, text, title in walk()
             if role == pyatspi.ROLE_PUSH_BUTTON and text == name and (window is None or title == window)]
    if len(found) <= index:
        return {"ok": False, "error": f"no button {name!r} (#{index}) on the screen"}
    action = found[index].queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    action.doAction(names.index("press") if "press" in names else 0)
    return {"ok": True}


def fill(window, text, field=None):
    found = [node for node, role, label, title in walk()
             if role in TEXT_ROLES and (window is None or title == window) and (field is None or label == field)]
    if len(found) != 1:
        return {"ok": False, "error": f"{len(found)} text fields match in window {window!r}"}
    if not found[0].queryEditableText().setTextContents(text):
        return {"ok": False, "error": f"the text field of window {window!r} refused the text"}
    return {"ok": True}


def main():
    for line in sys.stdin:
        request = json.loads(line)
        op = request.get("op")
        try:
            if op == "snapshot":
                answer = snapshot()
            elif op == "press":
                answer = press(request["name"], request.get("window"), request.get("index", 0))
            elif op == "fill":
                answer = fill(request["window"], request["text"], request.get("field"))
            else:
                answer = {"ok": False, "error": f"unknown request {op!r}"}
        except Exception as error:  # an accessibility call failed: report it, keep serving
            answer = {"ok": False, "error": f"{op}: {type(error).__name__}: {error}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
