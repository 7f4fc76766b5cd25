
"use strict";
(function () {
  const body = document.body;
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
    a.append(el("h2", { class: "target" }, r.user + "@" + r.host));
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
    const approve = el("form", { method: "post", action: "/ui/requests/approve" });
    approve.append(hidden("csrf", csrf), hidden("id", r.id),
                   el("button", { type: "submit", class: "approve" }, "Approve"));
    const deny = el("form", { method: "post", action: "/ui/requests/deny", class: "deny" });
    deny.append(hidden("csrf", csrf), hidden("id", r.id),
                el("input", { name: "message", maxlength: "500", placeholder: "Message to the requester",
                              "aria-label": "Message to the requester" }),
                el("button", { type: "submit", class: "deny" }, "Deny"));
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
