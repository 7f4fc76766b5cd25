#include "server/oidc/discovery.h"

#include <cctype>

#include "base/net.h"
#include "json/reader.h"
#include "server/oidc/refusal.h"

namespace zel::server::oidc {

std::string DiscoveryUrl(std::string_view issuer) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

bool AllowedEndpoint(std::string_view url) {
  bool tls = url.starts_with("https://");
  if (!tls && !url.starts_with("http://")) return false;
  std::string_view rest = url.substr(tls ? 8 : 7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  return tls || net::IsLoopbackHost(host);
}

Result<Discovery> ParseDiscovery(std::string_view text, std::string_view issuer) {
  auto doc = json::Parse(text);
  if (!doc || !doc->IsObject()) return Fail(ProviderFault("discovery: not a JSON object"));
  // Anyone able to answer for the address could otherwise name another
  // issuer, whose tokens we would then take (OpenID Connect Discovery 4.3).
  const json::Value* iss = doc->Find("issuer");
  if (iss == nullptr || !iss->IsString() || iss->AsString() != issuer) {
    return Fail(ProviderFault("discovery: issuer differs from the configured one"));
  }
  Discovery d;
  for (auto [name, field] : {std::pair{"authorization_endpoint", &d.authorization_endpoint},
                             std::pair{"token_endpoint", &d.token_endpoint}, std::pair{"jwks_uri", &d.jwks_uri}}) {
    const json::Value* v = doc->Find(name);
    if (v == nullptr || !v->IsString()) return Fail(ProviderFault(std::string("discovery: no ") + name));
    if (!AllowedEndpoint(v->AsString())) {
      return Fail(
          ProviderFault(std::string("discovery: ") + name + " must be https (http only to a loopback address)"));
    }
    *field = v->AsString();
  }
  return d;
}

namespace {

// The OAuth error code of a refusal (RFC 6749, 5.2: "invalid_grant"), when
// the body has one of the shape the standard allows: it tells an operator
// what the provider disliked, and it is no secret.
std::string OAuthError(std::string_view body) {
  auto doc = json::Parse(body);
  const json::Value* e = doc ? doc->Find("error") : nullptr;
  if (e == nullptr || !e->IsString() || e->AsString().empty() || e->AsString().size() > 64) return "";
  for (char c : e->AsString()) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return "";
  }
  return " (" + e->AsString() + ")";
}

}  // namespace

Result<std::string> Call(http::Request request, std::size_t max_bytes, std::string_view what) {
  std::string w(what);
  if (!AllowedEndpoint(request.url)) {
    return Fail(ProviderFault(w + ": address must be https (http only to a loopback address)"));
  }
  // One byte over the limit tells a body that was cut from one that fit.
  request.max_body = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  request.require_loopback_peer = request.url.starts_with("http://");
  auto r = http::Do(request);
  if (!r) {
    if (r.error().Is(http::ErrNotLoopbackPeer)) return Fail(ProviderFault(w + ": plain http to a non-loopback peer"));
    return Fail(ProviderFault(w + ": " + r.error().Text()));
  }
  if (r->status != 200) return Fail(ProviderFault(w + Sprintf(": status %d", r->status) + OAuthError(r->body)));
  if (r->body.size() > max_bytes) return Fail(ProviderFault(w + Sprintf(": answer over %zu bytes", max_bytes)));
  return std::move(r->body);
}

}  // namespace zel::server::oidc
