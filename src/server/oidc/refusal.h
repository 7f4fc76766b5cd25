#pragma once
// The errors of this folder: a refused token names the check that failed,
// a provider's fault names what was being read; neither ever holds a token
// or a secret.

#include <string_view>

#include "base/error.h"
#include "server/oidc/oidc.h"

namespace zel::server::oidc {

// "id token refused: <check>", matching ErrTokenRefused.
inline Error Refused(std::string_view check) {
  return Errorf("%s: %.*s", ErrTokenRefused.text.data(), static_cast<int>(check.size()), check.data())
      .Matching(ErrTokenRefused);
}

// "identity provider error: <what>", matching ErrProvider.
inline Error ProviderFault(std::string_view what) {
  return Errorf("%s: %.*s", ErrProvider.text.data(), static_cast<int>(what.size()), what.data()).Matching(ErrProvider);
}

}  // namespace zel::server::oidc
