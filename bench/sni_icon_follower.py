#!/usr/bin/python3
"""Follow a StatusNotifierItem's icon as a panel does: on every NewIcon signal, fetch IconPixmap.
Prints one line per fetch ("<pixmaps> <bytes>").
  sni_icon_follower.py BUS"""
import sys
from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = sys.argv[1]


def fetch(*_args):
    try:
        reply = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")),
                              None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        print(len(reply), sum(len(bytes(d)) for _w, _h, d in reply), flush=True)
    except GLib.Error as e:
        print("error", e.message, file=sys.stderr, flush=True)


bus.signal_subscribe(name, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", None,
                     Gio.DBusSignalFlags.NONE, fetch)
GLib.MainLoop().run()
