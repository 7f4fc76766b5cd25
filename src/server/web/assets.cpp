#include "server/web/assets.h"

namespace zel::server::web {

// Phone first: one column, large touch targets; wider screens get a
// centred column.
const std::string_view kStyleSheet = R"css(
:root { color-scheme: light dark; --accent: #1f6feb; --ok: #1a7f37; --bad: #cf222e; --line: #d0d7de; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1rem; padding: .6rem 1rem;
         border-bottom: 1px solid var(--line); }
.brand { font-weight: 700; font-size: 1.2rem; }
nav { display: flex; gap: .9rem; flex: 1; }
nav a { text-decoration: none; color: inherit; padding: .25rem 0; }
nav a[aria-current=page] { border-bottom: 2px solid var(--accent); font-weight: 600; }
.badge:not(:empty) { background: var(--accent); color: #fff; border-radius: 1rem; padding: 0 .45rem;
                     font-size: .8rem; }
.logout button { background: none; color: inherit; border: 1px solid var(--line); }
main { padding: 1rem; max-width: 48rem; margin: 0 auto; }
h1 { font-size: 1.35rem; margin: .2rem 0 1rem; }
h2 { font-size: 1.1rem; margin: 0 0 .4rem; overflow-wrap: anywhere; }
article { border: 1px solid var(--line); border-radius: .6rem; padding: .8rem; margin: 0 0 .9rem; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: .15rem .8rem; margin: 0 0 .7rem; }
dt { color: #6e7781; }
dd { margin: 0; overflow-wrap: anywhere; }
.actions { display: flex; flex-wrap: wrap; gap: .5rem; }
.actions form.deny { display: flex; flex: 1 1 16rem; gap: .5rem; }
.actions form.deny input { flex: 1; min-width: 0; }
button, input, select { font: inherit; padding: .55rem .8rem; border-radius: .4rem; border: 1px solid var(--line); }
button { cursor: pointer; min-height: 2.75rem; }
button.approve { background: var(--ok); color: #fff; border-color: var(--ok); }
button.deny { background: var(--bad); color: #fff; border-color: var(--bad); }
form.login, form.code, form.filter { display: grid; gap: .7rem; }
form.filter { grid-template-columns: repeat(auto-fill, minmax(9rem, 1fr)); align-items: end; margin-bottom: 1rem; }
label { display: grid; gap: .25rem; min-width: 0; }
label input, label select { width: 100%; min-width: 0; }
form.login { max-width: 22rem; }
form.login button { background: var(--accent); color: #fff; border-color: var(--accent); }
.notice { padding: .6rem .8rem; border-radius: .4rem; border-left: 4px solid var(--ok); background: #1a7f3714; }
.notice.bad { border-left-color: var(--bad); background: #cf222e14; }
.empty, .hint { color: #6e7781; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
td { white-space: nowrap; }
td.note { white-space: normal; min-width: 12rem; overflow-wrap: anywhere; }
tr.approved td:nth-child(2) { color: var(--ok); }
tr.denied td:nth-child(2) { color: var(--bad); }
code { font-size: .9em; }
[hidden] { display: none !important; }
)css";

// Keeps the pending list current: asks /ui/api/pending every few seconds,
// removes requests decided elsewhere and adds new ones (built with
// textContent, never as markup), and leaves the ones shown alone, so a
// message being typed is not lost. A signed-out session goes back to the
// log-in page.
const std::string_view kScript = R"js(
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
    dl.append(el("dt", {}, "Device"), device, el("dt", {}, "Asked"), asked);
    if (r.reason) dl.append(el("dt", {}, "Reason"), el("dd", { class: "reason" }, r.reason));
    dl.append(el("dt", {}, "Approvals needed"), el("dd", { class: "needed" }, String(r.needed)));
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
)js";

}  // namespace zel::server::web
