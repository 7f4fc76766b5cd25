// parseUpdateHeader and safeToken: any header value gives two tokens of at
// most 64 characters from the token alphabet, and sanitising is idempotent.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/gateway/identity.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_header_fuzz: %s\n", what);
    std::abort();
  }
}

bool IsToken(std::string_view s) {
  if (s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '+' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = zel::gateway::parseUpdateHeader(text);
  Check(IsToken(a.min_version), "min version is not a token");
  Check(IsToken(a.deadline), "deadline is not a token");
  std::string t = zel::gateway::safeToken(text);
  Check(IsToken(t), "safeToken result is not a token");
  Check(zel::gateway::safeToken(t) == t, "safeToken is not idempotent");
  return 0;
}
