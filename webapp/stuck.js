// A page that keeps its process busy on a test's command: for three seconds,
// or for ever; or that takes memory without end.
"use strict";

(function () {
  function spin(ms) {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      // nothing: the page answers nothing meanwhile
    }
  }

  NW.start({
    page: "stuck",
    load: async () => ({}),
    ops: {
      busy: async () => {
        spin(3000);
        return { busy_ms: 3000 };
      },
      // Once the server has its report, takes 64 MiB more, and touches it,
      // in every turn of its event loop. It stops at 6 GiB, far past any
      // ceiling, so that a missing one fails a test, not the machine.
      fill_memory: async () => {
        const kept = [];
        const step = () => {
          const chunk = new Uint8Array(64 << 20);
          chunk.fill(1);
          kept.push(chunk);
          if (kept.length * 64 < 6 << 10) setTimeout(step, 0);
          else NW.report({ event: "memory-filled", mib: kept.length * 64 });
        };
        NW.report({ event: "filling-memory" }).then(() => setTimeout(step, 0));
        return { filling: true };
      },
      // Once the server has its report, never answers again.
      hang: async () => {
        NW.report({ event: "hanging" }).then(() =>
          setTimeout(() => {
            for (;;) {
              // nothing
            }
          }, 0));
        return { hanging: true };
      },
    },
  });
})();
