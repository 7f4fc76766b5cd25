#pragma once
// The one way this folder fails a check: a RefusedError that also matches
// ErrRefused.

#include <string>

#include "server/webauthn/webauthn.h"

namespace zel::server::webauthn {

inline Error Refuse(Check check, std::string why) {
  return Error::Of(RefusedError{check, std::move(why)}).Matching(ErrRefused);
}

}  // namespace zel::server::webauthn
