#!/usr/bin/python3
# A stand-in tray host's side of the conversation, one action per run, for the tests
# that drive the agent from outside. The item is the first one the stand-in watcher
# (sni_watcher.py) holds.
#
#   sni_host.py items              registered items, one a line
#   sni_host.py prop NAME          a property of the item, printed as GLib prints it
#   sni_host.py tooltip            the tooltip's title
#   sni_host.py icon DIR           which state's images (DIR/<state>-<size>.png) the
#                                  item's images are, every size compared as ARGB32 in
#                                  network byte order: "protected" or "not-protected",
#                                  else "other"
#   sni_host.py sizes              the sizes of the item's images, e.g. "16 22 128"
#   sni_host.py pixmap SIZE PNG    writes the item's image of that size to PNG
#   sni_host.py layout             the menu, one entry a line: label, "(disabled)"
#                                  when disabled, "---" for a separator
#   sni_host.py click LABEL        a click on the menu entry with this label
#   sni_host.py activate           the host's primary activation (a left click)
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"


def call(conn, dest, path, iface, method, args, reply):
    return conn.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, 5000, None)


def items(conn):
    r = call(conn, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
             GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
    return r.unpack()[0]


def prop(conn, item, name):
    r = call(conn, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
    return r.get_child_value(0).get_variant()


def layout(conn, item):
    menu = prop(conn, item, "Menu").unpack()
    r = call(conn, item, menu, "com.canonical.dbusmenu", "GetLayout",
             GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in r.unpack()[1][2]:
        ident, props, _ = child
        entries.append((ident, props))
    return menu, entries


def argb(path):
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    n, stride, px = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
    out = bytearray()
    for y in range(pb.get_height()):
        for x in range(pb.get_width()):
            p = y * stride + x * n
            out += bytes([px[p + 3] if n == 4 else 255, px[p], px[p + 1], px[p + 2]])
    return pb.get_width(), pb.get_height(), bytes(out)


def main(argv):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    action = argv[1]
    if action == "items":
        for i in items(conn):
            print(i)
        return 0
    registered = items(conn)
    if not registered:
        print("no item registered", file=sys.stderr)
        return 1
    item = registered[0]
    if action == "prop":
        print(prop(conn, item, argv[2]).print_(False))
    elif action == "tooltip":
        print(prop(conn, item, "ToolTip").unpack()[2])
    elif action == "icon":
        pixmaps = [(w, h, bytes(data)) for w, h, data in prop(conn, item, "IconPixmap").unpack()]
        for state in ("protected", "not-protected"):
            if pixmaps and all(argb("%s/%s-%d.png" % (argv[2], state, w)) == (w, h, data)
                               for w, h, data in pixmaps):
                print(state)
                return 0
        print("other")
    elif action == "sizes":
        print(" ".join(str(w) for w, _, _ in prop(conn, item, "IconPixmap").unpack()))
    elif action == "pixmap":
        for w, h, data in prop(conn, item, "IconPixmap").unpack():
            if w != int(argv[2]):
                continue
            data = bytes(data)
            rgba = bytearray()
            for i in range(0, len(data), 4):
                rgba += bytes([data[i + 1], data[i + 2], data[i + 3], data[i]])
            GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8,
                                            w, h, w * 4).savev(argv[3], "png", [], [])
            return 0
        print("no image of size " + argv[2], file=sys.stderr)
        return 1
    elif action == "layout":
        for _, props in layout(conn, item)[1]:
            if props.get("type") == "separator":
                print("---")
            else:
                print(props.get("label", "") + ("" if props.get("enabled", True) else " (disabled)"))
    elif action == "click":
        menu, entries = layout(conn, item)
        ids = [i for i, props in entries if props.get("label") == argv[2]]
        if not ids:
            print("no entry " + argv[2], file=sys.stderr)
            return 1
        call(conn, item, menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)), None)
    elif action == "activate":
        call(conn, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
             GLib.Variant("(ii)", (0, 0)), None)
    else:
        print("unknown action " + action, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
