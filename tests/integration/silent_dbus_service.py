#!/usr/bin/python3
"""A service that hangs: owns the bus name given as its argument and takes every method
call addressed to it without ever answering, so each caller waits until its own limit."""
import sys

from gi.repository import Gio, GLib

name = sys.argv[1]
held = []


def swallow_calls(_connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        held.append(message)  # kept, never answered
        return None
    return message


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(swallow_calls)
Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
