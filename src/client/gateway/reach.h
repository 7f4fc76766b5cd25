#pragma once
// Why the Gateway could not be reached, in the user's words, and what to do
// about it: a certificate this machine does not trust reads differently from
// a Gateway that is down, and neither is a changed signing key.

#include <optional>
#include <string>

#include "base/error.h"

namespace zel::gateway {

struct Unreachable {
  std::string cause;  // "the Gateway's TLS certificate is not trusted on this machine"
  std::string fix;    // what the user can do, one line
};

// For an error of an exchange that got no answer (an http::TransportError
// anywhere in its chain, without a status); nullopt when the Gateway answered.
std::optional<Unreachable> ExplainUnreachable(const Error& e);

}  // namespace zel::gateway
