// Desktop features the shell grants to this app's pages, and the same calls
// made from a frame of another origin (the devserver's second port).
"use strict";

(function () {
  const frame = document.getElementById("other-origin");
  const sameFrame = document.getElementById("same-origin");
  const otherOrigin = `${location.protocol}//${location.hostname}:${Number(location.port) + 1}`;
  frame.src = otherOrigin + "/frame.html";

  // Shown notifications, kept while the desktop may still report on them.
  const shownNotifications = new Set();

  // Markup in a page's text is text: a desktop that reads markup must not
  // show a link to a local file or load an image from one.
  const MARKUP_TITLE = "<b>Read</b> & <i>see</i>";
  const MARKUP_BODY = '<a href="file:///etc/passwd">x</a><img src="file:///usr/share/pixmaps/debian-logo.png"> \'&"';

  async function notify(title = "A thought is waiting", body = "Capture it before it goes.", ask = true) {
    if (typeof Notification === "undefined") return { error: "no Notification API" };
    // Asked on every click, as many pages do; a granted page stays granted.
    // Without a click a page may not ask, only look.
    const permission = ask ? await Notification.requestPermission() : Notification.permission;
    let shown = false;
    if (permission === "granted") {
      const n = new Notification(title, { body });
      shownNotifications.add(n);
      n.onclick = () => NW.report({ event: "notification-click", title: n.title, has_focus: document.hasFocus() });
      n.onclose = () => {
        shownNotifications.delete(n);
        NW.report({ event: "notification-close", title: n.title });
      };
      shown = await new Promise((resolve) => {
        n.onshow = () => resolve(true);
        n.onerror = () => resolve(false);
        setTimeout(() => resolve(null), 3000);
      });
    }
    return { permission, shown, state: Notification.permission };
  }

  async function invoke(operation, args) {
    if (!window.kiln) return { error: "no page API" };
    try {
      return { ok: true, value: await window.kiln.invoke(operation, args) };
    } catch (e) {
      return { ok: false, error: String(e.message || e) };
    }
  }

  // A runaway page: many notifications at once, none awaited before the next.
  // What came of them: how many the shell took, and each refusal's text.
  async function notifyBurst(count) {
    if (!window.kiln) return { error: "no page API" };
    const calls = [];
    for (let i = 0; i < count; i++) {
      calls.push(window.kiln.invoke("notification.show", { title: "Burst " + i, body: "" }));
    }
    const errors = {};
    let accepted = 0;
    for (const r of await Promise.allSettled(calls)) {
      if (r.status === "fulfilled") {
        accepted++;
      } else {
        const text = String((r.reason && r.reason.message) || r.reason);
        errors[text] = (errors[text] || 0) + 1;
      }
    }
    return { accepted, errors };
  }

  async function camera() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ video: true });
      stream.getTracks().forEach((t) => t.stop());
      return { granted: true };
    } catch (e) {
      return { granted: false, error: e.name || String(e) };
    }
  }

  // The Badging API: what each call gave the page.
  async function badge(...args) {
    try {
      await (args.length ? navigator.setAppBadge(args[0]) : navigator.setAppBadge());
      return { ok: true };
    } catch (e) {
      return { ok: false, error: e.name };
    }
  }

  async function badBadges() {
    const out = {};
    for (const [name, value] of [["negative", -1], ["NaN", NaN], ["infinite", Infinity], ["huge", 2 ** 53],
                                 ["word", "many"], ["symbol", Symbol("x")]])
      out[name] = await badge(value);
    return out;
  }

  async function clearBadge() {
    try {
      await navigator.clearAppBadge();
      return { ok: true };
    } catch (e) {
      return { ok: false, error: e.name };
    }
  }

  // The frame reports its own outcome to the devserver.
  function inFrame(what) {
    frame.contentWindow.postMessage({ what }, otherOrigin);
    return { sent: what };
  }

  document.getElementById("notify").addEventListener("click", async () => {
    NW.report({ event: "notify-result", result: await notify() });
  });
  // The click's activation reaches a frame of the same origin: it may ask.
  document.getElementById("frame-ask").addEventListener("click", () => {
    sameFrame.contentWindow.postMessage({ what: "ask" }, location.origin);
  });

  NW.start({
    page: "permissions",
    // Asked at once, without a click, as many apps do when they start.
    load: async () => ({
      permission_on_load: typeof Notification === "undefined" ? null : await Notification.requestPermission(),
    }),
    ops: {
      notify: () => notify(),
      notify_markup: () => notify(MARKUP_TITLE, MARKUP_BODY, false),
      notification_state: async () => ({ state: typeof Notification === "undefined" ? null : Notification.permission }),
      open_https: () => invoke("opener.open-url", { url: "https://example.org/from-the-page" }),
      open_mailto: () => invoke("opener.open-url", { url: "mailto:editor@example.org" }),
      open_file: () => invoke("opener.open-url", { url: "file:///etc/passwd" }),
      open_http: () => invoke("opener.open-url", { url: "http://example.org/" }),
      notify_burst: () => notifyBurst(3000),
      camera,
      frame_notify: () => inFrame("notify"),
      frame_invoke: () => inFrame("invoke"),
      frame_spoof: () => inFrame("spoof"),
      badge_3: () => badge(3),
      badge_7_9: () => badge(7.9),
      badge_flag: () => badge(),
      badge_zero: () => badge(0),
      badge_bad: badBadges,
      badge_clear: clearBadge,
      frame_badge: () => inFrame("badge"),
      same_frame_badge: () => {
        sameFrame.contentWindow.postMessage({ what: "badge" }, location.origin);
        return { sent: "badge" };
      },
    },
  });
})();
