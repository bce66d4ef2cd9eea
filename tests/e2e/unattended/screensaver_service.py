"""A stand-in for the session's screen saver service (org.freedesktop.ScreenSaver) on the test's
own session bus. It prints one line per call, flushed, as the tests read them:

    inhibit COOKIE APPLICATION    uninhibit COOKIE
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""

next_cookie = [41]


def say(line):
    print(line, flush=True)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Inhibit":
        next_cookie[0] += 1
        application, _reason = parameters.unpack()
        say(f"inhibit {next_cookie[0]} {application}")
        invocation.return_value(GLib.Variant("(u)", (next_cookie[0],)))
    elif method == "UnInhibit":
        say(f"uninhibit {parameters.unpack()[0]}")
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/ScreenSaver", node.interfaces[0], on_call)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *_: say("ready"), lambda *_: (say("name lost"), loop.quit()))
loop.run()
