/*
 * Checks the client data JSON against what the server expects of the ceremony, and gives the
 * folder's base64url helpers their error type. The JSON is parsed once, its three required strings
 * are fetched, and then type, challenge, origin and crossOrigin are checked in that order. The
 * first mismatch decides which Check the caller sees.
 */
#include "server/webauthn/client_data.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/base64url.h"
#include "base/encoding.h"
#include "json/reader.h"
#include "server/webauthn/refuse.h"

namespace zel::server::webauthn {

std::string Base64UrlEncode(std::span<const std::uint8_t> data) { return Base64URLEncode(data); }

Result<Bytes> Base64UrlDecode(std::string_view text) {
  auto bytes = Base64URLDecode(text);
  if (!bytes) return Fail(Refuse(Check::kInput, "not base64url without padding"));
  return std::move(*bytes);
}

Result<void> CheckClientData(std::span<const std::uint8_t> client_data_json, std::string_view type,
                             std::span<const std::uint8_t> challenge, const RelyingParty& rp) {
  auto doc = json::Parse(AsText(client_data_json));
  if (!doc || !doc->IsObject()) return Fail(Refuse(Check::kClientData, "client data is not a JSON object"));
  // Gives nullptr both for a missing member and for one that is not a string. The pointer leads
  // into doc, which has to stay alive while it is used.
  auto text = [&](std::string_view name) -> const std::string* {
    const json::Value* v = doc->Find(name);
    return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
  };
  const std::string* got_type = text("type");
  const std::string* got_challenge = text("challenge");
  const std::string* got_origin = text("origin");
  if (got_type == nullptr || got_challenge == nullptr || got_origin == nullptr) {
    return Fail(Refuse(Check::kClientData, "client data without type, challenge or origin"));
  }
  if (*got_type != type) return Fail(Refuse(Check::kType, "client data of another type"));

  // The browser writes the challenge in one canonical form, so comparing
  // texts is exact; the lengths are no secret.
  const std::string want = Base64UrlEncode(challenge);
  // The sizes must be compared first: CRYPTO_memcmp reads want.size() bytes from both sides and
  // would run past a shorter text.
  if (got_challenge->size() != want.size() || CRYPTO_memcmp(got_challenge->data(), want.data(), want.size()) != 0) {
    return Fail(Refuse(Check::kChallenge, "not the challenge given"));
  }
  // Whole strings are compared, so an accepted origin with a port or a trailing slash added does
  // not match.
  if (std::find(rp.origins.begin(), rp.origins.end(), *got_origin) == rp.origins.end()) {
    return Fail(Refuse(Check::kOrigin, "origin not accepted"));
  }
  // An absent crossOrigin passes, the same as false.
  if (const json::Value* cross = doc->Find("crossOrigin"); cross != nullptr) {
    if (!cross->IsBool()) return Fail(Refuse(Check::kClientData, "client data's crossOrigin is not a boolean"));
    if (cross->AsBool()) return Fail(Refuse(Check::kCrossOrigin, "made in a frame of another origin"));
  }
  return {};
}

}  // namespace zel::server::webauthn
