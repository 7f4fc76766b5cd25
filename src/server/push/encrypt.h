#pragma once
// Message encryption for Web Push (RFC 8291 over RFC 8188's "aes128gcm"):
// each message gets a fresh ephemeral P-256 key and salt; the body is one
// record of size kRecordSize holding the payload and the 0x02 delimiter,
// after the header salt(16) | rs(4) | idlen(1)=65 | keyid (the ephemeral
// public key). Only the subscriber, which holds the private half of
// p256dh and the auth secret, can read it.

#include <array>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "server/push/p256.h"

namespace zel::server::push {

inline constexpr std::uint32_t kRecordSize = 4096;
inline constexpr std::size_t kHeaderSize = 16 + 4 + 1 + 65;
inline constexpr std::size_t kTagSize = 16;
// What fits a single record with its delimiter (RFC 8291 section 4).
inline constexpr std::size_t kMaxPayload = kRecordSize - kHeaderSize - kTagSize - 1;
static_assert(kMaxPayload == 3993);
inline constexpr std::size_t kAuthSecretSize = 16;

inline constexpr Code ErrPayloadTooLarge{"push payload is larger than 3993 bytes"};

// The body for a subscriber with this p256dh key (an uncompressed point,
// checked) and auth secret (16 bytes). Fails with ErrPayloadTooLarge past
// kMaxPayload, and for a bad key or secret.
Result<Bytes> Encrypt(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> p256dh,
                      std::span<const std::uint8_t> auth_secret);

// The same with the ephemeral key and salt given, for known answers.
Result<Bytes> encryptWith(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> p256dh,
                          std::span<const std::uint8_t> auth_secret, const P256Key& ephemeral,
                          std::span<const std::uint8_t, 16> salt);

}  // namespace zel::server::push
