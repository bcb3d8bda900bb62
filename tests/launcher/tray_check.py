#!/usr/bin/python3
"""Drives brenvia-driver's tray item the way a desktop panel would.

Run inside `dbus-run-session`. Starts an X server of its own (Xvfb), a
StatusNotifierWatcher on the session bus, then the launcher; reads its menu
over com.canonical.dbusmenu, clicks its rows, photographs the quit
confirmation and stops the launcher with SIGTERM. Prints TRAY_OK on success;
otherwise the step that failed, with exit status 1.

usage: tray_check.py quit LAUNCHER GO_FILE DRIVER_PID_FILE OPEN_RECORD SCREENSHOT
       tray_check.py stopped LAUNCHER GO_FILE DRIVER_PID_FILE OPEN_RECORD SCREENSHOT
  quit:    the driver runs until the launcher gets SIGTERM;
  stopped: the driver ends on its own after its listening line.
"""

import os
import signal
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def fail(message):
    print("TRAY_FAILED " + message, flush=True)
    sys.exit(1)


def wait_until(condition, what, timeout=30.0):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while context.iteration(False):
            pass
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.01)


class Watcher(dbus.service.Object):
    """The smallest StatusNotifierWatcher: it records registered items."""

    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((str(sender), str(path)))
        self.StatusNotifierItemRegistered(str(sender) + str(path))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([a + b for a, b in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[str(name)]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()


def start_x_server():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-br", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def menu_rows(menu):
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    rows = []
    for child in layout[2]:
        item_id, props, _ = child
        rows.append((int(item_id), str(props.get("label", "")), str(props.get("type", ""))))
    return rows


def row_id(menu, label):
    for item_id, text, _ in menu_rows(menu):
        if text == label:
            return item_id
    fail("no menu row " + label)


def click(menu, label, ends_the_launcher=False):
    try:
        menu.Event(dbus.Int32(row_id(menu, label)), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    except dbus.exceptions.DBusException as error:
        # A click that ends the launcher may take its bus connection with it
        # before the reply goes out; its exit status is checked afterwards.
        if not ends_the_launcher or error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
            raise


def screenshot(display_name, path):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    display = Gdk.Display.open(display_name)
    root = display.get_default_screen().get_root_window()
    width, height = root.get_width(), root.get_height()

    previous = [None]

    def settled():
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
        data = pixbuf.get_pixels()
        # The bare root is black; the dialog fills a good part of the screen.
        # Its text is drawn once two pictures in a row are the same.
        shown = len(data) - data.count(0) > 20000
        same = shown and previous[0] == data
        previous[0] = data if shown else None
        return pixbuf if same else None

    pixbuf = wait_until(settled, "the quit dialog drawn on screen")
    pixbuf.savev(path, "png", [], [])


def item_property(props, name):
    return str(props.Get(ITEM, name))


def main():
    mode, launcher_path, go_file, pid_file, open_record, picture = sys.argv[1:7]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held for the run)
    x_server, display_name = start_x_server()
    try:
        env = dict(os.environ, DISPLAY=display_name)
        env.pop("WAYLAND_DISPLAY", None)
        output = open(launcher_path + ".out", "wb")
        launcher = subprocess.Popen([launcher_path], env=env, stdout=output, stderr=subprocess.STDOUT)
        sender, path = wait_until(lambda: watcher.items and watcher.items[0], "the item's registration")
        props = dbus.Interface(bus.get_object(sender, path), PROPS)
        if item_property(props, "IconName") != "brenvia-driver":
            fail("icon " + item_property(props, "IconName"))
        if not os.path.isfile(os.path.join(item_property(props, "IconThemePath"), "brenvia-driver.svg")):
            fail("icon folder " + item_property(props, "IconThemePath"))
        if item_property(props, "XAyatanaLabel") != "B":
            fail("label " + item_property(props, "XAyatanaLabel"))
        if item_property(props, "Title") != "Brenvia Driver":
            fail("title " + item_property(props, "Title"))
        menu = dbus.Interface(bus.get_object(sender, item_property(props, "Menu")), MENU)

        labels = lambda: [text for _, text, _ in menu_rows(menu)]
        wait_until(lambda: "正在启动…" in labels(), "the starting row")
        rows = menu_rows(menu)
        expected = ["Brenvia Driver 1.18.22", "正在启动…", "", "打开日志文件夹", "退出驱动…"]
        if [text for _, text, _ in rows] != expected or rows[2][2] != "separator":
            fail("menu " + repr(rows))
        open(go_file, "w").close()
        if mode == "quit":
            wait_until(lambda: "驱动运行中 · 端口 7123" in labels(), "the running row")
        driver_pid = int(wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read(), "the driver's pid"))

        if mode == "quit":
            click(menu, "打开日志文件夹")
            wait_until(lambda: os.path.exists(open_record), "xdg-open")
            click(menu, "退出驱动…")
            screenshot(display_name, picture)
            if launcher.poll() is not None:
                fail("the launcher quit without confirmation")
            launcher.send_signal(signal.SIGTERM)
        else:
            wait_until(lambda: "驱动已停止" in labels(), "the stopped row")
            wait_until(lambda: item_property(props, "IconName") == "brenvia-driver-stopped", "the stopped icon")
            wait_until(lambda: item_property(props, "XAyatanaLabel") == "B!", "the B! label")
            screenshot(display_name, picture)  # the stopped-driver alert
            if launcher.poll() is not None:
                fail("the launcher ended with its driver")
            click(menu, "退出驱动…", ends_the_launcher=True)  # nothing to confirm: it ends at once

        code = wait_until(lambda: launcher.poll() is not None and [launcher.returncode], "the launcher's end")[0]
        if code != 0:
            fail("launcher exit status %d: %s" % (code, open(launcher_path + ".out", "rb").read()))
        try:
            os.kill(driver_pid, 0)
            fail("the driver still runs")
        except ProcessLookupError:
            pass
        print("TRAY_OK", flush=True)
    finally:
        x_server.terminate()
        x_server.wait()


if __name__ == "__main__":
    main()
