#pragma once
// The Gateway's VAPID identity (RFC 8292): one P-256 key pair whose public
// half the pages hand the browser as applicationServerKey, and which signs
// a short-lived ES256 JWT on every push so the push service knows which
// server a subscription belongs to.
//
// The key lives in an owner-only PEM (PKCS#8) file, kept under the same
// rules as the Gateway's other keys (server/keys/key_file.h).

#include <chrono>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "server/keys/key_file.h"

namespace zel::server::push {

// How far ahead a JWT's "exp" lies; push services take at most 24 hours.
inline constexpr std::chrono::hours kVapidLifetime{12};

class VapidKey {
 public:
  static Result<VapidKey> Generate();
  // Fails as keys::LoadPrivateKey does, and for a key that is not P-256.
  static Result<VapidKey> Load(const std::string& path);
  // Fails as keys::SavePrivateKey does (never replaces a file).
  Result<void> Save(const std::string& path) const;

  // The uncompressed public point (65 bytes).
  const Bytes& PublicKey() const { return public_; }
  // PublicKey() in base64url without padding: the pages' applicationServerKey
  // and the header's k=.
  std::string ApplicationServerKey() const;

  // "vapid t=<JWT>, k=<ApplicationServerKey()>" for a push service at
  // `audience` (its origin), with exp = now + kVapidLifetime and sub =
  // `subject` (checked by CheckSubject).
  Result<std::string> Authorization(std::string_view audience, std::string_view subject, const Time& now) const;

 private:
  explicit VapidKey(keys::PrivateKey key, Bytes pub) : key_(std::move(key)), public_(std::move(pub)) {}
  static Result<VapidKey> from(keys::PrivateKey key);
  // The JWS ES256 signature of `input`: r and s, 32 bytes each.
  Result<Bytes> sign(std::string_view input) const;

  keys::PrivateKey key_;
  Bytes public_;
};

// A contact the push service's operator can reach: "mailto:" with an
// address, or an "https:" address; printable ASCII, at most 256 bytes.
Result<void> CheckSubject(std::string_view subject);

}  // namespace zel::server::push
