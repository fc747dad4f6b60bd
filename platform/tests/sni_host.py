#!/usr/bin/python3
# A stand-in tray host's side of the conversation, one action per run, for the tests
# that drive the agent from outside. The item is the first one the stand-in watcher
# (sni_watcher.py) holds.
#
#   sni_host.py items              registered items, one a line
#   sni_host.py prop NAME          a property of the item, printed as GLib prints it
#   sni_host.py tooltip            the tooltip's title
#   sni_host.py icon PNG...        the file name of the PNG whose pixels the item's one
#                                  image is (as ARGB32 in network byte order), else
#                                  "<w>x<h> other"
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
        pixmaps = prop(conn, item, "IconPixmap").unpack()
        if len(pixmaps) != 1:
            print("%d images" % len(pixmaps))
            return 0
        w, h, data = pixmaps[0]
        data = bytes(data)
        for path in argv[2:]:
            if argb(path) == (w, h, data):
                print(path.rsplit("/", 1)[-1])
                return 0
        print("%dx%d other" % (w, h))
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
