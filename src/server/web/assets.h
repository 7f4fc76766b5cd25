#pragma once
// The pages' style sheet and script, built into the program from
// src/server/web/assets/ (no files to install, nothing fetched from
// elsewhere).
//
// app.css: phone first, one column, large touch targets; wider screens get
// a centred column.
//
// app.js: keeps the pending list current: asks /ui/api/pending every few
// seconds, removes requests decided elsewhere and adds new ones (built with
// textContent, never as markup), and leaves the ones shown alone, so a
// message being typed is not lost. A signed-out session goes back to the
// log-in page.
//
// passkeys.js: the browser's side of passkeys: registering one on
// /ui/passkeys, signing in with one on /ui/login, and an approval form of
// class "passkey" (a rule that wants one) asking for the approver's passkey
// before it is sent.
//
// push.js: the control of /ui/notifications: registers sw.js, subscribes
// with the Gateway's applicationServerKey and hands the subscription to
// /ui/push/subscribe (or takes it back). sw.js, the service worker (scope
// /ui/): shows each push message's title and body and opens its page when
// tapped. manifest.webmanifest and icon.svg make the pages installable.

#include <string_view>

namespace zel::server::web {

extern const std::string_view kStyleSheet;
extern const std::string_view kScript;
extern const std::string_view kPasskeyScript;
extern const std::string_view kPushScript;
extern const std::string_view kWorkerScript;
extern const std::string_view kManifest;
extern const std::string_view kIcon;

}  // namespace zel::server::web
