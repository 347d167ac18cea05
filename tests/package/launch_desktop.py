#!/usr/bin/python3
"""Launches a desktop entry as a GLib-based desktop does (GNOME's menu, Nautilus, Nemo).

  launch_desktop.py ENTRY launch [FILE...]   the entry itself, with files ("Open With")
  launch_desktop.py ENTRY action NAME        one of its desktop actions
  launch_desktop.py ENTRY types MIME...      prints, for each type, whether GLib lists the
                                             entry among the type's applications (yes/no)
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


def main():
    path, what, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    info = Gio.DesktopAppInfo.new_from_filename(path)
    if info is None:
        sys.exit("cannot load " + path)
    if what == "launch":
        if not info.launch([Gio.File.new_for_path(f) for f in rest], None):
            sys.exit("launch failed")
    elif what == "action":
        info.launch_action(rest[0], None)
    elif what == "types":
        for mime in rest:
            ids = [a.get_id() for a in Gio.AppInfo.get_all_for_type(mime)]
            print(mime, "yes" if os.path.basename(path) in ids else "no")
    else:
        sys.exit("unknown request " + what)


main()
