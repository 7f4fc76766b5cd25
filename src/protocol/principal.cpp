#include "protocol/principal.h"

#include <algorithm>

#include "base/strings.h"

namespace zel::protocol {
namespace {

bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
}

Error invalid(const char* what, std::string_view text) {
  return Errorf("invalid %s %s", what, Quote(text.substr(0, 64)).c_str());
}

}  // namespace

Result<std::string> CanonicalHostName(std::string_view host) {
  std::string out(host);
  if (out.ends_with('.')) out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.empty() || out.size() > 253 || out.front() == '.' || out.front() == '-' || out.back() == '.' ||
      out.find("..") != std::string::npos || !std::ranges::all_of(out, hostByte)) {
    return Fail(invalid("host name", host));
  }
  return out;
}

Result<std::string> LoginPrincipal(std::string_view login, std::string_view host) {
  const bool bad = login.empty() || std::ranges::any_of(login, [](char c) {
                     return c == '@' || c == ',' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                   });
  if (bad) return Fail(invalid("login", login));
  auto canonical = CanonicalHostName(host);
  if (!canonical) return Fail(canonical.error());
  return std::string(login) + "@" + *canonical;
}

}  // namespace zel::protocol
