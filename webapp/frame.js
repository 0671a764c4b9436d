// A frame inside an app page, of another origin or of the app's own: it
// tries the desktop features itself, or a navigation, and reports what it got
// to its own origin's devserver.
"use strict";

(function () {
  async function report(obj) {
    try {
      await fetch("/api/report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(Object.assign({ page: "frame", origin: location.origin }, obj)),
      });
    } catch (e) {
      // nothing to do: the test sees the report missing
    }
  }

  const attempts = {
    async ask() {
      if (typeof Notification === "undefined") return { error: "no Notification API" };
      return { permission: await Notification.requestPermission(), state: Notification.permission };
    },
    async notify() {
      if (typeof Notification === "undefined") return { error: "no Notification API" };
      const permission = await Notification.requestPermission();
      let shown = false;
      if (permission === "granted") {
        const n = new Notification("From the frame", { body: "should not be shown" });
        shown = await new Promise((resolve) => {
          n.onshow = () => resolve(true);
          n.onerror = () => resolve(false);
          setTimeout(() => resolve(null), 3000);
        });
      }
      return { permission, shown };
    },
    async invoke() {
      // The page API exists only in the top frame.
      if (!window.kiln) return { api: false };
      try {
        await window.kiln.invoke("opener.open-url", { url: "https://example.org/from-the-frame" });
        return { api: true, ok: true };
      } catch (e) {
        return { api: true, ok: false, error: String(e.message || e) };
      }
    },
    async badge() {
      // The badge is the top page's alone: a frame has no such call, and
      // one posted in the top page's name is not taken.
      const api = typeof navigator.setAppBadge === "function";
      let error = null;
      try {
        await navigator.setAppBadge(99);
      } catch (e) {
        error = e.name;
      }
      window.top.postMessage({ __kilnCall: 2, operation: "launcher.set-badge", args: { badge: 98 } }, "*");
      return { api, error };
    },
    async spoof() {
      // Pretend to be the top page's call.
      window.top.postMessage({ __kilnCall: 1, operation: "opener.open-url",
                               args: { url: "https://example.org/spoofed" } }, "*");
      return { posted: true };
    },
  };

  window.addEventListener("message", async (e) => {
    const what = e.data && e.data.what;
    if (!Object.prototype.hasOwnProperty.call(attempts, what)) return;
    const result = await attempts[what]();
    report({ event: "frame-result", what, result });
  });
  // With ?go=<url> the frame navigates itself there, then tells whether it
  // is still in place.
  const go = new URLSearchParams(location.search).get("go");
  report({ event: "ready", location: location.href, top: window.top === window }).then(async () => {
    if (!go) return;
    await report({ event: "frame-navigating", to: go });
    location.href = go;
    setTimeout(() => report({ event: "frame-stayed", to: go, location: location.href }), 1500);
  });
})();
