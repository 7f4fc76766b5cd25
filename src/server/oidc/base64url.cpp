/*
 * Converts between bytes and unpadded base64url text. Encoding packs three bytes into four
 * characters and writes a shorter tail for what remains. Decoding feeds the characters through a
 * bit accumulator and accepts a single spelling for a value, so padding, foreign characters and
 * stray trailing bits are errors.
 */
#include "server/oidc/base64url.h"

#include <array>

namespace zel::server::oidc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Derived from kAlphabet, so the two directions cannot disagree; -1 marks a byte outside it, such
// as '=', '+' or '/'.
constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}();

}  // namespace

std::string Base64UrlEncode(std::span<const std::uint8_t> data) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  // A lone character holds six bits, not a byte: no encoder writes it.
  if (text.size() % 4 == 1) return Fail(Errorf("invalid base64url at byte %zu", text.size() - 1));
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(Errorf("invalid base64url at byte %zu", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written. "QQ" gives 65 and leaves 0; "QR" gives 65 too but
      // leaves 1, which is refused after the loop.
      acc &= (1u << bits) - 1;
    }
  }
  // Set leftover bits would let two texts stand for one value (a signature
  // that can be altered and still verify).
  if (acc != 0) return Fail(Errorf("invalid base64url at byte %zu", text.size() - 1));
  return out;
}

}  // namespace zel::server::oidc
