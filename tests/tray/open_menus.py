#!/usr/bin/python3
"""Open a tray item's menu and each of its submenus as a desktop's tray host does over
com.canonical.dbusmenu: AboutToShow, the "opened" event, the layout read back, "closed".
  open_menus.py BUS      prints the number of menus opened
"""
import sys
import time

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = sys.argv[1]


def call(method, params, sig):
    return bus.call_sync(name, "/MenuBar", "com.canonical.dbusmenu", method,
                         GLib.Variant(sig, params), None, Gio.DBusCallFlags.NONE, 5000, None)


def event(item_id, kind):
    call("Event", (item_id, kind, GLib.Variant("s", ""), int(time.time())), "(isvu)")


def open_menu(item_id):
    call("AboutToShow", (item_id,), "(i)")
    event(item_id, "opened")
    _, node = call("GetLayout", (item_id, -1, []), "(iias)").unpack()
    opened = 1
    for child in node[2]:
        child_id, props, grandchildren = child
        if props.get("children-display") == "submenu" or grandchildren:
            opened += open_menu(child_id)
    event(item_id, "closed")
    return opened


print(open_menu(0))
