"use strict";
// Notifications on this device: the control on /ui/notifications. The
// subscription goes to the Gateway as form fields with the page's form
// token, like every other change the pages make.
(function () {
  const box = document.getElementById("push");
  if (!box) return;
  const on = document.getElementById("push-on");
  const off = document.getElementById("push-off");
  const status = box.querySelector(".push-status");
  function say(text) { status.textContent = text; }
  function shown(subscribed) { on.hidden = subscribed; off.hidden = !subscribed; }
  if (!("serviceWorker" in navigator) || !("PushManager" in window) || !("Notification" in window)) {
    on.disabled = true;
    say("This browser cannot show notifications from these pages.");
    return;
  }
  function dec(text) {
    const s = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  async function post(url, fields) {
    fields.csrf = box.dataset.csrf;
    const r = await fetch(url, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: new URLSearchParams(fields),
    });
    let body = {};
    try { body = await r.json(); } catch (e) { /* not JSON */ }
    if (!r.ok) throw new Error(body.error || "The Gateway answered " + r.status + ".");
    return body;
  }
  async function registration() {
    return navigator.serviceWorker.register("/ui/sw.js", { scope: "/ui/" });
  }

  registration().then((reg) => reg.pushManager.getSubscription()).then((s) => {
    shown(!!s);
    if (s) say("Notifications are on for this device.");
  }).catch(() => { /* the buttons still work */ });

  on.addEventListener("click", async () => {
    on.disabled = true;
    try {
      if ((await Notification.requestPermission()) !== "granted") {
        throw new Error("Notifications are blocked for these pages in this browser's settings.");
      }
      const keyAnswer = await fetch("/ui/push/key", { credentials: "same-origin", headers: { Accept: "application/json" } });
      const key = await keyAnswer.json();
      if (!keyAnswer.ok) throw new Error(key.error || "The Gateway sends no notifications.");
      const reg = await registration();
      await navigator.serviceWorker.ready;
      const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: dec(key.key) });
      const json = sub.toJSON();
      await post("/ui/push/subscribe", { endpoint: json.endpoint, p256dh: json.keys.p256dh, auth: json.keys.auth });
      shown(true);
      say("Notifications are on for this device.");
    } catch (e) {
      say(e.message || String(e));
    } finally {
      on.disabled = false;
    }
  });

  off.addEventListener("click", async () => {
    off.disabled = true;
    try {
      const reg = await registration();
      const sub = await reg.pushManager.getSubscription();
      if (sub) {
        await post("/ui/push/unsubscribe", { endpoint: sub.endpoint });
        await sub.unsubscribe();
      }
      shown(false);
      say("Notifications are off for this device.");
    } catch (e) {
      say(e.message || String(e));
    } finally {
      off.disabled = false;
    }
  });
})();
