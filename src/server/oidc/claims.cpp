/*
 * Decides whether the claims of an ID token are meant for this client, this sign-in and this
 * moment, then copies them out. CheckClaims parses the payload, returns at the first check that
 * fails, and fills a Claims after the last has passed. Profile claims of the wrong type are left
 * unset rather than refused. The signature is not looked at here, so the caller must have verified
 * it first.
 */
#include "server/oidc/claims.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "json/reader.h"
#include "server/oidc/refusal.h"

namespace zel::server::oidc {
namespace {

// A missing claim and one of another type both give null. The pointer leads into `c` and must not
// be used once that object is moved from.
const std::string* TextClaim(const json::Object& c, std::string_view name) {
  auto it = c.find(name);
  return it != c.end() && it->second.IsString() ? &it->second.AsString() : nullptr;
}

// A NumericDate: seconds since the epoch, possibly with a fraction, which
// only ever counts in the token's favour by less than a second, so it is
// dropped. Absurd values (past year 30000 or so) are not dates.
std::optional<std::int64_t> DateClaim(const json::Object& c, std::string_view name) {
  auto it = c.find(name);
  if (it == c.end() || !it->second.IsNumber()) return std::nullopt;
  double v = it->second.AsDouble();
  // The bound also keeps the cast below defined: a double outside the range of int64_t, or a NaN,
  // must not reach it.
  if (!std::isfinite(v) || std::fabs(v) > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(v));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. The sizes are compared first because it reads a.size() bytes from both.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes `aud` as one text or an array of texts. For client "app", ["app","api"] sets both flags
// and so needs an azp of "app"; ["api"] and an empty array are refused because `ours` stays false.
Result<void> CheckAudience(const json::Object& c, const std::string& client_id) {
  auto aud = c.find("aud");
  if (aud == c.end()) return Fail(Refused("audience"));
  bool others = false;
  if (aud->second.IsString()) {
    if (aud->second.AsString() != client_id) return Fail(Refused("audience"));
  } else if (aud->second.IsArray()) {
    bool ours = false;
    for (const json::Value& a : aud->second.AsArray()) {
      if (!a.IsString()) return Fail(Refused("audience"));
      (a.AsString() == client_id ? ours : others) = true;
    }
    if (!ours) return Fail(Refused("audience"));
  } else {
    return Fail(Refused("audience"));
  }
  // A token for several audiences is ours only when it says it was issued
  // to us; another audience could otherwise replay a token meant for it.
  auto azp = c.find("azp");
  // When azp is present it must name us, even if we are the sole audience.
  if (azp == c.end()) {
    if (others) return Fail(Refused("authorized party missing"));
  } else if (!azp->second.IsString() || azp->second.AsString() != client_id) {
    return Fail(Refused("authorized party"));
  }
  return {};
}

}  // namespace

Result<Claims> CheckClaims(std::string_view payload, const ProviderSettings& settings, std::string_view nonce,
                           Time now) {
  auto doc = json::Parse(payload);
  if (!doc || !doc->IsObject()) return Fail(Refused("format: claims are not a JSON object"));
  const json::Object& c = doc->AsObject();

  const std::string* iss = TextClaim(c, "iss");
  if (iss == nullptr || *iss != settings.issuer) return Fail(Refused("issuer"));
  ZEL_TRY(CheckAudience(c, settings.client_id));

  // The skew widens both ends. With t = 1000 and a skew of 60, an exp of 940 is refused and 941
  // passes; an iat of 1060 passes and 1061 is refused.
  std::int64_t skew = settings.clock_skew.count();
  std::int64_t t = now.Unix();
  auto exp = DateClaim(c, "exp");
  if (!exp || *exp <= t - skew) return Fail(Refused("expired"));
  auto iat = DateClaim(c, "iat");
  if (!iat || *iat > t + skew) return Fail(Refused("issued in the future"));
  // Optional, but a malformed nbf is refused rather than treated as absent.
  if (c.contains("nbf")) {
    auto nbf = DateClaim(c, "nbf");
    if (!nbf || *nbf > t + skew) return Fail(Refused("not yet valid"));
  }
  const std::string* got_nonce = TextClaim(c, "nonce");
  // Without the check for an empty expected nonce, a token carrying "nonce":"" would match it.
  if (nonce.empty() || got_nonce == nullptr || !SameSecret(*got_nonce, nonce)) return Fail(Refused("nonce"));
  const std::string* sub = TextClaim(c, "sub");
  if (sub == nullptr || sub->empty()) return Fail(Refused("subject"));

  Claims out;
  out.issuer = *iss;
  out.subject = *sub;
  if (const std::string* v = TextClaim(c, "email")) out.email = *v;
  if (auto it = c.find("email_verified"); it != c.end()) {
    // Some providers write the flag as a text.
    out.email_verified =
        (it->second.IsBool() && it->second.AsBool()) || (it->second.IsString() && it->second.AsString() == "true");
  }
  if (const std::string* v = TextClaim(c, "name")) out.name = *v;
  if (const std::string* v = TextClaim(c, "preferred_username")) out.preferred_username = *v;
  // A lone text counts as one group. An array with any entry that is not a text is ignored whole,
  // leaving no groups, and the sign-in still succeeds.
  if (auto it = c.find(settings.groups_claim); it != c.end()) {
    if (it->second.IsString()) {
      out.groups = {it->second.AsString()};
    } else if (it->second.IsArray() &&
               std::ranges::all_of(it->second.AsArray(), [](const json::Value& g) { return g.IsString(); })) {
      for (const json::Value& g : it->second.AsArray()) out.groups.push_back(g.AsString());
    }
  }
  out.issued_at = Time::FromUnix(*iat);
  out.expires_at = Time::FromUnix(*exp);
  // Must come last: `c`, `iss` and `sub` all refer to the object moved away here.
  out.all = std::move(doc->AsObject());
  return out;
}

}  // namespace zel::server::oidc
