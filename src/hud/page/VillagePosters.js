// The two built-in scenes, drawn as inline SVG on a 340 x 140 card:
//   room    "柯什房间": a cosy room at night; a string of lights counts the level in
//           tenths, the lamp's glow and the gramophone's notes follow it.
//   village "雾溪村": a misty creek village at dusk; lit windows count the level,
//           the waterwheel turns and the fireflies gather with it.
// Muted, the room's lamp goes out and the village sleeps. Ambient motion is CSS
// (paused with the rest of the page while the HUD is hidden); level-driven motion
// runs in the frame callback of the runtime's clock.
"use strict";
(() => {
  const NS = "http://www.w3.org/2000/svg";

  function mount(host, defs, style, body) {
    host.innerHTML =
      '<svg xmlns="' + NS + '" viewBox="0 0 340 140" preserveAspectRatio="xMidYMid slice" aria-hidden="true">' +
      "<defs>" + defs + "</defs><style>" + style + "</style>" + body + "</svg>";
    return host.firstChild;
  }

  function level(state) {
    const on = state.available && !state.muted;
    return { on: on, f: state.available ? state.level / 100 : 0, lit: on ? state.level / 100 : 0 };
  }

  function repeat(n, fn) {
    let out = "";
    for (let i = 0; i < n; i++) out += fn(i);
    return out;
  }

  // A small pool of floating sprites (notes, fireflies) reused forever.
  function pool(svg, selector) {
    return Array.from(svg.querySelectorAll(selector), (el) => ({ el: el, age: 0, life: 0, alive: false, seed: 0 }));
  }

  // ---------------------------------------------------------------- room
  Village.define("room", (host) => {
    const bulbs = 10;
    const svg = mount(
      host,
      '<linearGradient id="rw" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3a2441"/><stop offset="1" stop-color="#633a4a"/></linearGradient>' +
        '<linearGradient id="rs" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#10183a"/><stop offset="1" stop-color="#2f3f7c"/></linearGradient>' +
        '<radialGradient id="rg"><stop offset="0" stop-color="#ffd68f" stop-opacity=".9"/><stop offset=".4" stop-color="#ffae5c" stop-opacity=".38"/><stop offset="1" stop-color="#ff9848" stop-opacity="0"/></radialGradient>' +
        '<radialGradient id="rb"><stop offset="0" stop-color="#fff1b8"/><stop offset=".35" stop-color="#ffc35e" stop-opacity=".8"/><stop offset="1" stop-color="#ff9c3a" stop-opacity="0"/></radialGradient>' +
        '<linearGradient id="rh" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f5cf6b"/><stop offset="1" stop-color="#9a6420"/></linearGradient>' +
        '<pattern id="rp" width="16" height="16" patternUnits="userSpaceOnUse"><circle cx="8" cy="8" r="1.1" fill="#fff" fill-opacity=".06"/></pattern>',
      ".tw{animation:tw 3.2s ease-in-out infinite alternate}" +
        "@keyframes tw{from{opacity:.25}to{opacity:1}}" +
        ".cl{transform-origin:22px 11px;animation:sw 7s ease-in-out infinite alternate}" +
        ".cr{transform-origin:98px 11px;animation:sw 8s ease-in-out infinite alternate-reverse}" +
        "@keyframes sw{from{transform:rotate(-1.6deg)}to{transform:rotate(1.6deg)}}" +
        ".tail{transform-origin:52px 79px;animation:tl 2.6s ease-in-out infinite alternate}" +
        "@keyframes tl{0%,40%{transform:rotate(0)}100%{transform:rotate(-16deg)}}" +
        ".st{animation:st 3.4s linear infinite;opacity:0}" +
        "@keyframes st{0%{transform:translateY(0);opacity:0}30%{opacity:.5}100%{transform:translateY(-14px);opacity:0}}" +
        ".bulb{transition:opacity .25s}.bulb.off .glow{opacity:0}.bulb.off .core{fill:#5b4a52}" +
        ".z{animation:zz 2.4s ease-in-out infinite}@keyframes zz{0%,100%{opacity:.25}50%{opacity:1}}" +
        ".leaf{transform-origin:306px 96px;animation:lf 5s ease-in-out infinite alternate}" +
        "@keyframes lf{from{transform:rotate(-2deg)}to{transform:rotate(2.5deg)}}",
      // wall, wainscot, floor
      '<rect width="340" height="140" fill="url(#rw)"/><rect width="340" height="96" fill="url(#rp)"/>' +
        '<rect y="96" width="340" height="44" fill="#40242f"/><rect y="95" width="340" height="2" fill="#7a4a56"/>' +
        '<rect y="124" width="340" height="16" fill="#2b1720"/>' +
        // the lamp's light on the room
        '<circle id="glow" cx="222" cy="50" r="130" fill="url(#rg)"/>' +
        // window with night sky, moon and stars
        '<g><rect x="18" y="14" width="84" height="68" rx="4" fill="#2b1a26"/>' +
        '<rect x="22" y="18" width="76" height="60" rx="2" fill="url(#rs)"/>' +
        '<circle cx="80" cy="32" r="8" fill="#fff4cf"/><circle cx="84" cy="29" r="7" fill="#1a2450"/>' +
        '<circle class="tw" cx="34" cy="26" r="1.1" fill="#fff"/>' +
        '<circle class="tw" style="animation-delay:-1.1s" cx="52" cy="38" r=".9" fill="#fff"/>' +
        '<circle class="tw" style="animation-delay:-2.3s" cx="66" cy="22" r="1" fill="#fff"/>' +
        '<circle class="tw" style="animation-delay:-.6s" cx="90" cy="50" r=".8" fill="#fff"/>' +
        '<circle class="tw" style="animation-delay:-1.7s" cx="30" cy="52" r=".8" fill="#fff"/>' +
        '<rect x="59" y="18" width="2.5" height="60" fill="#2b1a26"/><rect x="22" y="46" width="76" height="2.5" fill="#2b1a26"/>' +
        '<rect x="14" y="80" width="92" height="5" rx="1.5" fill="#8a5a45"/>' +
        // the cat on the sill, watching the moon
        '<g fill="#150d16"><ellipse cx="46" cy="71" rx="8.5" ry="9.5"/><circle cx="46" cy="58.5" r="6"/>' +
        '<path d="M40.6 56 l1 -6.5 l4 4.2z M51.4 56 l-1 -6.5 l-4 4.2z"/>' +
        '<path class="tail" d="M52 79 q12 1 11 -8 q-.5 -4 -3 -4" fill="none" stroke="#150d16" stroke-width="3" stroke-linecap="round"/></g>' +
        '<g id="zzz" opacity="0" fill="#e8dcff" font-family="DejaVu Sans, sans-serif" font-weight="700">' +
        '<text class="z" x="54" y="52" font-size="7">z</text><text class="z" style="animation-delay:-.8s" x="59" y="45" font-size="9">z</text>' +
        '<text class="z" style="animation-delay:-1.6s" x="65" y="37" font-size="11">z</text></g>' +
        // curtains on their rod
        '<rect x="10" y="9" width="100" height="3" rx="1.5" fill="#b08055"/>' +
        '<path class="cl" d="M12 11 h18 c-3 22 3 48 -6 76 h-14 z" fill="#a3434f"/>' +
        '<path class="cl" d="M18 12 c1 24 -1 50 -3 74" stroke="#7c2e3a" stroke-width="1.2" fill="none"/>' +
        '<path class="cr" d="M108 11 h-18 c3 22 -3 48 6 76 h14 z" fill="#a3434f"/>' +
        '<path class="cr" d="M102 12 c-1 24 1 50 3 74" stroke="#7c2e3a" stroke-width="1.2" fill="none"/></g>' +
        // a string of lights along the top: one bulb per tenth
        '<path d="M114 3 Q178 22 242 3" fill="none" stroke="#2a1822" stroke-width="1.2"/>' +
        repeat(bulbs, (i) => {
          const t = (i + 0.5) / bulbs;
          const x = 118 + t * 120;
          const y = 2 + Math.sin(t * Math.PI) * 8;
          return '<g class="bulb off" data-i="' + i + '"><circle class="glow" cx="' + x + '" cy="' + (y + 4) + '" r="7" fill="url(#rb)"/>' +
            '<circle class="core" cx="' + x + '" cy="' + (y + 4) + '" r="2.2" fill="#ffe9a6"/></g>';
        }) +
        // sideboard
        '<rect x="118" y="74" width="118" height="36" rx="3" fill="#6a3f2f"/><rect x="114" y="70" width="126" height="5" rx="2" fill="#915c40"/>' +
        '<rect x="124" y="80" width="50" height="24" rx="2" fill="#5a3426"/><rect x="180" y="80" width="50" height="24" rx="2" fill="#5a3426"/>' +
        '<circle cx="168" cy="92" r="1.6" fill="#d6a45c"/><circle cx="186" cy="92" r="1.6" fill="#d6a45c"/>' +
        // gramophone
        '<rect x="126" y="59" width="34" height="11" rx="1.5" fill="#3d2418"/><rect x="126" y="62" width="34" height="1.3" fill="#c9973f"/>' +
        '<ellipse cx="141" cy="58.5" rx="13" ry="2.6" fill="#120c10"/>' +
        '<ellipse id="disc" cx="141" cy="58.5" rx="4" ry=".9" fill="#7a5a6a"/>' +
        '<path d="M153 58 q6 -5 3 -13 q-2 -5 -7 -8" fill="none" stroke="url(#rh)" stroke-width="3.6" stroke-linecap="round"/>' +
        '<g transform="rotate(-32 141 32)"><ellipse cx="141" cy="32" rx="13" ry="9" fill="url(#rh)"/><ellipse cx="141" cy="32" rx="9" ry="5.8" fill="#4b2a14"/></g>' +
        '<g id="notes">' + repeat(6, () =>
          '<g class="note" opacity="0"><path d="M0 0 v-8 l6 -2 v8" fill="none" stroke="#ffe1a0" stroke-width="1.3"/>' +
          '<ellipse cx="-1.4" cy="0" rx="2" ry="1.5" fill="#ffe1a0"/><ellipse cx="4.6" cy="-2" rx="2" ry="1.5" fill="#ffe1a0"/></g>') + "</g>" +
        // tea cup with steam
        '<path d="M180 63 h10 v4 a5 4 0 0 1 -10 0 z" fill="#efe3d2"/><path d="M190 64 a2.5 2.5 0 0 1 0 4" fill="none" stroke="#efe3d2" stroke-width="1.2"/>' +
        '<path class="st" d="M184 60 q-2 -3 0 -6 q2 -3 0 -6" fill="none" stroke="#fff" stroke-width="1" stroke-linecap="round"/>' +
        '<path class="st" style="animation-delay:-1.7s" d="M187 60 q-2 -3 0 -6 q2 -3 0 -6" fill="none" stroke="#fff" stroke-width="1" stroke-linecap="round"/>' +
        // table lamp
        '<path id="cone" d="M205 44 h22 l16 26 h-54 z" fill="#ffd48a" opacity=".25"/>' +
        '<ellipse cx="216" cy="70" rx="9" ry="2.4" fill="#2e1d18"/><rect x="214.6" y="44" width="2.8" height="26" fill="#c9a36a"/>' +
        '<path d="M203 45 h26 l-6 -17 h-14 z" fill="#c98f4c"/><path id="shade" d="M203 45 h26 l-6 -17 h-14 z" fill="#ffe2a2"/>' +
        // plant
        '<g class="leaf" fill="#3f7a55"><path d="M306 96 q-20 -10 -22 -34 q14 12 22 34z"/><path d="M306 96 q-4 -26 6 -42 q6 20 -6 42z" fill="#4f9466"/>' +
        '<path d="M306 96 q14 -14 30 -18 q-8 16 -30 18z"/></g>' +
        '<path d="M296 94 h20 l-3 18 h-14 z" fill="#b3643f"/><rect x="294" y="92" width="24" height="4" rx="1.5" fill="#c97a52"/>' +
        // the room darkens as the level falls
        '<rect id="dim" width="340" height="140" fill="#0a0512" opacity="0"/>'
    );

    const glow = svg.getElementById("glow");
    const cone = svg.getElementById("cone");
    const shade = svg.getElementById("shade");
    const dim = svg.getElementById("dim");
    const disc = svg.getElementById("disc");
    const zzz = svg.getElementById("zzz");
    const lights = Array.from(svg.querySelectorAll(".bulb"));
    const notes = pool(svg, ".note");
    let rate = 0;
    let spawn = 0;
    let spin = 0;

    return {
      update(state) {
        const v = level(state);
        glow.setAttribute("opacity", v.on ? (0.2 + 0.8 * v.f).toFixed(3) : "0");
        cone.setAttribute("opacity", v.on ? (0.06 + 0.26 * v.f).toFixed(3) : "0");
        shade.setAttribute("opacity", v.on ? (0.3 + 0.7 * v.f).toFixed(3) : "0");
        dim.setAttribute("opacity", (v.on ? 0.34 * (1 - v.f) : 0.42).toFixed(3));
        const lit = v.on ? Math.ceil(v.f * bulbs - 1e-9) : 0;
        lights.forEach((b, i) => b.classList.toggle("off", i >= lit));
        zzz.setAttribute("opacity", state.available && state.muted ? "1" : "0");
        rate = v.lit;
        if (!v.on) {
          for (const n of notes) {
            n.alive = false;
            n.el.setAttribute("opacity", "0");
          }
        }
      },
      frame(dt) {
        spin += dt * (rate > 0 ? 2 + 6 * rate : 0);
        disc.setAttribute("cx", (141 + Math.cos(spin) * 8).toFixed(2));
        spawn += dt * rate * 2.6;
        for (const n of notes) {
          if (!n.alive && spawn >= 1) {
            spawn -= 1;
            n.alive = true;
            n.age = 0;
            n.life = 2.2 + Math.random() * 0.8;
            n.seed = Math.random() * 6.28;
            n.dir = Math.random() < 0.5 ? -1 : 1;
          }
          if (!n.alive) continue;
          n.age += dt;
          if (n.age >= n.life) {
            n.alive = false;
            n.el.setAttribute("opacity", "0");
            continue;
          }
          const k = n.age / n.life;
          const x = 136 + n.dir * (4 + k * 18) + Math.sin(n.seed + n.age * 3) * 3;
          const y = 26 - k * 24;
          n.el.setAttribute("transform", "translate(" + x.toFixed(1) + " " + y.toFixed(1) + ") scale(" + (0.8 + k * 0.3).toFixed(2) + ")");
          n.el.setAttribute("opacity", Math.sin(Math.PI * k).toFixed(2));
        }
        spawn = Math.min(spawn, 1);
      },
    };
  });

  // ------------------------------------------------------------- village
  Village.define("village", (host) => {
    // Windows in the order they light up, so the lit ones spread along the bank.
    const windows = [
      [72, 70, 5, 6], [160, 74, 5, 6], [40, 76, 4, 5], [204, 76, 4, 5], [112, 77, 4, 5],
      [86, 70, 5, 6], [172, 74, 5, 6], [48, 76, 4, 5], [80, 79, 5, 5], [214, 76, 4, 5],
    ];
    const house = (x, w, h, base, horse) => {
      const top = base - h;
      let s = '<rect x="' + x + '" y="' + top + '" width="' + w + '" height="' + h + '" fill="#c3ced3"/>';
      s += '<rect x="' + x + '" y="' + (base - 3) + '" width="' + w + '" height="3" fill="#7d8e96"/>';
      if (horse) {
        // stepped gable walls with dark caps
        const q = w / 4;
        s += '<path d="M' + x + " " + top + " v-5 h" + q + " v-5 h" + q * 2 + " v5 h" + q + " v5 z" + '" fill="#c3ced3"/>';
        s += '<path d="M' + (x - 2) + " " + (top - 5) + " h" + (q + 4) + " M" + (x + q - 2) + " " + (top - 10) + " h" + (q * 2 + 4) +
          " M" + (x + 3 * q - 2) + " " + (top - 5) + " h" + (q + 4) + '" stroke="#1b262e" stroke-width="2.4" stroke-linecap="round"/>';
      } else {
        s += '<path d="M' + (x - 4) + " " + (top + 1) + " q" + (w / 2 + 4) + " -4 " + (w / 2 + 4) + " -10 q0 6 " + (w / 2 + 4) + ' 10 z" fill="#1b262e"/>';
      }
      return s;
    };
    const svg = mount(
      host,
      '<linearGradient id="vs" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#13263a"/><stop offset=".5" stop-color="#31566c"/><stop offset=".72" stop-color="#7ea1ab"/></linearGradient>' +
        '<linearGradient id="vw" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#4d7482"/><stop offset="1" stop-color="#172c3a"/></linearGradient>' +
        '<radialGradient id="vm"><stop offset="0" stop-color="#fff" stop-opacity=".5"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient>' +
        '<radialGradient id="vh"><stop offset="0" stop-color="#f6f3da" stop-opacity=".45"/><stop offset="1" stop-color="#f6f3da" stop-opacity="0"/></radialGradient>' +
        '<radialGradient id="vf"><stop offset="0" stop-color="#fffbc8"/><stop offset=".3" stop-color="#f3f08a" stop-opacity=".7"/><stop offset="1" stop-color="#d9f07a" stop-opacity="0"/></radialGradient>' +
        '<linearGradient id="vr" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffc865" stop-opacity=".8"/><stop offset="1" stop-color="#ffc865" stop-opacity="0"/></linearGradient>' +
        '<radialGradient id="vl"><stop offset="0" stop-color="#ffcf70" stop-opacity=".7"/><stop offset="1" stop-color="#ffb347" stop-opacity="0"/></radialGradient>',
      ".tw{animation:tw 3.6s ease-in-out infinite alternate}@keyframes tw{from{opacity:.2}to{opacity:.9}}" +
        ".m1{animation:dr 26s ease-in-out infinite alternate}.m2{animation:dr 19s ease-in-out infinite alternate-reverse}" +
        ".m3{animation:dr 31s ease-in-out infinite alternate}@keyframes dr{from{transform:translateX(-26px)}to{transform:translateX(26px)}}" +
        ".rp{animation:rp 4s linear infinite}@keyframes rp{from{transform:translateX(0)}to{transform:translateX(-24px)}}" +
        ".boat{animation:bb 3.8s ease-in-out infinite alternate}@keyframes bb{from{transform:translateY(0) rotate(-1deg)}to{transform:translateY(1.4px) rotate(1deg)}}" +
        ".wil{transform-origin:0 0;animation:wl 6s ease-in-out infinite alternate}@keyframes wl{from{transform:rotate(-1.5deg)}to{transform:rotate(2deg)}}" +
        ".win{fill:#2a3942;transition:fill .3s}.win.on{fill:#ffc865}.ref{opacity:0;transition:opacity .3s}.ref.on{opacity:.6}",
      '<rect width="340" height="140" fill="url(#vs)"/>' +
        '<circle class="tw" cx="120" cy="12" r=".9" fill="#fff"/><circle class="tw" style="animation-delay:-1.4s" cx="176" cy="22" r=".8" fill="#fff"/>' +
        '<circle class="tw" style="animation-delay:-2.2s" cx="236" cy="8" r=".9" fill="#fff"/><circle class="tw" style="animation-delay:-.5s" cx="92" cy="30" r=".7" fill="#fff"/>' +
        '<circle cx="150" cy="30" r="24" fill="url(#vh)"/><circle cx="150" cy="30" r="7.5" fill="#f4f1dc"/>' +
        // far ridges, mist, near hills
        '<path d="M0 62 Q22 46 44 54 T92 40 T140 52 T190 38 T240 52 T290 42 T340 50 V100 H0 Z" fill="#4a6d80" opacity=".75"/>' +
        '<g class="m1"><ellipse cx="80" cy="60" rx="90" ry="9" fill="url(#vm)"/><ellipse cx="270" cy="56" rx="80" ry="8" fill="url(#vm)"/></g>' +
        '<path d="M0 64 Q34 50 78 58 T170 54 T260 56 T340 50 V100 H0 Z" fill="#2c4a5b"/>' +
        '<g class="m2"><ellipse cx="170" cy="62" rx="120" ry="7" fill="url(#vm)"/></g>' +
        // willow on the left edge
        '<path d="M-4 -2 q18 8 30 2" stroke="#1a2c25" stroke-width="3" fill="none"/>' +
        '<g class="wil" stroke="#2d5443" stroke-width="1.2" fill="none" stroke-linecap="round">' +
        '<path d="M4 2 q-2 30 2 58"/><path d="M10 3 q0 26 4 46"/><path d="M16 4 q2 22 2 36"/><path d="M22 3 q3 16 1 28"/><path d="M-1 2 q0 40 3 72"/></g>' +
        // the houses on the bank, drawn on a small grid and scaled up
        '<g transform="translate(-30 -30) scale(1.25)"><rect x="26" y="84" width="214" height="6" fill="#1f303b"/>' +
        house(32, 26, 12, 86, false) + house(62, 34, 20, 86, true) + house(104, 22, 11, 86, false) +
        house(150, 32, 16, 86, true) + house(196, 26, 12, 86, false) +
        windows.map((w, i) => '<rect class="win" data-i="' + i + '" x="' + w[0] + '" y="' + w[1] + '" width="' + w[2] + '" height="' + w[3] + '" rx=".6"/>').join("") +
        // waterwheel by the last house
        '<g id="wheel"><circle cx="238" cy="88" r="11" fill="none" stroke="#263640" stroke-width="2"/>' +
        repeat(8, (i) => {
          const a = (i * Math.PI) / 4;
          const x = 238 + Math.cos(a) * 11;
          const y = 88 + Math.sin(a) * 11;
          return '<line x1="238" y1="88" x2="' + x.toFixed(1) + '" y2="' + y.toFixed(1) + '" stroke="#263640" stroke-width="1.3"/>' +
            '<rect x="' + (x - 2).toFixed(1) + '" y="' + (y - 2).toFixed(1) + '" width="4" height="4" fill="#33454f" transform="rotate(' + i * 45 + " " + x.toFixed(1) + " " + y.toFixed(1) + ')"/>';
        }) + '<circle cx="238" cy="88" r="2.4" fill="#263640"/></g>' +
        '<rect x="226" y="74" width="3" height="16" fill="#263640"/></g>' +
        // the creek
        '<rect y="78" width="340" height="62" fill="url(#vw)"/>' +
        '<g transform="translate(-30 -30) scale(1.25)">' +
        windows.map((w, i) => '<rect class="ref" data-i="' + i + '" x="' + w[0] + '" y="87.5" width="' + w[2] + '" height="' + (w[3] + 3) + '" fill="url(#vr)"/>').join("") + "</g>" +
        '<g class="rp" stroke="#cfe3e6" stroke-opacity=".35" stroke-width="1" stroke-linecap="round">' +
        repeat(14, (i) => '<path d="M' + (i * 28 + (i % 3) * 7) + " " + (83 + (i % 4) * 3.5) + ' h' + (8 + (i % 3) * 4) + '"/>') + "</g>" +
        // the boat and its lantern
        '<g transform="translate(-6 -13)"><g class="boat"><path d="M262 98 q20 6 44 0 l-4 5 q-18 4 -36 0 z" fill="#1a2228"/>' +
        '<path d="M272 98 q10 -10 22 0 z" fill="#2c3a40"/><line x1="300" y1="98" x2="300" y2="88" stroke="#1a2228" stroke-width="1"/>' +
        '<circle id="lantern-glow" cx="300" cy="90" r="12" fill="url(#vl)"/><rect id="lantern" x="298.2" y="87.5" width="3.6" height="4.4" rx="1" fill="#ffb84d"/></g></g>' +
        '<g class="m3"><ellipse cx="110" cy="86" rx="110" ry="6" fill="url(#vm)"/><ellipse cx="300" cy="90" rx="90" ry="5" fill="url(#vm)"/></g>' +
        '<g id="flies">' + repeat(8, () => '<circle class="fly" r="3.2" fill="url(#vf)" opacity="0"/>') + "</g>" +
        '<rect id="dim" width="340" height="140" fill="#06101a" opacity="0"/>'
    );

    const lit = Array.from(svg.querySelectorAll(".win"));
    const refl = Array.from(svg.querySelectorAll(".ref"));
    const wheel = svg.getElementById("wheel");
    const lantern = svg.getElementById("lantern");
    const lanternGlow = svg.getElementById("lantern-glow");
    const dim = svg.getElementById("dim");
    const flies = pool(svg, ".fly");
    flies.forEach((fly, i) => {
      fly.seed = i * 1.7 + 0.3;
      fly.x = 24 + ((i * 53) % 230);
      fly.y = 54 + ((i * 17) % 26);
    });
    let speed = 0;
    let angle = 0;
    let active = 0;

    return {
      update(state) {
        const v = level(state);
        const on = v.on ? Math.round(v.f * windows.length) : 0;
        lit.forEach((w) => w.classList.toggle("on", Number(w.dataset.i) < on));
        refl.forEach((r) => r.classList.toggle("on", Number(r.dataset.i) < on));
        lantern.setAttribute("fill", v.on ? "#ffb84d" : "#3a4045");
        lanternGlow.setAttribute("opacity", v.on ? (0.3 + 0.7 * v.f).toFixed(3) : "0");
        dim.setAttribute("opacity", (v.on ? 0.28 * (1 - v.f) : 0.34).toFixed(3));
        speed = v.lit;
        active = v.on ? Math.ceil(v.f * flies.length) : 0;
      },
      frame(dt, t) {
        angle = (angle + dt * speed * 90) % 360;
        wheel.setAttribute("transform", "rotate(" + angle.toFixed(1) + " 238 88)");
        flies.forEach((fly, i) => {
          const want = i < active ? 1 : 0;
          fly.age += (want - fly.age) * Math.min(1, dt * 2);
          if (fly.age < 0.01) {
            fly.el.setAttribute("opacity", "0");
            return;
          }
          const x = fly.x + Math.sin(t * 0.5 + fly.seed) * 14 + Math.sin(t * 1.3 + fly.seed * 2) * 4;
          const y = fly.y + Math.cos(t * 0.7 + fly.seed) * 6;
          const blink = 0.55 + 0.45 * Math.sin(t * 2.4 + fly.seed * 3);
          fly.el.setAttribute("cx", x.toFixed(1));
          fly.el.setAttribute("cy", y.toFixed(1));
          fly.el.setAttribute("opacity", (fly.age * blink).toFixed(2));
        });
      },
    };
  });
})();
