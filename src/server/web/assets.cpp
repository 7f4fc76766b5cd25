// Serves the built-in files: style sheet, scripts, the service worker, the
// web app manifest and its icon; their bytes are made from the files in
// assets/ at build time.

#include "server/web/assets.h"

#include "server/web/routes.h"

namespace zel::server::web {
namespace {

http::Response Asset(std::string_view content_type, std::string_view bytes) {
  http::Response r;
  r.content_type = std::string(content_type);
  r.body = std::string(bytes);
  // Revalidated on each load, so a new release's script is never mixed
  // with an old page.
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

http::Response StyleSheet(Site&, const http::Request&, const Visitor&) {
  return Asset("text/css; charset=utf-8", kStyleSheet);
}

http::Response Script(Site&, const http::Request&, const Visitor&) {
  return Asset("text/javascript; charset=utf-8", kScript);
}

http::Response PasskeyScript(Site&, const http::Request&, const Visitor&) {
  return Asset("text/javascript; charset=utf-8", kPasskeyScript);
}

http::Response PushScript(Site&, const http::Request&, const Visitor&) {
  return Asset("text/javascript; charset=utf-8", kPushScript);
}

// The worker's scope is where it is served from: /ui/.
http::Response Worker(Site&, const http::Request&, const Visitor&) {
  return Asset("text/javascript; charset=utf-8", kWorkerScript);
}

http::Response Manifest(Site&, const http::Request&, const Visitor&) {
  return Asset("application/manifest+json", kManifest);
}

http::Response Icon(Site&, const http::Request&, const Visitor&) { return Asset("image/svg+xml", kIcon); }

constexpr Route kRoutes[] = {
    {"GET", "/ui/app.css", Access::kAnyone, StyleSheet},
    {"HEAD", "/ui/app.css", Access::kAnyone, StyleSheet},
    {"GET", "/ui/app.js", Access::kAnyone, Script},
    {"HEAD", "/ui/app.js", Access::kAnyone, Script},
    {"GET", "/ui/passkeys.js", Access::kAnyone, PasskeyScript},
    {"HEAD", "/ui/passkeys.js", Access::kAnyone, PasskeyScript},
    {"GET", "/ui/push.js", Access::kAnyone, PushScript},
    {"GET", "/ui/sw.js", Access::kAnyone, Worker},
    {"GET", "/ui/manifest.webmanifest", Access::kAnyone, Manifest},
    {"GET", "/ui/icon.svg", Access::kAnyone, Icon},
};

}  // namespace

std::span<const Route> AssetRoutes() { return kRoutes; }

}  // namespace zel::server::web
