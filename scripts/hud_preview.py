#!/usr/bin/python3
"""Renders the HUD page with the real WebKitGTK and captures it.

Composes the page from the five page resources the way the program does (a
fixed head with the content security policy, the two scripts, the three body
parts), loads it into a transparent 348 x 148 popup with no base URL, waits for
the page's "ready" message, then drives it through window.setKeshScene,
window.setKeshVolume and window.setKeshSceneVisibility and captures the
composited screen around the window with ImageMagick's `import` for each case.
Ends with a pointer drag on the slider and checks the messages it posted.

Needs an X display with a compositing manager (scripts/hud-screenshots runs it
in a private headless session). Usage:
    hud_preview.py --page-dir DIR --out DIR [--scene FILE]
"""
import argparse
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

HEAD = (
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>柯什音量</title>\n'
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; '
    "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "font-src data:; frame-src about:; base-uri 'none'; form-action 'none'\">\n"
    "</head><body><script>"
)
HUD_W, HUD_H = 348, 148
HUD_X, HUD_Y = 40, 40
MARGIN = 16  # desktop shown around the HUD in each capture


def compose(page_dir):
    assert len(HEAD.encode("utf-8")) == 331, "the page head must be 331 bytes"

    def read(name):
        with open(os.path.join(page_dir, name), encoding="utf-8") as f:
            return f.read()

    return (HEAD + read("Village.bundle.js") + "</script><script>" + read("VillagePosters.js") + "</script>"
            + read("SceneHost.html") + read("SliderResident.html") + read("DesktopBridge.html") + "</body></html>")


def cases(imported):
    out = []
    for kind in ("room", "village"):
        scene = {"kind": kind}
        for level in (0, 19, 50, 81, 100):
            out.append((f"{kind}-{level:03d}", scene, {"level": level, "muted": False, "available": True}))
        out.append((f"{kind}-muted", scene, {"level": 44, "muted": True, "available": True}))
        out.append((f"{kind}-unavailable", scene, {"available": False}))
    if imported is not None:
        scene = {"kind": "html", "html": imported}
        out.append(("imported-062", scene, {"level": 62, "muted": False, "available": True}))
        out.append(("imported-muted", scene, {"level": 62, "muted": True, "available": True}))
        out.append(("imported-unavailable", scene, {"available": False}))
    return out


class Page:
    """The composed page in a transparent popup over a two-tone backdrop.

    Collects the messages the page posts to "keshVolume" in `messages` and
    calls `on_ready` at the first "ready"."""

    def __init__(self, page):
        self.messages = []
        self.ready = 0

        backdrop = Gtk.Window(type=Gtk.WindowType.POPUP)
        backdrop.move(0, 0)
        backdrop.set_default_size(HUD_X * 2 + HUD_W, HUD_Y * 2 + HUD_H)
        backdrop.set_app_paintable(True)
        backdrop.connect("draw", self.draw_desktop)
        backdrop.show_all()

        manager = WebKit2.UserContentManager()
        manager.connect("script-message-received::keshVolume", self.on_message)
        manager.register_script_message_handler("keshVolume")
        self.web = WebKit2.WebView.new_with_user_content_manager(manager)
        settings = self.web.get_settings()
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
        self.web.set_background_color(Gdk.RGBA(0, 0, 0, 0))

        win = Gtk.Window(type=Gtk.WindowType.POPUP)
        visual = win.get_screen().get_rgba_visual()
        if visual is None:
            sys.exit("hud_preview: no RGBA visual")
        win.set_visual(visual)
        win.set_app_paintable(True)
        win.set_default_size(HUD_W, HUD_H)
        win.move(HUD_X, HUD_Y)
        win.add(self.web)
        win.show_all()
        self.web.load_html(page, None)

    @staticmethod
    def draw_desktop(widget, cr):
        # Half light, half dark, so the transparent corners read on both.
        w, h = widget.get_allocated_width(), widget.get_allocated_height()
        cr.set_source_rgb(0.82, 0.85, 0.9)
        cr.rectangle(0, 0, w / 2, h)
        cr.fill()
        cr.set_source_rgb(0.12, 0.14, 0.19)
        cr.rectangle(w / 2, 0, w / 2, h)
        cr.fill()
        return False

    def on_message(self, _manager, result):
        body = json.loads(result.get_js_value().to_json(0))
        self.messages.append(body)
        if body.get("type") == "ready":
            self.ready += 1
            if self.ready == 1:
                GLib.idle_add(lambda: self.on_ready() or False)

    def on_ready(self):
        pass

    def js(self, script, done=None):
        """Evaluates script in the page; done, if given, gets its JSON value."""

        def finished(web, result, _data=None):
            try:
                value = json.loads(web.evaluate_javascript_finish(result).to_json(0) or "null")
            except GLib.Error as e:
                value = {"script error": e.message}
            done(value)

        self.web.evaluate_javascript(script, -1, None, None, None, finished if done else None, None)


class Preview(Page):
    def __init__(self, page, out, imported):
        self.out = out
        self.todo = cases(imported)
        self.failures = []
        super().__init__(page)
        GLib.timeout_add_seconds(90, self.timeout)

    def timeout(self):
        self.failures.append("timed out")
        Gtk.main_quit()
        return False

    def on_ready(self):
        GLib.timeout_add(100, self.next_case)

    def capture(self, name):
        path = os.path.join(self.out, name + ".png")
        geometry = f"{HUD_W + 2 * MARGIN}x{HUD_H + 2 * MARGIN}+{HUD_X - MARGIN}+{HUD_Y - MARGIN}"
        subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", path], check=True)
        print(path)

    def next_case(self):
        if not self.todo:
            self.drag()
            return False
        name, scene, state = self.todo.pop(0)
        self.js("window.setKeshScene(%s);window.setKeshVolume(%s);window.setKeshSceneVisibility(true)"
                % (json.dumps(scene), json.dumps(state)))

        def shoot():
            self.capture(name)
            GLib.timeout_add(50, self.next_case)
            return False

        GLib.timeout_add(900, shoot)
        return False

    def drag(self):
        # A real pointer drag along the slider of the room scene.
        self.js('window.setKeshScene({"kind":"room"});window.setKeshVolume({"level":30,"muted":true,"available":true})')
        self.messages.clear()
        y = HUD_Y + HUD_H - 4 - 10 - 17
        steps = [HUD_X + 60, HUD_X + 150, HUD_X + 250, HUD_X + 400]

        def run(i=0):
            if i == 0:
                subprocess.run(["xdotool", "mousemove", str(steps[0]), str(y), "mousedown", "1"], check=True)
            elif i < len(steps):
                subprocess.run(["xdotool", "mousemove", str(steps[i]), str(y)], check=True)
                if i == 2:
                    self.capture("room-dragging")
            else:
                subprocess.run(["xdotool", "mouseup", "1"], check=True)
                GLib.timeout_add(300, self.finish)
                return False
            GLib.timeout_add(200, run, i + 1)
            return False

        GLib.timeout_add(400, run)

    def finish(self):
        types = [m.get("type") for m in self.messages]
        levels = [m.get("level") for m in self.messages if m.get("type") == "volume"]
        print("drag messages:", json.dumps(self.messages))
        if not types or types[0] != "drag-start" or types[-1] != "drag-end" or types.count("drag-end") != 1:
            self.failures.append("drag did not post drag-start ... drag-end: %s" % types)
        if not levels or levels != sorted(levels) or levels[-1] != 100 or any(type(v) is not int for v in levels):
            self.failures.append("drag posted unexpected levels: %s" % levels)
        if self.ready != 1:
            self.failures.append("ready posted %d times" % self.ready)
        Gtk.main_quit()
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--scene", help="an imported scene to show as well")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    imported = None
    if args.scene:
        with open(args.scene, encoding="utf-8") as f:
            imported = f.read()
    preview = Preview(compose(args.page_dir), args.out, imported)
    Gtk.main()
    for failure in preview.failures:
        print("hud_preview:", failure, file=sys.stderr)
    return 1 if preview.failures else 0


if __name__ == "__main__":
    sys.exit(main())
