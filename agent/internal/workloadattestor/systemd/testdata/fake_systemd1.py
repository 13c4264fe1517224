#!/usr/bin/python3
# A stand-in for systemd's manager on a private bus: answers GetUnitByPID and
# property reads for a few made-up units. Usage: fake_systemd1.py ADDRESS READY_FILE
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

UNIT = "/org/freedesktop/systemd1/unit/"
INV = dbus.Array(bytes(range(0xa0, 0xb0)), signature="y")
NO_INV = dbus.Array([], signature="y")

# pid -> object path
PIDS = {
    100: UNIT + "app_2eservice",
    200: UNIT + "tick_2etimer",
    300: UNIT + "run_2du5_2escope",
    400: "/org/freedesktop/systemd1/other/x",
    500: UNIT + "odd_2eservice",
    700: UNIT + "locked_2eservice",
}

# object path -> {"Interface.Property": value}; a missing entry is an
# unknown property.
PROPS = {
    UNIT + "app_2eservice": {
        "org.freedesktop.systemd1.Unit.Id": dbus.String("app.service"),
        "org.freedesktop.systemd1.Unit.FragmentPath": dbus.String("/etc/systemd/system/app.service"),
        "org.freedesktop.systemd1.Service.ControlGroup": dbus.String("/system.slice/app.service"),
        "org.freedesktop.systemd1.Unit.InvocationID": INV,
    },
    UNIT + "tick_2etimer": {
        "org.freedesktop.systemd1.Unit.Id": dbus.String("tick.timer"),
        "org.freedesktop.systemd1.Unit.FragmentPath": dbus.String("/lib/systemd/system/tick.timer"),
        "org.freedesktop.systemd1.Unit.InvocationID": NO_INV,
    },
    UNIT + "run_2du5_2escope": {
        "org.freedesktop.systemd1.Unit.Id": dbus.String("run-u5.scope"),
        "org.freedesktop.systemd1.Unit.FragmentPath": dbus.String(""),
        "org.freedesktop.systemd1.Unit.ControlGroup": dbus.String("/user.slice/run-u5.scope"),
        "org.freedesktop.systemd1.Unit.InvocationID": INV,
    },
    UNIT + "odd_2eservice": {
        "org.freedesktop.systemd1.Unit.Id": dbus.ObjectPath("/x"),
    },
    UNIT + "locked_2eservice": {
        "org.freedesktop.systemd1.Unit.Id": dbus.String("locked.service"),
        "org.freedesktop.systemd1.Unit.FragmentPath": dbus.String(""),
        "org.freedesktop.systemd1.Unit.ControlGroup": dbus.String("/system.slice/locked.service"),
    },
}


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.systemd1.Manager", in_signature="u", out_signature="o")
    def GetUnitByPID(self, pid):
        if int(pid) not in PIDS:
            raise dbus.exceptions.DBusException(
                "PID %d does not belong to any loaded unit." % pid, name="org.freedesktop.systemd1.NoUnitForPID")
        return dbus.ObjectPath(PIDS[int(pid)])


class Unit(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.path = path

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if self.path.endswith("locked_2eservice") and prop == "InvocationID":
            raise dbus.exceptions.DBusException("Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
        props = PROPS[self.path]
        key = iface + "." + prop
        if key not in props:
            raise dbus.exceptions.DBusException("Unknown property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[key]


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.systemd1", conn)
    Manager(conn, "/org/freedesktop/systemd1")
    for path in PROPS:
        Unit(conn, path)
    conn.call_on_disconnection(lambda c: sys.exit(0))
    open(sys.argv[2], "w").close()
    GLib.MainLoop().run()


main()
