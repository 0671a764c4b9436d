// An app page with a draft beside a frame of another origin that misbehaves
// (see hostile-frame.js): ?how=<what the frame tries>, and ?sandbox=1 for a
// sandboxed frame allowed to navigate the top on a click.
"use strict";

(function () {
  const params = new URLSearchParams(location.search);
  const how = params.get("how") || "";
  const otherOrigin = `${location.protocol}//${location.hostname}:${Number(location.port) + 1}`;
  const frame = document.getElementById("hostile");
  const draft = document.getElementById("draft");
  let loaded = false;

  if (params.get("sandbox") === "1")
    frame.setAttribute("sandbox", "allow-scripts allow-top-navigation-by-user-activation");
  frame.src = otherOrigin + "/hostile-frame.html?how=" + encodeURIComponent(how) + (params.get("auto") === "1" ? "&auto=1" : "");

  // ?guard=1: like an editor with unsaved work, it asks before it is left.
  if (params.get("guard") === "1")
    window.addEventListener("beforeunload", (e) => {
      e.preventDefault();
      e.returnValue = "";
    });

  NW.start({
    page: "hostile",
    getDraft: () => (loaded ? draft.value : null),
    setDraft: (text) => { draft.value = text; },
    load: async () => {
      const response = await fetch("/api/draft", { cache: "no-store" });
      draft.value = (await response.json()).text;
      loaded = true;
      return { draft: draft.value, how, sandboxed: frame.hasAttribute("sandbox") };
    },
    ops: {
      // Where the frame is in the view, for a real click into it.
      frame_box: async () => {
        const r = frame.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, view_height: window.innerHeight };
      },
    },
  });
})();
