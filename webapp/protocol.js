// The page's side of the shell protocol, shared by every page of the demo app:
// the three shell events, the flush-and-acknowledge handshake, reports to the
// devserver and the test-control channel.
//
// The quit and reload events carry a secret (event.detail.nonce) that the
// acknowledgment echoes: the shell takes no acknowledgment without it.
"use strict";

(function () {
  const SHELL_EVENTS = ["nibwright:quit", "nibwright:reload", "nibwright:capture"];
  const DEFAULT_BEHAVIOUR = { ack: "ack", late_ms: 8000, save_delay_ms: 0, autosave_ms: 0, poll_ms: 100 };

  function makeLoadId() {
    if (window.crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  const loadId = makeLoadId();
  let page = document.documentElement.dataset.page || "unknown";
  let behaviour = Object.assign({}, DEFAULT_BEHAVIOUR);
  // Until a page registers its hooks there is no draft to save.
  let hooks = { getDraft: () => null };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function postJson(path, obj) {
    const body = JSON.stringify(obj);
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
      cache: "no-store",
      // keepalive lets a report outlive the page, but only small bodies may use it.
      keepalive: body.length < 60000,
    });
    if (!response.ok) throw new Error(`${path} answered ${response.status}`);
    return response.json();
  }

  // Reports never throw: a test reads them, the writer never sees them.
  async function report(obj) {
    try {
      await postJson("/api/report", Object.assign({ load_id: loadId, page }, obj));
      return true;
    } catch (e) {
      return false;
    }
  }

  // The earliest sign of the page's script running: start-up is measured to it.
  report({ event: "script-started", at: performance.timeOrigin + performance.now() });

  async function fetchBehaviour() {
    try {
      const response = await fetch("/api/behaviour", { cache: "no-store" });
      if (response.ok) behaviour = Object.assign({}, DEFAULT_BEHAVIOUR, await response.json());
    } catch (e) {
      // keep the last behaviour we knew
    }
    return behaviour;
  }

  // Saves run one after another, so an older text never lands after a newer one.
  let saveChain = Promise.resolve();

  function save(reason, delayMs) {
    const text = hooks.getDraft();
    const run = saveChain.then(async () => {
      // Nothing loaded means nothing to save: never overwrite the stored
      // draft with a page that has not shown it yet.
      if (text === null || text === undefined) return { saved: false, error: "no draft loaded" };
      if (hooks.onSaveState) hooks.onSaveState("saving", text);
      try {
        if (delayMs > 0) await sleep(delayMs);
        await postJson("/api/draft", { text, reason, load_id: loadId });
        if (hooks.onSaveState) hooks.onSaveState("saved", text);
        return { saved: true };
      } catch (e) {
        if (hooks.onSaveState) hooks.onSaveState("failed", text);
        return { saved: false, error: String(e) };
      }
    });
    saveChain = run.catch(() => {});
    return run;
  }

  // The acknowledgment's address: the event's kind and its secret. "old"
  // acknowledges as pages did before the secret, with the kind alone.
  function ackAddress(sent, nonce, b) {
    const address = "/__shell/flushed?event=" + encodeURIComponent(sent);
    return b.ack === "old" ? address : address + "&nonce=" + encodeURIComponent(nonce);
  }

  function acknowledge(kind, nonce, b, startedAt) {
    if (b.ack === "silent") return report({ event: "ack-withheld", kind });
    const sent = b.ack === "wrong" ? (kind === "quit" ? "reload" : "quit") : kind;
    const go = async () => {
      // When the event arrived (wall clock, ms) and how long the page took
      // until now: the benchmark sets the shell's quit latency against them.
      await report({ event: "ack-sent", kind, sent, old: b.ack === "old", flush_ms: performance.now() - startedAt,
                     event_at: performance.timeOrigin + startedAt });
      location.href = ackAddress(sent, nonce, b);
    };
    if (b.ack === "late") setTimeout(go, b.late_ms);
    else return go();
  }

  async function flush(kind, nonce) {
    const startedAt = performance.now();
    const b = await fetchBehaviour();
    await report({ event: "flush-started", kind });
    const saveStart = performance.now();
    const result = await save("flush-" + kind, b.save_delay_ms);
    const saveMs = performance.now() - saveStart;
    await report({ event: "flushed", kind, saved: result.saved, error: result.error || null, save_ms: saveMs });
    await acknowledge(kind, nonce, b, startedAt);
  }

  function describeTarget(t) {
    if (t === window) return "window";
    if (t === document) return "document";
    return t && t.nodeName ? t.nodeName.toLowerCase() : String(t);
  }

  function onShellEvent(e) {
    // The secret stays in the page: the report says only whether it came.
    const nonce = e.detail && typeof e.detail.nonce === "string" ? e.detail.nonce : null;
    report({
      event: e.type,
      bubbles: e.bubbles,
      cancelable: e.cancelable,
      load_id: loadId,
      interface: e.constructor && e.constructor.name,
      target: describeTarget(e.target),
      trusted: e.isTrusted,
      nonce_length: nonce === null ? null : nonce.length,
    });
    if (e.type === "nibwright:quit") flush("quit", nonce);
    else if (e.type === "nibwright:reload") flush("reload", nonce);
    else if (e.type === "nibwright:capture" && hooks.onCapture) hooks.onCapture();
  }

  for (const type of SHELL_EVENTS) window.addEventListener(type, onShellEvent);

  // ---------------------------------------------------------------- test control

  // Navigations are the only way a command could run script; refuse those.
  function checkedUrl(raw) {
    const url = new URL(raw, location.href);
    if (url.protocol === "javascript:") throw new Error("javascript: URLs are refused");
    return url.href;
  }

  async function runCommand(cmd) {
    const base = { event: "command", id: cmd.id, op: cmd.op };
    try {
      switch (cmd.op) {
        case "click": {
          const el = document.querySelector(cmd.selector);
          if (!el) return report(Object.assign(base, { ok: false, error: "no element matches " + cmd.selector }));
          // Report first: the click may navigate away from this page.
          await report(Object.assign(base, { ok: true }));
          el.click();
          return;
        }
        case "navigate": {
          const url = checkedUrl(cmd.url);
          await report(Object.assign(base, { ok: true, url }));
          location.href = url;
          return;
        }
        case "open": {
          const url = checkedUrl(cmd.url);
          await report(Object.assign(base, { ok: true, url }));
          const w = window.open(url);
          return report({ event: "command-done", id: cmd.id, op: cmd.op, opened: w !== null });
        }
        case "set_draft":
          if (!hooks.setDraft) return report(Object.assign(base, { ok: false, error: "this page has no draft" }));
          hooks.setDraft(String(cmd.text));
          return report(Object.assign(base, { ok: true }));
        case "report_location":
          return report(Object.assign(base, { ok: true, location: location.href, inner_width: window.innerWidth,
                                              device_pixel_ratio: window.devicePixelRatio }));
        case "focus": {
          // Focus only: the test then presses a real key, so the page sees a
          // user gesture (a scripted click is not one).
          const el = document.querySelector(cmd.selector);
          if (!el) return report(Object.assign(base, { ok: false, error: "no element matches " + cmd.selector }));
          el.focus();
          return report(Object.assign(base, { ok: document.activeElement === el }));
        }
        case "page_op": {
          // A named operation that the page itself offers (its hooks.ops).
          const op = hooks.ops && Object.prototype.hasOwnProperty.call(hooks.ops, cmd.name) ? hooks.ops[cmd.name] : null;
          if (!op) return report(Object.assign(base, { ok: false, error: "this page has no operation " + cmd.name }));
          const result = await op();
          return report(Object.assign(base, { ok: true, name: cmd.name, result }));
        }
        case "report_draft":
          return report(Object.assign(base, { ok: true, draft: hooks.getDraft() }));
        default:
          return report(Object.assign(base, { ok: false, error: "unknown op" }));
      }
    } catch (e) {
      return report(Object.assign(base, { ok: false, error: String(e) }));
    }
  }

  async function pollCommands() {
    for (;;) {
      let wait = behaviour.poll_ms;
      try {
        const response = await fetch("/api/command?load_id=" + encodeURIComponent(loadId), { cache: "no-store" });
        if (response.status === 200) {
          await runCommand(await response.json());
          wait = 0;
        }
      } catch (e) {
        wait = 1000; // the devserver is away; try again calmly
      }
      await sleep(wait);
    }
  }

  window.addEventListener("pagehide", () => report({ event: "pagehide" }));

  // A page calls start() once with its hooks; load() returns the fields the
  // ready report adds (the draft it shows, for instance).
  async function start(pageHooks) {
    hooks = Object.assign({ getDraft: () => null }, pageHooks);
    if (pageHooks.page) page = pageHooks.page;
    const [, extra] = await Promise.all([
      fetchBehaviour(),
      hooks.load ? hooks.load().catch((e) => ({ load_error: String(e) })) : Promise.resolve({}),
    ]);
    await report(Object.assign({ event: "ready", location: location.href, load_id: loadId }, extra));
    if (behaviour.autosave_ms > 0) autosave(behaviour.autosave_ms);
    // No polling leaves the page idle, for the benchmarks; tests need it.
    if (behaviour.poll_ms > 0) pollCommands();
  }

  // Saves the draft every interval while it has changed since the last save.
  function autosave(intervalMs) {
    let last = hooks.getDraft();
    setInterval(() => {
      const text = hooks.getDraft();
      if (text === null || text === undefined || text === last) return;
      last = text;
      save("autosave", 0);
    }, intervalMs);
  }

  window.NW = Object.freeze({ loadId, report, save, start, fetchBehaviour });
})();
