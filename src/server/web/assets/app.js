
"use strict";
(function () {
  const body = document.body;

  // Times in words, counted from the Gateway's clock (the page says what
  // it was when served), so a phone's wrong clock shows the right times.
  const page = document.querySelector("[data-now]");
  const skew = page ? Date.parse(page.dataset.now) - Date.now() : 0;
  function ago(s) {
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return Math.floor(s / 86400) + " d ago";
  }
  function left(s) {
    if (s <= 0) return "expired";
    if (s < 60) return "in " + s + " s";
    if (s < 3600) return "in " + Math.floor(s / 60) + " min " + (s % 60) + " s";
    return "in " + Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  }
  function tick() {
    const now = Date.now() + skew;
    for (const t of document.querySelectorAll("time.ago")) {
      t.textContent = ago(Math.max(0, Math.floor((now - Date.parse(t.dateTime)) / 1000)));
    }
    for (const t of document.querySelectorAll("time.countdown")) {
      t.textContent = left(Math.floor((Date.parse(t.dateTime) - now) / 1000));
    }
  }
  if (page) setInterval(tick, 1000);

  // The deny step says what the requester will see; Enter in its field
  // neither denies nor starts a new line (the message is one line).
  const message = document.getElementById("deny-message");
  const sees = document.getElementById("sees");
  if (message && sees) {
    message.addEventListener("keydown", (e) => { if (e.key === "Enter") e.preventDefault(); });
    message.addEventListener("input", () => {
      const text = message.value.trim();
      sees.textContent = text ? "The requester sees: " + text : "The requester sees no message.";
    });
  }

  const every = Number(body.dataset.refresh || 0) * 1000;
  if (!every) return;
  const list = document.getElementById("requests");

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function hidden(name, value) { return el("input", { type: "hidden", name: name, value: value }); }

  function article(r, csrf) {
    const a = el("article", { class: "request", "data-id": r.id });
    const h2 = el("h2", { class: "target" });
    h2.append(el("a", { href: "/ui/requests/" + encodeURIComponent(r.id) }, r.user + "@" + r.host));
    a.append(h2);
    const dl = el("dl");
    const device = el("dd", { class: "device" }, r.device_name + " ");
    device.append(el("code", {}, r.device_id));
    const when = el("time", { datetime: r.created }, r.created.replace("T", " ").replace("Z", " UTC"));
    const asked = el("dd", { class: "asked" });
    asked.append(when, " from " + r.address);
    dl.append(el("dt", {}, "Requester"), el("dd", { class: "requester" }, r.requester),
              el("dt", {}, "Device"), device, el("dt", {}, "Asked"), asked);
    if (r.reason) dl.append(el("dt", {}, "Reason"), el("dd", { class: "reason" }, r.reason));
    dl.append(el("dt", {}, "Approvals needed"), el("dd", { class: "needed" }, String(r.needed)));
    const time = (t) => el("time", { datetime: t }, t.replace("T", " ").replace("Z", " UTC"));
    const expires = el("dd", { class: "expires" });
    expires.append(time(r.expires));
    dl.append(el("dt", {}, "Open until"), expires);
    if (r.waits) {
      const waits = el("dd", { class: "waits" });
      waits.append(time(r.waits), " (zel stops waiting then; approving later issues a certificate nobody collects)");
      dl.append(el("dt", {}, "Requester waits until"), waits);
    }
    if (r.covers) dl.append(el("dt", {}, "Approving also lets in"), el("dd", { class: "covers" }, r.covers));
    a.append(dl);
    const actions = el("div", { class: "actions" });
    const approve = el("form", r.with_passkey ? { method: "post", action: "/ui/requests/approve", class: "passkey" }
                                         : { method: "post", action: "/ui/requests/approve" });
    approve.append(hidden("csrf", csrf), hidden("id", r.id),
                   el("button", { type: "submit", class: "approve" }, "Approve"));
    const deny = el("a", { class: "button deny", href: "/ui/requests/" + encodeURIComponent(r.id) + "?deny=1#deny" },
                    "Deny…");
    actions.append(approve, deny);
    a.append(actions);
    return a;
  }

  function count(id, n) {
    const e = document.getElementById(id);
    if (e) e.textContent = n > 0 ? String(n) : "";
  }

  function show(data) {
    count("count-requests", data.requests.length);
    count("count-devices", data.devices);
    if (!list) return;
    const csrf = list.dataset.csrf;
    const wanted = new Map(data.requests.map((r) => [r.id, r]));
    for (const a of list.querySelectorAll("article.request")) {
      if (!wanted.has(a.dataset.id)) a.remove();
    }
    let before = list.querySelector("article.request");
    for (const r of data.requests) {
      let a = null;
      for (const e of list.querySelectorAll("article.request")) if (e.dataset.id === r.id) a = e;
      if (a) {
        a.querySelector(".needed").textContent = String(r.needed);
        before = a.nextElementSibling;
        continue;
      }
      a = article(r, csrf);
      if (before) list.insertBefore(a, before); else list.append(a);
    }
    document.getElementById("none").hidden = data.requests.length > 0;
  }

  async function poll() {
    try {
      const r = await fetch("/ui/api/pending", { credentials: "same-origin", headers: { Accept: "application/json" } });
      if (r.status === 401) { location.assign("/ui/login?expired=1"); return; }
      if (r.ok) show(await r.json());
    } catch (e) { /* offline for a moment: try again on the next tick */ }
    setTimeout(poll, every);
  }
  poll();
})();
