#!/usr/bin/python3
# What a window manager does when the user closes a window: a WM_DELETE_WINDOW client
# message to each top-level window with the given title, on $DISPLAY.
# Usage: wm_close.py TITLE   (exit 1 when no such window exists)
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XDefaultRootWindow.restype = ctypes.c_ulong


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def windows_titled(display, title):
    root = x11.XDefaultRootWindow(ctypes.c_void_p(display))
    root_ret, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree(ctypes.c_void_p(display), ctypes.c_ulong(root), ctypes.byref(root_ret), ctypes.byref(parent),
                   ctypes.byref(children), ctypes.byref(n))
    found = []
    for i in range(n.value):
        name = ctypes.c_char_p()
        if x11.XFetchName(ctypes.c_void_p(display), ctypes.c_ulong(children[i]), ctypes.byref(name)) and name.value:
            if name.value.decode() == title:
                found.append(children[i])
    return found


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        return 2
    protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    targets = windows_titled(display, sys.argv[1])
    for w in targets:
        e = Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = w
        e.xclient.message_type = protocols
        e.xclient.format = 32
        e.xclient.data[0] = delete
        e.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(ctypes.c_void_p(display), ctypes.c_ulong(w), 0, 0, ctypes.byref(e))
    # A round trip before leaving: the server has then handled the messages. A client
    # that only flushes and exits can lose them: a busy X server that sees the
    # connection hang up before it has read the last requests drops them unread, and the
    # window never hears of the close.
    x11.XSync(ctypes.c_void_p(display), 0)
    x11.XCloseDisplay(ctypes.c_void_p(display))
    return 0 if targets else 1


if __name__ == "__main__":
    sys.exit(main())
