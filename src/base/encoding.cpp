#include "base/encoding.h"

#include <array>

namespace zel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %zu", at); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  // Collect significant characters with their positions in the input, so an
  // error names the offending byte of what was received.
  std::uint32_t acc = 0;
  int have = 0;              // sextets in the current quantum
  int padding = 0;           // '=' seen in the current quantum
  size_t quantum_start = 0;  // where the current quantum's first sextet is
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only follow two or three sextets and must finish the quantum.
      if (have < 2) return Fail(Corrupt(i));
      padding = 4 - have;
      size_t need = static_cast<size_t>(padding);
      size_t j = i;
      while (need > 0 && j < text.size()) {
        if (text[j] == '\r' || text[j] == '\n') {
          ++j;
          continue;
        }
        if (text[j] != '=') return Fail(Corrupt(j));
        --need;
        ++j;
      }
      if (need > 0) return Fail(Corrupt(text.size()));
      // Only line breaks may follow the padding.
      for (size_t k = j; k < text.size(); ++k) {
        if (text[k] != '\r' && text[k] != '\n') return Fail(Corrupt(k));
      }
      // Bits after the last whole byte are ignored, set or not, as the
      // Gateway's own encoder and the usual decoders do.
      if (have == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
      } else {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
      }
      return out;
    }
    std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Corrupt(i));
    if (have == 0) quantum_start = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A quantum cut short is reported where it begins.
  if (have != 0) return Fail(Corrupt(quantum_start));
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace zel
