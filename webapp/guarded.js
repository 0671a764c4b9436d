// An editor configured as writers use them: while its text differs from the
// text it opened with, it asks before the page is left ("beforeunload"),
// whatever the shell has saved meanwhile.
"use strict";

(function () {
  const draft = document.getElementById("draft");
  let opened = null;

  window.addEventListener("beforeunload", (e) => {
    if (opened === null || draft.value === opened) return;
    e.preventDefault();
    e.returnValue = "";
  });

  NW.start({
    page: "guarded",
    getDraft: () => (opened === null ? null : draft.value),
    setDraft: (text) => { draft.value = text; },
    load: async () => {
      const response = await fetch("/api/draft", { cache: "no-store" });
      draft.value = opened = (await response.json()).text;
      return { draft: draft.value };
    },
    ops: {
      // When the shell asks it to save, a script that never ends: the page
      // stops answering before it has acknowledged anything.
      hang_on_quit: async () => {
        window.addEventListener("nibwright:quit", () => { for (;;) {} });
        return true;
      },
    },
  });
})();
