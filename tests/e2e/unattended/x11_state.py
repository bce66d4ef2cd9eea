"""What the X server says about its screen saver and the pointer's look, for the display tests.

    x11_state.py saver    prints the screen saver's state: on, off, cycle or disabled
    x11_state.py pointer  prints whether the pointer shows: shown or hidden
"""
import ctypes
import ctypes.util
import sys


class ScreenSaverInfo(ctypes.Structure):
    _fields_ = [("window", ctypes.c_ulong), ("state", ctypes.c_int), ("kind", ctypes.c_int),
                ("til_or_since", ctypes.c_ulong), ("idle", ctypes.c_ulong),
                ("event_mask", ctypes.c_ulong)]


class CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def library(name, soname):
    return ctypes.CDLL(ctypes.util.find_library(name) or soname)


xlib = library("X11", "libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")

if sys.argv[1] == "saver":
    xss = library("Xss", "libXss.so.1")
    xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                          ctypes.POINTER(ScreenSaverInfo)]
    info = ScreenSaverInfo()
    if not xss.XScreenSaverQueryInfo(display, xlib.XDefaultRootWindow(display), ctypes.byref(info)):
        sys.exit("no screen saver extension")
    print({0: "off", 1: "on", 2: "cycle", 3: "disabled"}.get(info.state, str(info.state)))
elif sys.argv[1] == "pointer":
    xfixes = library("Xfixes", "libXfixes.so.3")
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    image = xfixes.XFixesGetCursorImage(display)
    if not image:
        sys.exit("no cursor image")
    cursor = image.contents
    # Each pixel is ARGB in the low 32 bits; a hidden pointer has not one that is not transparent.
    shown = any(cursor.pixels[i] >> 24 & 0xFF for i in range(cursor.width * cursor.height))
    xlib.XFree(image)
    print("shown" if shown else "hidden")
else:
    sys.exit(f"unknown question {sys.argv[1]}")
xlib.XCloseDisplay(display)
