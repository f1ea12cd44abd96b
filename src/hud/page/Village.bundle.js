// The HUD page's runtime, shared by the other page resources through the one
// lexical binding `Village`. It keeps the output state and the visibility the
// program last sent, mounts the current scene (a built-in view registered with
// `define`, or an imported document in a sandboxed frame), runs the animation
// clock only while the scene is on screen, and is the only place that posts to
// the program.
//
// The state is mirrored on <html> as data-kesh-available, data-kesh-level,
// data-kesh-muted, data-kesh-scene and data-kesh-visible: the styles key off
// them, and tests read them back.
"use strict";
const Village = (() => {
  const root = document.documentElement;
  const views = new Map(); // built-in kind -> factory(svgHost) -> view
  const stateListeners = [];
  const sceneListeners = [];
  const reducedMotion = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;

  let state = { available: false, level: 0, muted: false };
  let visible = false;
  let stage = null;
  let current = null; // { kind, view } for a built-in scene, { kind: "html", frame, html, loaded } for an import
  let raf = 0;
  let lastTick = 0;

  // The program's bridge provides window.webkit.messageHandlers.keshVolume; it is
  // looked up at every post so that a bridge installed late still works, and its
  // absence (a plain browser preview) is not an error.
  function post(type, fields) {
    let handler = null;
    try {
      handler = window.webkit.messageHandlers.keshVolume;
    } catch (e) {
      return false;
    }
    if (!handler || typeof handler.postMessage !== "function") return false;
    try {
      handler.postMessage(Object.assign({ type: type }, fields || {}));
      return true;
    } catch (e) {
      return false;
    }
  }

  // Reads the web form of a state; anything unusable yields null and is ignored.
  function readState(value) {
    if (!value || typeof value !== "object") return null;
    if (value.available === false) return { available: false, level: state.level, muted: false };
    const level = Number(value.level);
    if (!Number.isFinite(level)) return null;
    return {
      available: true,
      level: Math.min(100, Math.max(0, Math.round(level))),
      muted: value.muted === true,
    };
  }

  function reflect() {
    root.dataset.keshAvailable = String(state.available);
    root.dataset.keshLevel = String(state.level);
    root.dataset.keshMuted = String(state.muted);
    root.style.setProperty("--kesh-level", String(state.level));
  }

  function frameMessages() {
    const volume = state.available
      ? { type: "kesh-volume", available: true, level: state.level, muted: state.muted }
      : { type: "kesh-volume", available: false };
    return { volume: volume, visibility: { type: "kesh-visibility", visible: visible } };
  }

  // An imported scene has an opaque origin, so "*" is the only target that
  // reaches it; what is sent is the state the scene is there to show anyway.
  function tellFrame(message) {
    if (!current || current.kind !== "html" || !current.loaded) return;
    try {
      current.frame.contentWindow.postMessage(message, "*");
    } catch (e) {
      // A frame torn down mid-call has nothing left to tell.
    }
  }

  function render() {
    reflect();
    if (current && current.view) current.view.update(state);
    tellFrame(frameMessages().volume);
    for (const fn of stateListeners) fn(state);
  }

  function animating() {
    return visible && current && current.view && typeof current.view.frame === "function";
  }

  function tick(now) {
    raf = 0;
    if (!animating()) return;
    const dt = lastTick ? Math.min(now - lastTick, 100) / 1000 : 0;
    lastTick = now;
    current.view.frame(dt, now / 1000);
    if (!(reducedMotion && reducedMotion.matches)) raf = window.requestAnimationFrame(tick);
  }

  function clock() {
    if (animating()) {
      if (!raf) {
        lastTick = 0;
        raf = window.requestAnimationFrame(tick);
      }
    } else if (raf) {
      window.cancelAnimationFrame(raf);
      raf = 0;
    }
  }

  function unmount() {
    if (!current) return;
    if (current.view && typeof current.view.destroy === "function") current.view.destroy();
    stage.textContent = "";
    current = null;
  }

  function mountBuiltIn(kind) {
    unmount();
    const view = views.get(kind)(stage);
    current = { kind: kind, view: view };
    view.update(state);
  }

  function mountImported(html) {
    unmount();
    const frame = document.createElement("iframe");
    // The sandbox is set before the document is: scripts only, no same origin,
    // no top navigation, no popups, no forms.
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("referrerpolicy", "no-referrer");
    frame.setAttribute("allow", "");
    frame.setAttribute("scrolling", "no");
    frame.setAttribute("tabindex", "-1");
    frame.title = "场景";
    const entry = { kind: "html", frame: frame, html: html, loaded: false };
    frame.addEventListener("load", () => {
      if (current !== entry) return;
      entry.loaded = true;
      const messages = frameMessages();
      tellFrame(messages.volume);
      tellFrame(messages.visibility);
    });
    frame.srcdoc = html;
    current = entry;
    stage.appendChild(frame);
  }

  function setScene(scene) {
    if (!stage || !scene || typeof scene !== "object") return;
    let kind = scene.kind;
    if (kind === "html" && typeof scene.html === "string") {
      if (current && current.kind === "html" && current.html === scene.html) return;
      mountImported(scene.html);
    } else {
      if (!views.has(kind)) kind = "room";
      if (current && current.kind === kind) return;
      mountBuiltIn(kind);
    }
    root.dataset.keshScene = current.kind;
    for (const fn of sceneListeners) fn(current.kind);
    clock();
  }

  function setVolume(value) {
    const next = readState(value);
    if (!next) return;
    state = next;
    render();
  }

  function setVisible(value) {
    visible = value === true;
    root.dataset.keshVisible = String(visible);
    root.classList.toggle("kesh-paused", !visible);
    tellFrame(frameMessages().visibility);
    clock();
  }

  // The slider shows its own level at once; the output unmutes when it is set
  // above zero, and the program only answers when the output settles elsewhere.
  function setLevelFromUser(level) {
    if (!state.available) return;
    state = { available: true, level: level, muted: state.muted && level === 0 };
    render();
  }

  function start() {
    stage = document.getElementById("kesh-stage");
    setVisible(false);
    setScene({ kind: "room" });
    render();
  }

  return {
    define: (kind, factory) => views.set(kind, factory),
    onState: (fn) => stateListeners.push(fn),
    onScene: (fn) => sceneListeners.push(fn),
    state: () => state,
    isVisible: () => visible,
    post: post,
    setVolume: setVolume,
    setScene: setScene,
    setVisible: setVisible,
    setLevelFromUser: setLevelFromUser,
    start: start,
  };
})();
