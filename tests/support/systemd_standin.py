#!/usr/bin/python3
# A stand-in systemd manager (and logind) on a test's private D-Bus: the manager methods
# the service backend and systemctl call, unit objects with their properties, and a hook
# that runs a unit's ExecStart= on start, read as systemd reads it (unit_command.py), so the
# real daemon comes up. Each call is logged as one JSON line {"method": ..., "args": [...]}.
# Run by /usr/bin/python3 (python3-dbus).
import argparse
import json
import os
import signal
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

import unit_command

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
PROPS = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/systemd1"

parser = argparse.ArgumentParser()
parser.add_argument("--address", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--unit-dir", action="append", default=[], help="where unit files are read from")
parser.add_argument("--fail", action="append", default=[], help="METHOD=ErrorName (AccessDenied, NoSuchUnit)")
parser.add_argument("--no-name", action="store_true", help="own no bus name")
parser.add_argument("--logind", action="store_true", help="also serve org.freedesktop.login1")
parser.add_argument("--ready", help="file written once the names are owned")
opts = parser.parse_args()

failures = dict(f.split("=", 1) for f in opts.fail)
units = {}  # name -> {"load", "active", "file", "proc"}


def log(method, *args):
    with open(opts.log, "a") as f:
        f.write(json.dumps({"method": method, "args": [json_of(a) for a in args]}) + "\n")


def json_of(value):
    if isinstance(value, (list, dbus.Array)):
        return [json_of(v) for v in value]
    if isinstance(value, (bool, dbus.Boolean)):
        return bool(value)
    if isinstance(value, (int, dbus.UInt32, dbus.Int32)):
        return int(value)
    return str(value)


class Refused(dbus.DBusException):
    pass


def maybe_fail(method):
    name = failures.get(method)
    if name:
        error = Refused("%s refused by the test" % method)
        error._dbus_error_name = "org.freedesktop.DBus.Error." + name if "." not in name else name
        raise error


def unit_file(name):
    for d in opts.unit_dir:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    return None


def unit_state(name):
    state = units.get(name)
    if state is None:
        path = unit_file(name)
        state = {"load": "loaded" if path else "not-found", "active": "inactive",
                 "file": "disabled" if path else "", "proc": None}
        units[name] = state
    if state["load"] == "not-found" and unit_file(name):
        # Like systemd, a unit that was not found is looked up again on the next query.
        state["load"], state["file"] = "loaded", "disabled"
    proc = state["proc"]
    if proc is not None and proc.poll() is not None:
        state["proc"], state["active"] = None, "failed"
    return state


def start(name):
    state = unit_state(name)
    path = unit_file(name)
    if path is None or state["proc"] is not None:
        return
    try:
        program, argv, unit_env = unit_command.read_unit(open(path, encoding="utf-8").read())
    except unit_command.Refused as e:
        with open(opts.log + ".unit.log", "a") as f:
            f.write("refused %s: %s\n" % (name, e))
        state["active"] = "failed"
        return
    env = dict(os.environ, **unit_env)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    state["proc"] = subprocess.Popen(argv, executable=program, env=env,
                                     stdout=open(opts.log + ".unit.log", "a"), stderr=subprocess.STDOUT)
    state["active"] = "active"


def stop(name):
    state = unit_state(name)
    proc = state["proc"]
    if proc is not None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    state["proc"], state["active"] = None, "inactive"


def unit_path(name):
    return ROOT + "/unit/" + "".join(c if c.isalnum() else "_%02x" % ord(c) for c in name)


def unit_name_of(rel):
    # "/kestovarn_2eservice" -> "kestovarn.service"
    text, out, i = rel.lstrip("/"), [], 0
    while i < len(text):
        if text[i] == "_" and i + 2 < len(text):
            out.append(chr(int(text[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Units(dbus.service.FallbackObject):
    """Every unit object below /org/freedesktop/systemd1/unit, as systemctl addresses them."""

    def props(self, rel):
        name = unit_name_of(rel)
        s = unit_state(name)
        return {"Id": name, "LoadState": s["load"], "ActiveState": s["active"],
                "SubState": "running" if s["active"] == "active" else "dead",
                "UnitFileState": s["file"], "NeedDaemonReload": dbus.Boolean(False),
                "FragmentPath": unit_file(name) or ""}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", rel_path_keyword="rel")
    def Get(self, interface, prop, rel=None):
        log("Get", interface, prop)
        return self.props(rel).get(prop, "")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", rel_path_keyword="rel")
    def GetAll(self, interface, rel=None):
        log("GetAll", interface)
        return self.props(rel) if interface in (UNIT, "") else {}


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.job = 0
        self.units = Units(bus, ROOT + "/unit")

    def unit_object(self, name):
        return dbus.ObjectPath(unit_path(name))

    def job_done(self, name):
        self.job += 1
        path = dbus.ObjectPath("%s/job/%d" % (ROOT, self.job))
        GLib.idle_add(lambda: self.JobRemoved(dbus.UInt32(self.job), path, name, "done") and False)
        return path

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, id, job, unit, result):
        pass

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        log("Reload")
        maybe_fail("Reload")
        for name, state in units.items():
            path = unit_file(name)
            state["load"] = "loaded" if path else "not-found"

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Subscribe(self):
        log("Subscribe")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        log("StartUnit", name, mode)
        maybe_fail("StartUnit")
        start(name)
        return self.job_done(name)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        log("StopUnit", name, mode)
        maybe_fail("StopUnit")
        stop(name)
        return self.job_done(name)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def RestartUnit(self, name, mode):
        log("RestartUnit", name, mode)
        maybe_fail("RestartUnit")
        stop(name)
        start(name)
        return self.job_done(name)

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)")
    def EnableUnitFiles(self, names, runtime, force):
        log("EnableUnitFiles", names, runtime, force)
        maybe_fail("EnableUnitFiles")
        for name in names:
            unit_state(name)["file"] = "enabled"
        return (False, [])

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, names, runtime):
        log("DisableUnitFiles", names, runtime)
        maybe_fail("DisableUnitFiles")
        for name in names:
            unit_state(name)["file"] = "disabled"
        return []

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetUnit(self, name):
        log("GetUnit", name)
        maybe_fail("GetUnit")
        if unit_state(name)["load"] != "loaded":
            error = Refused("Unit %s not loaded." % name)
            error._dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"
            raise error
        return self.unit_object(name)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        log("LoadUnit", name)
        maybe_fail("LoadUnit")
        return self.unit_object(name)


class Logind(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ubb", out_signature="")
    def SetUserLinger(self, uid, enable, interactive):
        log("SetUserLinger", uid, enable, interactive)
        maybe_fail("SetUserLinger")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(opts.address)
    names = []
    if not opts.no_name:
        names.append(dbus.service.BusName("org.freedesktop.systemd1", bus))
        Manager(bus)
        if opts.logind:
            names.append(dbus.service.BusName("org.freedesktop.login1", bus))
            Logind(bus, "/org/freedesktop/login1")
    if opts.ready:
        open(opts.ready, "w").write("ready\n")
    loop = GLib.MainLoop()

    def finish(*_):
        for name in list(units):
            stop(name)
        loop.quit()

    signal.signal(signal.SIGTERM, finish)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, finish)
    loop.run()


main()
