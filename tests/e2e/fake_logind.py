"""A stand-in for the login manager on a private D-Bus bus: answers Inhibit with one end of a pipe and records,
as JSON lines, each call's arguments and caller and the moment the caller's copy of the descriptor is closed.

Usage: fake_logind.py BUS_ADDRESS RECORD_FILE [--never-answer]. Prints "ready" on standard output once it owns its
name. With --never-answer it records the calls and leaves them unanswered, as a login manager that hangs would.
"""
import json
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.login1"
OBJECT_PATH = "/org/freedesktop/login1"
INTERFACE = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, record_path, answer):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.record_path = record_path
        self.answer = answer
        self.count = 0
        self.unanswered = []

    def record(self, entry):
        entry["time"] = time.monotonic()
        with open(self.record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    @dbus.service.method(INTERFACE, in_signature="ssss", out_signature="h", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Inhibit(self, what, who, why, mode, sender=None, reply=None, error=None):
        self.count += 1
        number = self.count
        pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetConnectionUnixProcessID", "s", (sender,)))
        self.record({"event": "inhibit", "n": number, "what": str(what), "who": str(who), "why": str(why),
                     "mode": str(mode), "pid": pid})
        if not self.answer:
            self.unanswered.append((reply, error))
            return
        # The caller holds the lock as long as its end of the pipe is open; ours sees the hang-up when it closes.
        read_end, write_end = os.pipe()

        def closed(fd, condition):
            self.record({"event": "released", "n": number})
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
        handed = dbus.types.UnixFd(write_end)  # takes a copy of its own
        os.close(write_end)
        reply(handed)


def main():
    address, record_path = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    manager = Manager(bus, record_path, answer="--never-answer" not in sys.argv[3:])
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
