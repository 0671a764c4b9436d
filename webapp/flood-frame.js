// A frame of another origin that asks for the print dialog: in a loop
// (?do=print-loop) or from its own button (?do=print-button).
"use strict";

(function () {
  const what = new URLSearchParams(location.search).get("do");
  const button = document.getElementById("print");
  let calls = 0;

  function report(obj) {
    return fetch("/api/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(Object.assign({ page: "flood-frame", origin: location.origin }, obj)),
    }).catch(() => {});
  }

  if (what === "print-loop") {
    button.hidden = true;
    setInterval(() => {
      window.print();
      calls += 1;
      if (calls % 10 === 0) report({ event: "printed", by: "frame", calls });
    }, 300);
  } else {
    button.addEventListener("click", () => {
      window.print();
      report({ event: "printed", by: "frame-button" });
    });
  }
  report({ event: "ready", do: what, top: window.top === window });
})();
