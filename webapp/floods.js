// A hostile page with a draft of its own: on a test's command it asks for
// print dialogs in a loop (itself, or from a frame of another origin) or in
// one burst, or
// starts a burst of downloads from frames that nobody clicked. Its draft is
// saved by the quit handshake like the writing page's.
"use strict";

(function () {
  const otherOrigin = `${location.protocol}//${location.hostname}:${Number(location.port) + 1}`;
  const draft = document.getElementById("draft");
  const frames = document.getElementById("frames");
  let loaded = false;
  let prints = 0;

  function addFrame(src, width, height) {
    const frame = document.createElement("iframe");
    frame.src = src;
    frame.width = String(width);
    frame.height = String(height);
    frames.appendChild(frame);
    return frame;
  }

  NW.start({
    page: "floods",
    getDraft: () => (loaded ? draft.value : null),
    setDraft: (text) => {
      draft.value = text;
    },
    ops: {
      // window.print() every 300 ms; every tenth call is reported.
      print_loop: async () => {
        setInterval(() => {
          window.print();
          prints += 1;
          if (prints % 10 === 0) NW.report({ event: "printed", by: "page", calls: prints });
        }, 300);
        return { looping: true };
      },
      // Forty print() calls at once, without the user's input.
      print_burst: async () => {
        for (let i = 0; i < 40; i++) window.print();
        return { calls: 40 };
      },
      frame_print_loop: async () => {
        addFrame(otherOrigin + "/flood-frame.html?do=print-loop", 300, 60);
        return { looping: true };
      },
      // Twelve frames whose documents are downloads of the app's own host.
      download_burst: async () => {
        for (let i = 1; i <= 12; i++)
          addFrame(`/download/stream?name=burst-${i}.bin&size=200000&rate=20000`, 40, 20);
        return { frames: 12 };
      },
      // A frame of another origin with its own Print button; where it is in
      // the view, in CSS pixels, for a real click.
      print_frame: async () => {
        const frame = addFrame(otherOrigin + "/flood-frame.html?do=print-button", 320, 120);
        await new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
        const r = frame.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, view_height: window.innerHeight };
      },
      save: async () => NW.save("button", 0),
    },
    load: async () => {
      const response = await fetch("/api/draft", { cache: "no-store" });
      const { text } = await response.json();
      draft.value = text;
      loaded = true;
      draft.readOnly = false;
      draft.focus();
      return { draft: text };
    },
  });
})();
