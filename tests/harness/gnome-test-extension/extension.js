// Loaded only in the test sessions of tests/harness/wayland-session
// --compositor gnome. GNOME Shell 43 has no switch for its unsafe mode, which
// the tests need to read the Shell (org.gnome.Shell.Eval) and to take
// screenshots (org.gnome.Shell.Screenshot) from outside the Shell.
/* exported init */

class TestHooks {
    enable() {
        this._wasUnsafe = global.context.unsafe_mode;
        global.context.unsafe_mode = true;
    }

    disable() {
        global.context.unsafe_mode = this._wasUnsafe;
    }
}

function init() {
    return new TestHooks();
}
