"use strict";
// The pages' service worker: each push message is a notice about a request
// the approver may decide ({"title", "body", "url", "tag"}); tapping it
// opens (or brings forward) that request's page.
self.addEventListener("push", (event) => {
  let notice = {};
  try { notice = event.data ? event.data.json() : {}; } catch (e) { notice = {}; }
  const title = typeof notice.title === "string" ? notice.title : "zel: a request to decide";
  // Only our own pages are opened, whatever a message says.
  let url = "/ui/";
  try {
    const u = new URL(notice.url || "/ui/", self.registration.scope);
    if (u.origin === self.location.origin && u.pathname.startsWith("/ui/")) url = u.href;
  } catch (e) { /* keep the list */ }
  event.waitUntil(self.registration.showNotification(title, {
    body: typeof notice.body === "string" ? notice.body : "",
    tag: typeof notice.tag === "string" ? notice.tag : undefined,
    icon: "/ui/icon.svg",
    data: { url: url },
  }));
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const url = (event.notification.data && event.notification.data.url) || "/ui/";
  event.waitUntil((async () => {
    const open = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    for (const c of open) {
      if (c.url === url && "focus" in c) return c.focus();
    }
    return self.clients.openWindow(url);
  })());
});
