/*
 * Verify answers false for any input, and NewVerifier and VerifyRaw fail without reading theirs,
 * so callers must handle refusal.
 */
#include "gateway/verifier.h"

namespace zel::gateway {

bool VerifierPubKey::Verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const { return false; }
Result<VerifierPubKey> NewVerifier(std::string_view, std::span<const std::uint8_t>) {
  return Fail(Error::New("not implemented"));
}
Result<void> VerifyRaw(const VerifierPubKey*, std::string_view) { return Fail(Error::New("not implemented")); }

}  // namespace zel::gateway
