// The writing page: loads the draft, saves it on request, opens the capture
// view, and fills the links that depend on where the app is served from.
"use strict";

(function () {
  const BLOB_TEXT = "Notes from Nibwright\n\n- The lantern road forks at the mill.\n- Ask Ysolde about the map.\n";

  const draft = document.getElementById("draft");
  const status = document.getElementById("status");
  const saveButton = document.getElementById("save");
  const draftPrint = document.getElementById("draft-print");
  const captureView = document.getElementById("capture-view");
  // One list for the page's lifetime: the desktop's light or dark style.
  const darkStyle = window.matchMedia("(prefers-color-scheme: dark)");
  const capture = document.getElementById("capture");

  let loaded = false;
  let savedText = "";
  let saveState = "idle";

  function words(text) {
    const m = text.trim().match(/\S+/g);
    return m ? m.length : 0;
  }

  function timeNow() {
    return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  }

  function showStatus() {
    draftPrint.textContent = draft.value;
    if (!loaded) return;
    const count = `${words(draft.value)} words`;
    const dirty = draft.value !== savedText;
    let text;
    if (saveState === "saving") text = "Saving…";
    else if (saveState === "failed") text = "Could not save — your text is still here. Try Save again.";
    else if (dirty) text = "Unsaved changes";
    else if (saveState === "saved") text = `Saved at ${timeNow()}`;
    else text = "All changes saved";
    status.textContent = `${text} · ${count}`;
    status.dataset.state = saveState === "failed" ? "error" : dirty ? "dirty" : "clean";
  }

  // Links that name this app's own host and port are built from where the
  // page was actually served.
  function fillLinks() {
    document.getElementById("link-http-app").href = `http://${location.host}/`;
    document.getElementById("link-subdomain").href = `https://sub.${location.host}/`;
    const blob = new Blob([BLOB_TEXT], { type: "text/plain" });
    const a = document.getElementById("download-blob");
    a.href = URL.createObjectURL(blob);
    a.download = "notes.txt";
  }

  // Where an element is in the view, in CSS pixels, for a real click.
  function box(id) {
    const r = document.getElementById(id).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, view_height: window.innerHeight };
  }

  function openCapture() {
    captureView.hidden = false;
    capture.focus();
    NW.report({
      event: "capture-shown",
      focused: document.activeElement === capture,
      has_focus: document.hasFocus(),
    });
  }

  function closeCapture() {
    captureView.hidden = true;
    draft.focus();
  }

  document.getElementById("capture-close").addEventListener("click", closeCapture);
  document.getElementById("capture-add").addEventListener("click", () => {
    const text = capture.value.trim();
    if (text && loaded) {
      const sep = draft.value && !draft.value.endsWith("\n") ? "\n\n" : draft.value ? "\n" : "";
      draft.value += sep + text + "\n";
      capture.value = "";
      showStatus();
    }
    closeCapture();
  });
  captureView.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeCapture();
  });

  // Images pasted into the draft and files dropped on the sheet are
  // attached to it, as a writing app uploads them.
  const sheet = document.getElementById("sheet");
  const attachments = document.getElementById("attachments");

  function sizeText(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  }

  async function attach(file, how) {
    const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
    const sha256 = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
    const li = document.createElement("li");
    li.textContent = `${file.name} · ${sizeText(file.size)}`;
    attachments.appendChild(li);
    attachments.hidden = false;
    NW.report({ event: "attached", how, name: file.name, type: file.type, size: file.size, sha256 });
  }

  draft.addEventListener("paste", (e) => {
    const files = e.clipboardData ? Array.from(e.clipboardData.files) : [];
    if (files.length === 0) return;  // text: the textarea takes it
    e.preventDefault();
    for (const file of files) attach(file, "paste");
  });

  const carriesFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
  for (const type of ["dragenter", "dragover"]) {
    sheet.addEventListener(type, (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      if (!sheet.classList.contains("drop-target")) {
        sheet.classList.add("drop-target");
        NW.report({ event: "drop-target", on: true, types: Array.from(e.dataTransfer.types) });
      }
    });
  }
  sheet.addEventListener("dragleave", (e) => {
    if (!sheet.contains(e.relatedTarget)) sheet.classList.remove("drop-target");
  });
  sheet.addEventListener("drop", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    sheet.classList.remove("drop-target");
    for (const file of Array.from(e.dataTransfer.files)) attach(file, "drop");
  });

  draft.addEventListener("input", showStatus);
  darkStyle.addEventListener("change", (e) => NW.report({ event: "color-scheme", dark: e.matches }));
  saveButton.addEventListener("click", () => NW.save("button", 0));
  document.getElementById("print").addEventListener("click", () => window.print());

  fillLinks();

  NW.start({
    page: "index",
    getDraft: () => (loaded ? draft.value : null),
    setDraft: (text) => {
      draft.value = text;
      showStatus();
    },
    onCapture: openCapture,
    ops: {
      // A sign-in that should last (a day) and one that ends with the program.
      set_cookies: async () => {
        document.cookie = "nw_persist=kept; Max-Age=86400; Secure; Path=/; SameSite=Lax";
        document.cookie = "nw_session=ends; Secure; Path=/; SameSite=Lax";
        return document.cookie;
      },
      read_cookies: async () => document.cookie,
      link_box: async () => box("link-internal"),
      print_box: async () => box("print"),
      sheet_box: async () => box("draft"),
      side_box: async () => box("links-title"),
      focus_state: async () => ({ active: document.activeElement && document.activeElement.id, focused: document.hasFocus() }),
      blob_box: async () => box("download-blob"),
      color_scheme: async () => ({ dark: darkStyle.matches }),
      // Not from a click: the shell ignores it.
      print: async () => {
        setTimeout(() => window.print(), 0);
        return { asked: true };
      },
    },
    onSaveState: (state, text) => {
      saveState = state;
      if (state === "saved") savedText = text;
      showStatus();
    },
    load: async () => {
      try {
        const response = await fetch("/api/draft", { cache: "no-store" });
        if (!response.ok) throw new Error(`the server answered ${response.status}`);
        const { text } = await response.json();
        draft.value = text;
        savedText = text;
        loaded = true;
        draft.readOnly = false;
        showStatus();
        draft.focus();
        return { draft: text, blob_text: BLOB_TEXT, dark: darkStyle.matches };
      } catch (e) {
        // Leave the editor read-only: typing into a draft that never loaded
        // would later overwrite the real one.
        status.textContent = "Could not load your draft. Reload to try again.";
        status.dataset.state = "error";
        return { draft: null, load_error: String(e) };
      }
    },
  });
})();

// Full screen is the page's to ask for, from a click.
document.getElementById("go-fullscreen").addEventListener("click", () => {
  document.documentElement.requestFullscreen().then(
    () => NW.report({ event: "fullscreen", on: true }),
    (e) => NW.report({ event: "fullscreen", on: false, error: String(e) }));
});

// Buttons that open a window from a click (the path of window.open(url)).
for (const id of ["open-foreign", "open-own"]) {
  const button = document.getElementById(id);
  if (button) button.addEventListener("click", () => window.open(button.dataset.url));
}
