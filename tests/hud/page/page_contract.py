#!/usr/bin/python3
"""The HUD page's side of its contract with the program, in the real WebKitGTK.

Loads the composed page (no base URL) into a transparent popup and checks: one
"ready" per load; the three window functions; the volume, muted and unavailable
forms and junk input; the built-in and imported scenes, the imported frame's
sandbox and the messages posted into it; nothing animating while hidden; and a
real pointer drag on the slider posting drag-start, rising integer levels and
drag-end. Runs inside tests/harness/headless-session --compositor.
Usage: page_contract.py PAGE_DIR
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../scripts"))
import hud_preview  # noqa: E402  (the page composition and window set-up)
from hud_preview import GLib, Gtk  # noqa: E402

# An imported scene that echoes what the HUD tells it to its parent. The page
# itself never listens; the test adds its own listener to read the echoes.
ECHO_SCENE = """<!doctype html><body><script>
addEventListener("message", (e) => parent.postMessage({echo: e.data}, "*"));
</script></body>"""


def steps(t):
    ready = [m for m in t.messages if m.get("type") == "ready"]
    t.expect(len(ready) == 1, "ready posted once at load, got %d" % len(ready))
    t.expect((yield "[typeof setKeshVolume, typeof setKeshScene, typeof setKeshSceneVisibility]")
             == ["function"] * 3, "the three window functions exist")

    state = "[document.documentElement.dataset.keshAvailable, document.documentElement.dataset.keshLevel," \
            " document.documentElement.dataset.keshMuted]"
    for arg, want in [
        ('{"level":56,"muted":false,"available":true}', ["true", "56", "false"]),
        ('{"available":false}', ["false", "56", "false"]),
        ('{"level":0,"muted":true,"available":true}', ["true", "0", "true"]),
        ('"junk"', ["true", "0", "true"]),
        ('{"level":"x","available":true}', ["true", "0", "true"]),
        ('{"level":100,"muted":false,"available":true}', ["true", "100", "false"]),
    ]:
        got = yield "setKeshVolume(%s); %s" % (arg, state)
        t.expect(got == want, "setKeshVolume(%s) shows %s, got %s" % (arg, want, got))
    word = yield 'setKeshVolume({"level":30,"muted":true,"available":true});' \
                 'document.querySelector("#kesh-readout .kesh-word").textContent'
    t.expect(word == "已静音", "muted reads 已静音, got %r" % word)

    scene = "[document.documentElement.dataset.keshScene, document.querySelectorAll('#kesh-stage svg').length," \
            " document.querySelectorAll('iframe').length]"
    for arg, want in [('{"kind":"village"}', ["village", 1, 0]), ('{"kind":"nonsense"}', ["room", 1, 0]),
                      ('{"kind":"room"}', ["room", 1, 0])]:
        got = yield "setKeshScene(%s); %s" % (arg, scene)
        t.expect(got == want, "setKeshScene(%s) gives %s, got %s" % (arg, want, got))

    # Nothing runs while hidden: no animation frames are requested.
    yield "window.__frames = 0; const raf = window.requestAnimationFrame;" \
          "window.requestAnimationFrame = (f) => { window.__frames++; return raf(f); }; setKeshSceneVisibility(true); 0"
    yield ("wait", 300)
    t.expect((yield "window.__frames") > 5, "the scene animates while visible")
    paused = yield "setKeshSceneVisibility(false); window.__frames = 0; document.documentElement.classList.contains('kesh-paused')"
    t.expect(paused is True, "CSS animations are paused while hidden")
    yield ("wait", 500)
    t.expect((yield "window.__frames") == 0, "no animation frames while hidden")

    # An imported scene: sandboxed, told the state and the visibility.
    yield "window.__echo = []; addEventListener('message', (e) => window.__echo.push(e.data.echo));" \
          "setKeshScene(%s); 0" % json.dumps({"kind": "html", "html": ECHO_SCENE})
    yield ("wait", 500)
    frame = yield "const f = document.querySelector('iframe'); [f.getAttribute('sandbox'), f.srcdoc.length > 0]"
    t.expect(frame == ["allow-scripts", True], "imported scene in a scripts-only sandbox, got %s" % frame)
    yield 'setKeshVolume({"level":12,"muted":false,"available":true}); setKeshSceneVisibility(true);' \
          'setKeshVolume({"available":false}); 0'
    yield ("wait", 300)
    echo = yield "window.__echo"
    want = [{"type": "kesh-volume", "available": True, "level": 30, "muted": True},
            {"type": "kesh-visibility", "visible": False},
            {"type": "kesh-volume", "available": True, "level": 12, "muted": False},
            {"type": "kesh-visibility", "visible": True},
            {"type": "kesh-volume", "available": False}]
    t.expect(echo == want, "imported scene was told %s, got %s" % (want, echo))

    # A real drag along the room's slider, starting muted: the slider unmutes.
    yield 'setKeshScene({"kind":"room"}); setKeshVolume({"level":30,"muted":true,"available":true}); 0'
    t.messages.clear()
    y = hud_preview.HUD_Y + hud_preview.HUD_H - 4 - 10 - 17
    x0 = hud_preview.HUD_X + 4 + 10 + 10 + 20 + 8 + 1  # the track's left end: card, pill, padding, icon, gap
    yield ("sh", ["xdotool", "mousemove", str(x0), str(y), "mousedown", "1"])
    for x in (x0 + 60, x0 + 140, x0 + 400):
        yield ("wait", 80)
        yield ("sh", ["xdotool", "mousemove", str(x), str(y)])
    yield ("wait", 80)
    yield ("sh", ["xdotool", "mouseup", "1"])
    yield ("wait", 300)
    types = [m.get("type") for m in t.messages]
    levels = [m.get("level") for m in t.messages if m.get("type") == "volume"]
    t.expect(types[:1] == ["drag-start"] and types[-1:] == ["drag-end"] and types.count("drag-end") == 1,
             "drag posts drag-start ... drag-end, got %s" % types)
    t.expect(levels and levels[0] == 0 and levels[-1] == 100 and levels == sorted(set(levels))
             and all(type(v) is int for v in levels), "drag posts rising integer levels 0 to 100, got %s" % levels)
    shown = yield "[document.documentElement.dataset.keshLevel, document.documentElement.dataset.keshMuted]"
    t.expect(shown == ["100", "false"], "the slider shows its level and unmutes, got %s" % shown)

    # Unavailable: the slider posts nothing.
    yield 'setKeshVolume({"available":false}); 0'
    t.messages.clear()
    yield ("sh", ["xdotool", "mousemove", str(x0 + 100), str(y), "click", "1"])
    yield ("wait", 300)
    t.expect(t.messages == [], "no messages from the slider while unavailable, got %s" % t.messages)
    t.expect(len([m for m in t.messages if m.get("type") == "ready"]) == 0, "no second ready")


class Contract(hud_preview.Page):
    def __init__(self, page):
        self.failures = []
        self.gen = None
        super().__init__(page)

    def expect(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.failures.append(what)

    def on_ready(self):
        self.gen = steps(self)
        self.resume(None)

    def resume(self, value):
        try:
            step = self.gen.send(value)
        except StopIteration:
            Gtk.main_quit()
            return
        if isinstance(step, str):
            self.js(step, self.resume)
        elif step[0] == "wait":
            GLib.timeout_add(step[1], lambda: self.resume(None) or False)
        elif step[0] == "sh":
            subprocess.run(step[1], check=True)
            GLib.idle_add(lambda: self.resume(None) or False)


def main():
    t = Contract(hud_preview.compose(sys.argv[1]))
    GLib.timeout_add_seconds(60, lambda: t.expect(False, "finished in time") or Gtk.main_quit())
    Gtk.main()
    return 1 if t.failures or t.gen is None else 0


if __name__ == "__main__":
    sys.exit(main())
