/*
 * Parses WebAuthn authenticator data from front to back. The fixed head comes first, then the
 * attested credential and the extensions, each only if its flag is set. The span rest shrinks past
 * each part as it is read, so the order of the steps is the order of the bytes, and every length
 * is checked before it is used.
 */
#include "server/webauthn/authenticator_data.h"

#include "server/webauthn/cbor.h"
#include "server/webauthn/refuse.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::webauthn {
namespace {

constexpr std::size_t kFixedLength = 32 + 1 + 4;  // RP ID hash, flags, counter

Error Malformed(const std::string& why) { return Refuse(Check::kAuthenticatorData, "authenticator data " + why); }

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::span<const std::uint8_t> data) {
  if (data.size() < kFixedLength) return Fail(Malformed("shorter than 37 bytes"));
  AuthenticatorData out;
  out.rp_id_hash.assign(data.begin(), data.begin() + 32);
  out.flags = data[32];
  // The counter is big-endian: bytes 00 00 01 02 give 258.
  out.sign_count = (std::uint32_t{data[33]} << 24) | (std::uint32_t{data[34]} << 16) | (std::uint32_t{data[35]} << 8) |
                   std::uint32_t{data[36]};
  auto rest = data.subspan(kFixedLength);

  if (out.flags & kFlagAttestedData) {
    if (rest.size() < 16 + 2) return Fail(Malformed("cut short in the attested credential data"));
    Bytes aaguid(rest.begin(), rest.begin() + 16);
    // Two bytes, high one first: 01 00 means an ID of 256 bytes.
    const std::size_t id_length = (std::size_t{rest[16]} << 8) | rest[17];
    rest = rest.subspan(18);
    if (id_length == 0 || id_length > kMaxCredentialId) {
      return Fail(Refuse(Check::kCredentialId, Sprintf("credential ID of %zu bytes", id_length)));
    }
    if (rest.size() < id_length) return Fail(Malformed("cut short in the credential ID"));
    Bytes id(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(id_length));
    rest = rest.subspan(id_length);

    // The key's length is known only by reading it.
    auto loaded = LoadCbor(rest);
    if (!loaded) return Fail(Malformed("credential key: " + loaded.error().Text()));
    ZEL_TRY_ASSIGN(CoseKey key, CoseKey::FromCbor(loaded->item.get()));
    // Keeps the key's exact encoded bytes beside the parsed form; the decoder's length tells where
    // they end.
    Bytes public_key(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(loaded->length));
    rest = rest.subspan(loaded->length);
    out.credential = AttestedCredential{std::move(aaguid), std::move(id), std::move(public_key), std::move(key)};
  }

  if (out.flags & kFlagExtensions) {
    // Extension outputs are not used here; the map is only stepped over.
    auto length = CborItemLength(rest);
    if (!length) return Fail(Malformed("extensions: " + length.error().Text()));
    // The top three bits of a CBOR item's first byte are its major type, and 5 is a map: 0xa1 >> 5
    // is 5. The length read above succeeded, so rest is not empty.
    if ((rest[0] >> 5) != 5) return Fail(Malformed("extensions are not a map"));
    rest = rest.subspan(*length);
  }
  // Leftover bytes are refused, which also catches data whose flag for a part is not set.
  if (!rest.empty()) return Fail(Malformed(Sprintf("with %zu bytes after its end", rest.size())));
  return out;
}

}  // namespace zel::server::webauthn
