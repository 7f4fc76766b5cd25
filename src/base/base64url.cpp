/*
 * Converts between bytes and unpadded base64url text by shifting input through a bit accumulator,
 * with `bits` counting those not yet written out.
 */
#include "base/base64url.h"

namespace zel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up: 1 byte needs 2 characters, 4 bytes need 6.
  out.reserve((data.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Two or four bits remain, filled with zeros on the right: the byte 0xff becomes "_w".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(Errorf("invalid base64url: a length of %zu", text.size()));
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = valueOf(text[i]);
    if (v < 0) return Fail(Errorf("invalid base64url at byte %zu", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Without this, "_x" would decode to 0xff just as "_w" does, giving one value two spellings.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail(Errorf("invalid base64url: unused bits set"));
  return out;
}

}  // namespace zel
