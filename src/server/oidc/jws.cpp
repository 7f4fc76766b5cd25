/*
 * Takes a compact token apart and refuses it unless its header asks for something that can be
 * verified here. ParseJws limits the size, splits at the dots, decodes the three parts, and then
 * reads the algorithm and key name from the header. Nothing is verified yet: the caller uses
 * signing_input and signature for that before it reads the payload.
 */
#include "server/oidc/jws.h"

#include "json/reader.h"
#include "server/oidc/base64url.h"
#include "server/oidc/refusal.h"

namespace zel::server::oidc {

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::kRS256:
      return "RS256";
    case Alg::kES256:
      return "ES256";
    case Alg::kEdDSA:
      return "EdDSA";
  }
  return "";
}

// Searches by AlgName, so the names are written once. The match is exact: "rs256" gives nullopt. A
// new Alg must be added to this list to be recognised.
std::optional<Alg> AlgFromName(std::string_view name) {
  for (Alg a : {Alg::kRS256, Alg::kES256, Alg::kEdDSA}) {
    if (AlgName(a) == name) return a;
  }
  return std::nullopt;
}

Result<Jws> ParseJws(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return Fail(Refused("too large"));
  std::size_t dot1 = token.find('.');
  // Without a first dot, dot1 + 1 would wrap from npos to 0 and search from the start, so npos is
  // passed on instead.
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Refused("format: not three parts"));
  }
  Jws jws;
  // The signature covers the encoded text, not the decoded bytes: for "aa.bb.cc" this is "aa.bb".
  jws.signing_input = token.substr(0, dot2);
  auto header = Base64UrlDecode(token.substr(0, dot1));
  auto payload = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !payload || !signature) return Fail(Refused("format: base64url"));
  jws.payload = std::move(*payload);
  jws.signature = std::move(*signature);

  auto value = json::Parse(AsText(*header));
  if (!value || !value->IsObject()) return Fail(Refused("format: header is not a JSON object"));
  jws.header = std::move(value->AsObject());

  auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->second.IsString()) return Fail(Refused("algorithm missing"));
  auto known = AlgFromName(alg->second.AsString());
  // "none" falls here too: an unsigned token is never an ID token to us.
  if (!known) return Fail(Refused("algorithm not accepted"));
  jws.alg = *known;

  // Each of these would have us trust a key the token brings along, or
  // obey an extension we do not implement.
  for (const char* name : {"crit", "jku", "x5u", "jwk"}) {
    // Presence alone refuses the token, whatever the value.
    if (jws.header.contains(name)) return Fail(Refused(std::string("header ") + name));
  }
  if (auto kid = jws.header.find("kid"); kid != jws.header.end()) {
    if (!kid->second.IsString()) return Fail(Refused("format: kid"));
    jws.kid = kid->second.AsString();
  }
  return jws;
}

}  // namespace zel::server::oidc
