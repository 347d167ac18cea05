#!/usr/bin/python3
"""A stand-in for the desktop's notification service on a private session bus.

Owns org.freedesktop.Notifications, appends each Notify call as one JSON line to --out
(written before the reply goes out), and plays the user for a few summaries:
  "click-me"      -> ActionInvoked(id, first action key)
  "click-default" -> ActionInvoked(id, "default")      (a click on the banner body)
  "click-stray"   -> ActionInvoked(id + 1000, first action key)  (someone else's banner)
The signals go out after the reply, as a real server's would after a user's click.
"""
import json
import sys

from gi.repository import Gio, GLib

out = sys.argv[sys.argv.index("--out") + 1]
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
  <arg type="u" direction="out"/>
</method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
</method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
next_id = [1]


def emit(conn, nid, key):
    conn.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (nid, key)))
    return False


def call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, expire = params.unpack()
        nid = next_id[0]
        next_id[0] += 1
        record = {"id": nid, "app_name": app, "replaces_id": replaces, "app_icon": icon,
                  "summary": summary, "body": body, "actions": actions, "hints": hints,
                  "expire_timeout": expire}
        with open(out, "a") as f:
            f.write(json.dumps(record) + "\n")
        inv.return_value(GLib.Variant("(u)", (nid,)))
        first = actions[0] if actions else ""
        if summary == "click-me":
            GLib.idle_add(emit, conn, nid, first)
        elif summary == "click-default":
            GLib.idle_add(emit, conn, nid, "default")
        elif summary == "click-stray":
            GLib.idle_add(emit, conn, nid + 1000, first)
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["actions", "body", "body-markup"],)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("fake", "pelloran-tests", "1", "1.2")))
    else:
        inv.return_value(None)


node = Gio.DBusNodeInfo.new_for_xml(XML)
loop = GLib.MainLoop()


def on_bus(conn, name):
    conn.register_object(PATH, node.interfaces[0], call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                 Gio.BusNameOwnerFlags.NONE, on_bus, None, lambda *a: loop.quit())
loop.run()
