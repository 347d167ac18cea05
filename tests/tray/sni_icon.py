#!/usr/bin/python3
"""Read a StatusNotifierItem's icon back as a tray host would: the largest pixmap of its IconPixmap.
  sni_icon.py BUS        print {"width", "height", "digest" (SHA-1 of the ARGB bytes),
                         "opaque" (pixels with alpha > 0), "red" (pixels near the recording red)}
Exit 1 when the item has no pixmap."""
import hashlib, json, sys
from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = sys.argv[1]
reply = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")), None,
                      Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
best = None
for w, h, data in reply:
    if best is None or w * h > best[0] * best[1]:
        best = (w, h, bytes(data))
if best is None:
    print("no pixmap", file=sys.stderr)
    sys.exit(1)
w, h, data = best
opaque = red = 0
# ARGB32 in network byte order: alpha, red, green, blue.
for i in range(0, len(data), 4):
    a, r, g, b = data[i], data[i + 1], data[i + 2], data[i + 3]
    if a > 0:
        opaque += 1
    if a > 200 and r > 170 and g < 80 and b < 80:
        red += 1
print(json.dumps({"width": w, "height": h, "digest": hashlib.sha1(data).hexdigest(),
                  "opaque": opaque, "red": red}))
