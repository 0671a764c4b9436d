// A page that keeps its process busy on a test's command: for three seconds,
// or for ever.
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
