#pragma once
// The identity providers the log-in page offers, as the pages use them:
// what the Gateway does with each one's people, and the two steps of a
// sign-in (the Gateway binds them to its oidc::Provider of that name).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/accounts/identities.h"
#include "server/oidc/oidc.h"

namespace zel::server::web {

struct SignInProvider {
  std::string name;                    // in the pages' addresses
  std::string display_name;            // on its button
  std::string issuer;                  // as configured; a callback's `iss`, when given, must be it
  std::chrono::seconds session{3600};  // a session signed in through it ends after this long
  accounts::ProviderPolicy policy;
  std::function<Result<oidc::Start>()> begin;
  std::function<Result<oidc::Claims>(std::string_view code, std::string_view code_verifier, std::string_view nonce)>
      finish;
};

}  // namespace zel::server::web
