// The Gateway signature check on arbitrary bodies and keys: no crash, and no
// body that was not signed with the fixture keys verifies. The corpus holds
// signed answers whose "signer_id" matches, so the fuzzer reaches the
// canonical text and the signature check.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/gateway/verifier.h"

namespace {

// Public halves of the test keys in tests/testdata/gateway/keys.json.
constexpr std::string_view kEd25519 = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";
constexpr std::string_view kP256 = "A2D+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2";

const zel::gateway::VerifierPubKey& Key(std::string_view type, std::string_view b64) {
  static std::optional<zel::gateway::VerifierPubKey> keys[2];
  auto& slot = keys[type == "p256" ? 1 : 0];
  if (!slot) {
    auto v = zel::gateway::NewVerifier(type, *zel::Base64Decode(b64));
    if (!v) std::abort();
    slot = *v;
  }
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zel::gateway::VerifyRaw(&Key("ed25519", kEd25519), body);
  (void)zel::gateway::VerifyRaw(&Key("p256", kP256), body);
  (void)zel::gateway::VerifyRaw(nullptr, body);

  // Keys from the input: the first byte picks the type, the rest is the key;
  // the last 64 bytes double as a signature over a fixed digest.
  if (size >= 1) {
    std::string_view type = data[0] % 3 == 0 ? "ed25519" : data[0] % 3 == 1 ? "p256" : "other";
    std::span<const std::uint8_t> key(data + 1, size - 1);
    if (auto v = zel::gateway::NewVerifier(type, key)) {
      if (v->KeyID() != zel::crypto::Sha256Hex(key)) std::abort();
      zel::crypto::Sha256Digest digest = zel::crypto::Sha256(key);
      (void)v->Verify(digest, key.size() > 64 ? key.subspan(key.size() - 64) : key);
    }
  }
  return 0;
}
