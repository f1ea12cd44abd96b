#!/usr/bin/python3
"""A minimal tray host for trying KeshVolume without a desktop.

Owns org.kde.StatusNotifierWatcher on the session bus, waits for the first
item to register, opens its menu the way KDE does (AboutToShow(0), then
GetLayout), prints the menu and, with --click LABEL, chooses the entry of that
label. Exits 0 on success, 1 when no item registers in time or the label is
not in the menu.
"""
import argparse
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--click", help="label of the entry to choose")
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    items = []

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
            loop.quit()
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.timeout_add(int(args.timeout * 1000), loop.quit)
    loop.run()
    if not items:
        print("tray host: no item registered", file=sys.stderr)
        return 1

    service, path = items[0]

    def call(obj, iface, method, params, reply):
        return bus.call_sync(service, obj, iface, method, params, GLib.VariantType(reply),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(name):
        return call(path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    menu = prop("Menu")
    print(f"tray item {prop('Id')}: {prop('Title')} ({prop('IconName')})")
    call(menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    _, layout = call(menu, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    found = []

    def show(node, depth):
        ident, props, children = node
        if depth >= 0:
            label = "────" if props.get("type") == "separator" else props.get("label", "")
            tick = "✓ " if props.get("toggle-state") == 1 else "  "
            print("  " * depth + tick + label)
            if args.click and label == args.click:
                found.append(ident)
        for child in children:
            show(child, depth + 1)

    show(layout, -1)
    if args.click:
        if not found:
            print(f"tray host: no entry {args.click!r}", file=sys.stderr)
            return 1
        call(menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (found[0], "clicked", GLib.Variant("i", 0), 0)), "()")
        print(f"chose {args.click}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
