"use strict";
// The benchmarks' typing page (bench/feel.py): nothing runs until a key
// comes (no caret unless ?focus=1, no polling, no timers). For each key the
// page keeps the moment its keydown handler ran and the moment of the next
// animation frame after it, on the wall clock (performance.timeOrigin +
// performance.now()); F9 starts the download that ?download= names, F10
// reports the moments kept since the last report.
(function () {
  const scratch = document.getElementById("scratch");
  const link = document.getElementById("download");
  const now = () => performance.timeOrigin + performance.now();
  let keys = [];

  function rect() {
    const r = scratch.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, view_width: innerWidth, view_height: innerHeight };
  }

  document.addEventListener("keydown", (e) => {
    const at = now();
    if (e.key === "F2") {
      e.preventDefault();
      link.click();
      return;
    }
    if (e.key === "F4") {
      e.preventDefault();
      const batch = keys;
      keys = [];
      NW.report({ event: "keys", keys: batch, clock: now() });
      return;
    }
    const entry = { key: e.key, down: at, frame: null };
    keys.push(entry);
    requestAnimationFrame(() => { entry.frame = now(); });
  }, true);

  NW.start({
    page: "typing",
    load: async () => {
      // How finely the page's clock counts: the benchmark reads keys off it.
      const a = performance.now();
      let b = a;
      while (b === a) b = performance.now();
      return { scratch: rect(), clock: now(), grain: b - a };
    },
  });
})();
