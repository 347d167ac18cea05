#!/usr/bin/python3
"""A Secret Service that holds every call until it gets SIGUSR1, then answers that it holds no
items: a key lookup that is slow first and finds nothing after.
  stalled_secrets.py        owns org.freedesktop.secrets on the session bus"""
import signal
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Secret.Service">
<method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
  <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
<method name="SearchItems"><arg type="a{ss}" direction="in"/>
  <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
<method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>"""
held = []
released = [False]

def answer(method, params, inv):
    if method == "OpenSession" and params[0] != "plain":
        inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain sessions only")
    elif method == "OpenSession":
        inv.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), "/org/freedesktop/secrets/session/s1")))
    elif method == "SearchItems":
        inv.return_value(GLib.Variant("(aoao)", ([], [])))
    elif method == "ReadAlias":
        inv.return_value(GLib.Variant("(o)", ("/",)))
    else:
        inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

def call(conn, sender, path, iface, method, params, inv):
    if released[0]:
        answer(method, params.unpack(), inv)
    else:
        held.append((method, params.unpack(), inv))

def release():
    released[0] = True
    for method, params, inv in held:
        answer(method, params, inv)
    held.clear()
    return True

node = Gio.DBusNodeInfo.new_for_xml(XML)
def on_bus(conn, name):
    conn.register_object("/org/freedesktop/secrets", node.interfaces[0], call, None, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, on_bus, None, None)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
GLib.MainLoop().run()
