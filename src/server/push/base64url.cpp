/*
 * Turns bytes into unpadded base64url text and back, translating the two differing characters
 * around Base64Encode and Base64Decode.
 */
#include "server/push/base64url.h"

namespace zel::server::push {

std::string base64url(std::span<const std::uint8_t> data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<Bytes> fromBase64url(std::string_view text) {
  // One sextet left over is not a whole byte.
  if (text.size() % 4 == 1) return Fail(Error::New("illegal base64url data: cut short"));
  std::string s;
  s.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // An '=' is refused here too, so padded input fails. The padding is rebuilt below: 6
    // characters gain two '=' to make 8.
    if (!plain && c != '-' && c != '_') return Fail(Errorf("illegal base64url data at input byte %zu", i));
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) s += '=';
  return Base64Decode(s);
}

}  // namespace zel::server::push
