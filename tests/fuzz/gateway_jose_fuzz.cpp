// The ID token parsers on arbitrary input: a JWK set, a line break, then a
// token in JWS compact form. No crash; a token that parses names one of the
// accepted algorithms and signs exactly the text before its last dot; what
// base64url decodes encodes back to the same text; and every key of the set
// is tried on the token's signature, so the checks of all three schemes run.
// The seeds are key sets with tokens they sign.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/oidc/base64url.h"
#include "server/oidc/jwk.h"
#include "server/oidc/jws.h"

namespace oidc = zel::server::oidc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view set_text = in.substr(0, nl);
  std::string_view token = nl == std::string_view::npos ? in : in.substr(nl + 1);

  if (auto bytes = oidc::Base64UrlDecode(token); bytes && oidc::Base64UrlEncode(*bytes) != token) std::abort();

  auto jws = oidc::ParseJws(token);
  if (jws) {
    if (token.size() > oidc::kMaxTokenBytes) std::abort();
    if (jws->signing_input != token.substr(0, token.rfind('.'))) std::abort();
    if (!oidc::AlgFromName(oidc::AlgName(jws->alg))) std::abort();
  }
  auto keys = oidc::ParseJwkSet(set_text);
  if (keys && jws) {
    if (keys->size() > oidc::kMaxKeysInSet) std::abort();
    for (const oidc::Jwk& k : *keys) (void)oidc::VerifySignature(k, jws->alg, jws->signing_input, jws->signature);
  }
  return 0;
}
