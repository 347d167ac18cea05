#!/usr/bin/python3
"""Times a menu click as a user sees it. Sends 'clicked' to the first item of BUS's dbusmenu
whose label starts with CLICK, then reads the menu back (at each layout or property change
signal, and every 20 ms besides) until an enabled item's label starts with UNTIL; prints the
seconds from just before the click to the first reading that shows it.
  click_until.py BUS CLICK UNTIL [LIMIT_S]       (exit 1 when UNTIL does not show in LIMIT_S)"""
import sys, time
from gi.repository import Gio, GLib

name, click, until = sys.argv[1], sys.argv[2], sys.argv[3]
limit = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
IFACE = "com.canonical.dbusmenu"


def call(method, params, sig):
    return bus.call_sync(name, "/MenuBar", IFACE, method, GLib.Variant(sig, params), None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def label(props):
    """As a host shows it: "__" is one underscore, any other underscore marks the access key."""
    raw, out, i = props.get("label", ""), "", 0
    while i < len(raw):
        if raw[i] == "_":
            i += 1
            if i < len(raw) and raw[i] == "_":
                out += "_"
                i += 1
            continue
        out += raw[i]
        i += 1
    return out


def rows():
    out = []
    def walk(node):
        _id, props, children = node
        out.append((_id, props))
        for c in children:
            walk(c)
    walk(call("GetLayout", (0, -1, []), "(iias)").unpack()[1])
    return out


target = next((i for i, p in rows() if label(p).startswith(click)), None)
if target is None:
    print(f"no item starting with {click!r}", file=sys.stderr)
    sys.exit(1)

loop = GLib.MainLoop()
result = {}


def check(*_args):
    if any(label(p).startswith(until) and p.get("enabled", True) for _i, p in rows()):
        result["s"] = time.monotonic() - t0
        loop.quit()
        return False
    if time.monotonic() - t0 > limit:
        loop.quit()
        return False
    return True


for signal in ("LayoutUpdated", "ItemsPropertiesUpdated"):
    bus.signal_subscribe(name, IFACE, signal, "/MenuBar", None, Gio.DBusSignalFlags.NONE,
                         lambda *a: check(), None)
t0 = time.monotonic()
call("Event", (target, "clicked", GLib.Variant("i", 0), int(time.time())), "(isvu)")
GLib.timeout_add(20, check)
loop.run()
if "s" not in result:
    print(f"{until!r} did not show within {limit} s", file=sys.stderr)
    sys.exit(1)
print(f"{result['s']:.4f}")
