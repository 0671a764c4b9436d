// An editor that binds Ctrl+F (its own search) and Ctrl+P (its own print
// preview), as many writing apps do: it cancels those keys and reports them.
"use strict";

(function () {
  const editor = document.getElementById("draft");
  const status = document.getElementById("status");
  const OWN = { f: "search", p: "print" };

  editor.addEventListener("keydown", (e) => {
    const what = e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey ? OWN[e.key.toLowerCase()] : undefined;
    if (!what) return;
    e.preventDefault();
    status.textContent = what === "search" ? "The editor's own search" : "The editor's own print preview";
    NW.report({ event: "own-key", what });
  });

  NW.start({
    page: "keys",
    getDraft: () => null,
    load: async () => {
      editor.focus();
      return { focused: document.activeElement === editor };
    },
    ops: {
      editor_text: async () => ({ text: editor.value }),
    },
  });
})();
