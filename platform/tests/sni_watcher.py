#!/usr/bin/python3
# A stand-in tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus
# and keeps the list of registered items as a desktop's watcher does. An item given by
# bus name is kept under that name; one given by object path under the caller's unique
# name. An item leaves the list when its bus name loses its owner.
#
# Prints one line per event on standard output (flushed): "ready" once the name is
# owned, "registered <service> <sender>", "unregistered <service>". Ends on SIGTERM.
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>
"""

PATH = "/StatusNotifierWatcher"
NAME = "org.kde.StatusNotifierWatcher"
items = {}  # service -> owning unique name


def say(line):
    print(line, flush=True)


def emit(conn, signal_name, service):
    conn.emit_signal(None, PATH, NAME, signal_name, GLib.Variant("(s)", (service,)))


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            service = sender
        items[service] = sender
        say("registered %s %s" % (service, sender))
        emit(conn, "StatusNotifierItemRegistered", service)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", sorted(items))
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def on_owner_changed(conn, sender, path, iface, signal_name, params):
    name, _old, new = params.unpack()
    if new:
        return
    for service, owner in list(items.items()):
        if name in (service, owner):
            del items[service]
            say("unregistered %s" % service)
            emit(conn, "StatusNotifierItemUnregistered", service)


def main():
    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], on_call, on_get, None)
    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, on_owner_changed)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                           Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        say("name taken")
        return 1
    say("ready")
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
