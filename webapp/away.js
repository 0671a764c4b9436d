// An app page whose links, forms and frames lead to another site: the same
// host on the next port, over plain http (a site the view must never ask) and
// over https (where frames may show it).
"use strict";

(function () {
  const port = Number(location.port) + 1;
  const other = `http://${location.hostname}:${port}`;
  const otherTls = `https://${location.hostname}:${port}`;

  document.getElementById("away-link").href = `${other}/elsewhere/link?token=one-time-link`;
  document.getElementById("away-link-tls").href = `${otherTls}/elsewhere/link-tls?token=one-time-tls`;
  document.getElementById("away-get").action = `${other}/elsewhere/form-get`;
  document.getElementById("away-post").action = `${other}/elsewhere/form-post`;
  document.getElementById("framed").src = `${otherTls}/elsewhere/framed`;
  document.getElementById("framed-redirect").src =
    `/redirect?to=${encodeURIComponent(`${otherTls}/elsewhere/framed-redirect`)}`;

  NW.start({ page: "away", load: async () => ({ other, other_tls: otherTls }) });
})();
