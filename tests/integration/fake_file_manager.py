#!/usr/bin/python3
"""A stand-in for the file manager's org.freedesktop.FileManager1 service on a private
session bus.

Appends each call as one JSON line to --out (written before any reply goes out):
  {"method": "ShowItems", "uris": [...], "startup_id": "..."}
and then, by --mode:
  ok     -> an empty reply
  fail   -> the error org.freedesktop.DBus.Error.Failed
  stall  -> no reply at all (the caller's time-out has to end the wait)
"""
import json
import sys

from gi.repository import Gio, GLib

out = sys.argv[sys.argv.index("--out") + 1]
mode = sys.argv[sys.argv.index("--mode") + 1] if "--mode" in sys.argv else "ok"
XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowItemProperties">
  <arg type="as" direction="in"/><arg type="s" direction="in"/>
</method>
</interface></node>"""
PATH = "/org/freedesktop/FileManager1"
NAME = "org.freedesktop.FileManager1"
stalled = []


def call(conn, sender, path, iface, method, params, inv):
    uris, startup_id = params.unpack()
    with open(out, "a") as f:
        f.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id}) + "\n")
    if mode == "fail":
        inv.return_dbus_error("org.freedesktop.DBus.Error.Failed", "cannot show that")
    elif mode == "stall":
        stalled.append(inv)
    else:
        inv.return_value(None)


node = Gio.DBusNodeInfo.new_for_xml(XML)
loop = GLib.MainLoop()


def on_bus(conn, name):
    conn.register_object(PATH, node.interfaces[0], call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, None,
                 lambda *a: loop.quit())
loop.run()
