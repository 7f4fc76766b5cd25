/*
 * Computes and matches time-based one-time codes, builds the URI that hands a secret to an
 * authenticator app, and seals secrets for storage. Matching turns the current time into a step
 * number, computes the codes of the steps around it and compares each with the one given. Sealed
 * bytes are laid out as nonce, authentication tag, ciphertext, and unsealing relies on that same
 * layout.
 */
#include "server/accounts/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

namespace zel::server::accounts {
namespace {

// Characters an otpauth URI may carry as they are (RFC 3986 unreserved).
std::string UriEscape(std::string_view s) {
  // Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::int64_t TotpStep(const Time& t) {
  std::int64_t u = t.Unix();
  // Integer division cuts toward zero, so times before the epoch are shifted to round down: -1
  // gives -30 / 30 = -1, and -31 gives -60 / 30 = -2.
  return u >= 0 ? u / kTotpPeriod : (u - kTotpPeriod + 1) / kTotpPeriod;
}

std::string TotpCode(std::span<const std::uint8_t> secret, std::int64_t step, int digits) {
  std::array<std::uint8_t, 8> counter{};
  auto c = static_cast<std::uint64_t>(step);
  // The counter is hashed as eight big-endian bytes, filled here from the last one: step 258 ends
  // in the bytes 1, 2.
  for (int i = 7; i >= 0; --i, c >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c & 0xff);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(), mac.data(), &len);
  // The low four bits of the last SHA-1 byte choose an offset from 0 to 15, so the four bytes read
  // end at index 18 at the latest, inside the 20-byte MAC.
  const std::size_t off = mac[19] & 0x0f;
  // The top bit is cleared, which leaves a 31-bit number that reads the same signed or unsigned.
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  // For 6 digits the modulus is 1000000: 1284755224 gives 755224, while a remainder of 42 is
  // padded to 000042.
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string out = std::to_string(bin % mod);
  if (out.size() < static_cast<std::size_t>(digits)) out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
  return out;
}

std::optional<std::int64_t> MatchTotp(std::span<const std::uint8_t> secret, std::string_view code, const Time& now,
                                      std::int64_t after) {
  if (code.size() != kTotpDigits) return std::nullopt;
  const std::int64_t current = TotpStep(now);
  std::optional<std::int64_t> found;
  // Every candidate is computed and compared, whichever matches.
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    // The comparison stands first because && would otherwise skip it for steps already used. The
    // test against `after` makes a code good for one use: once step 100 is accepted, 99 and 100 no
    // longer match. If two steps share a code, the earlier one is kept.
    if (ConstantTimeEqual(TotpCode(secret, step), code) && step > after && !found) found = step;
  }
  return found;
}

std::string Base32Encode(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Takes five bits at a time from the top of what is pending. The byte 0xFF gives 31, '7', and
    // leaves three bits; the line after the loop pads them with zeros to 11100, 28, which is '4'.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string OtpauthUri(std::string_view issuer, std::string_view account, std::span<const std::uint8_t> secret) {
  return "otpauth://totp/" + UriEscape(issuer) + ":" + UriEscape(account) + "?secret=" + Base32Encode(secret) +
         "&issuer=" + UriEscape(issuer) + "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) +
         "&period=" + std::to_string(kTotpPeriod);
}

Result<Bytes> Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  if (key.size() != crypto_secretbox_KEYBYTES) return Fail(Error::New("seal: the key must be 32 bytes"));
  if (sodium_init() < 0) return Fail(Error::New("libsodium failed to start"));
  Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  // A new random nonce for each sealing, since secretbox must not see the same nonce twice under
  // one key. Sealing the same secret again therefore gives different bytes.
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), out.data(), key.data());
  return out;
}

Result<Bytes> Unseal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed) {
  if (key.size() != crypto_secretbox_KEYBYTES) return Fail(Error::New("unseal: the key must be 32 bytes"));
  // Keeps the unsigned subtractions below from wrapping. The shortest valid input is an empty
  // secret sealed: 24 + 16 = 40 bytes.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail(Error::New("unseal: too short"));
  }
  if (sodium_init() < 0) return Fail(Error::New("libsodium failed to start"));
  Bytes out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  // The tag is verified before anything is decrypted, so a wrong key and altered bytes both end
  // here and no partial plaintext is returned.
  if (crypto_secretbox_open_easy(out.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), key.data()) != 0) {
    return Fail(Error::New("unseal: not sealed with this key"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length is answered at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zel::server::accounts
