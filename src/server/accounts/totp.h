#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1,
// 30-second steps from the Unix epoch, 6 digits; a code is taken from the
// step before, the current one and the one after (clocks drift), and each
// step at most once. Secrets are 20 random bytes, shown to the user once as
// an otpauth:// URI for an authenticator app.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace zel::server::accounts {

inline constexpr std::int64_t kTotpPeriod = 30;
inline constexpr int kTotpDigits = 6;
inline constexpr std::size_t kTotpSecretSize = 20;

// The time step `t` falls in.
std::int64_t TotpStep(const Time& t);

// The code for one step, `digits` long with leading zeros.
std::string TotpCode(std::span<const std::uint8_t> secret, std::int64_t step, int digits = kTotpDigits);

// The step whose code `code` is, among the one `now` falls in and its two
// neighbours, when that step is after `after` (the last one accepted).
// Compared in constant time.
std::optional<std::int64_t> MatchTotp(std::span<const std::uint8_t> secret, std::string_view code, const Time& now,
                                      std::int64_t after);

// RFC 4648 base32, upper case, without padding (as authenticator apps take it).
std::string Base32Encode(std::span<const std::uint8_t> data);

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=ISSUER&algorithm=SHA1&digits=6&period=30
std::string OtpauthUri(std::string_view issuer, std::string_view account, std::span<const std::uint8_t> secret);

// Secrets at rest: XSalsa20-Poly1305 (libsodium's secretbox) under a
// 32-byte key; the nonce leads the sealed bytes.
inline constexpr std::size_t kSealKeySize = 32;
Result<Bytes> Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain);
Result<Bytes> Unseal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed);

// Equal contents, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zel::server::accounts
