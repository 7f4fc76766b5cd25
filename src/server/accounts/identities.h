#pragma once
// People who sign in through an identity provider. A person is found by
// the provider's issuer and subject, never by a name or an e-mail address
// alone; their first sign-in makes them, named from the configured claim,
// and refuses a name that is already someone else's (an administrator
// resolves that: nobody is merged into an existing account). At every
// sign-in the zel groups the provider's groups map to replace the ones the
// provider gave before, and holding one makes the person an approver.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/oidc/oidc.h"
#include "server/store/store.h"

namespace zel::server::accounts {

// A sign-in the provider's checks passed but the Gateway's settings refuse
// (a domain not allowed, an address not verified, no usable name).
inline constexpr Code ErrIdentityRefused{"sign-in refused"};
// The name the claims give is another person's, who is not linked to this
// identity.
inline constexpr Code ErrNameTaken{"the name is already taken"};

// What the Gateway does with one provider's people (from its configuration).
struct ProviderPolicy {
  std::string name;  // the provider's configured name
  std::string username_claim = "email";
  std::vector<std::string> allowed_domains;  // lower case; empty: any
  std::map<std::string, std::vector<std::string>> groups;
};

struct SignedIn {
  store::Approver person;  // as stored after this sign-in
  store::Identity identity;
  bool created = false;  // by this sign-in
};

// The zel groups `provider_groups` give, sorted, without repeats.
std::vector<std::string> MapGroups(const ProviderPolicy& p, const std::vector<std::string>& provider_groups);

// The zel name a first sign-in takes (ErrIdentityRefused when the claim is
// missing or gives no valid name).
Result<std::string> NameFromClaims(const ProviderPolicy& p, const oidc::Claims& c);

}  // namespace zel::server::accounts
