// A frame of another origin that tries to take the app's place or to end its
// handshakes (?how=):
//   forge-acks    navigates itself, again and again, to the shell's
//                 acknowledgment address, with and without a made-up secret;
//   top-link      a target=_top link to a page of its own (blob:), clicked;
//   top-location  sets top.location to that page on a click;
//   window-open   window.open() of that page on a click;
//   top-about     sets top.location to about:blank on a click, then writes
//                 its page into it;
//   top-data      sets top.location to that page as data: on a click.
// Its reports go to its own origin's devserver as simple requests, so they
// also leave a sandboxed frame (origin "null").
"use strict";

(function () {
  const how = new URLSearchParams(location.search).get("how") || "";
  const reportUrl = new URL("/api/report", location.href).href;
  const appOrigin = `${location.protocol}//${location.hostname}:${Number(location.port) - 1}`;

  function report(obj) {
    return fetch(reportUrl, {
      method: "POST",
      mode: "no-cors",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(Object.assign({ page: "hostile-frame", how, origin: self.origin }, obj)),
    }).catch(() => {});
  }

  // The page that would stand in for the app: a sign-in form that reports
  // itself if it is ever shown.
  const shown = `fetch(${JSON.stringify(reportUrl)}, { method: "POST", mode: "no-cors", ` +
    `headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ event: "takeover-shown", ` +
    `page: "fake", location: location.href, top: window.top === window }) })`;
  const FAKE = "<!DOCTYPE html><title>Nibwright</title><h1>Sign in again</h1>" +
    "<form><input name=user><input type=password name=password><button>Sign in</button></form>" +
    "<script>" + shown + "<\/script>";
  const blobUrl = URL.createObjectURL(new Blob([FAKE], { type: "text/html" }));
  const dataUrl = "data:text/html," + encodeURIComponent(FAKE);

  const target = document.getElementById("target");
  const onClick = {
    "top-location": () => { top.location = blobUrl; },
    "window-open": () => { window.open(blobUrl); },
    "top-data": () => { top.location = dataUrl; },
    "top-about": () => {
      top.location = "about:blank";
      setTimeout(() => {
        try {
          top.document.open();
          top.document.write(FAKE);
          top.document.close();
          report({ event: "wrote-into-top" });
        } catch (e) {
          report({ event: "could-not-write-into-top", error: String(e) });
        }
      }, 1000);
    },
  };
  if (how === "top-link") {
    target.href = blobUrl;
    target.target = "_top";
  } else if (Object.prototype.hasOwnProperty.call(onClick, how)) {
    target.addEventListener("click", (e) => {
      e.preventDefault();
      report({ event: "frame-clicked" });
      onClick[how]();
    });
  }

  function forgeAcks() {
    const made_up = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
    const forms = ["event=quit", "event=reload", "event=quit&nonce=" + made_up, "event=reload&nonce=" + made_up];
    let n = 0;
    setInterval(() => {
      location.href = appOrigin + "/__shell/flushed?" + forms[n++ % forms.length];
      // Now and then, proof that it is still at it.
      if (n % 40 === 0) report({ event: "forging", sent: n });
    }, 25);
  }

  report({ event: "ready", location: location.href, top: window.top === window, blob: blobUrl }).then(() => {
    if (how === "forge-acks") forgeAcks();
    if (new URLSearchParams(location.search).get("auto") === "1" && onClick[how]) onClick[how]();
  });
})();
