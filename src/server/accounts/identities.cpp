// People signed in through an identity provider: found, made, and their
// groups kept as the provider says.

#include "server/accounts/identities.h"

#include <algorithm>

#include "base/strings.h"
#include "server/accounts/accounts.h"

namespace zel::server::accounts {
namespace {

Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

// Only the ASCII letters A to Z change, whatever the locale; every other byte, UTF-8 sequences
// included, passes through as it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

json::Array Names(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// The person as the provider knows them, for every event of a sign-in.
json::Object Who(const ProviderPolicy& p, const oidc::Claims& c) {
  json::Object d{{"provider", p.name}, {"issuer", c.issuer}, {"subject", c.subject}};
  if (!c.name.empty()) d["display_name"] = c.name;
  return d;
}

// What the claims may not be, whoever they name.
Result<void> CheckDomain(const ProviderPolicy& p, const oidc::Claims& c) {
  // With no domains configured the address is not looked at, so an unverified or missing e-mail
  // does not stop the sign-in here.
  if (p.allowed_domains.empty()) return {};
  if (!c.email_verified) return Fail(Refuse(ErrIdentityRefused, "the provider has not verified the e-mail address"));
  const std::size_t at = c.email.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : Lower(c.email.substr(at + 1));
  if (std::find(p.allowed_domains.begin(), p.allowed_domains.end(), domain) == p.allowed_domains.end()) {
    return Fail(Refuse(ErrIdentityRefused, "the e-mail domain " + Quote(domain) + " is not allowed"));
  }
  return {};
}

}  // namespace

// Provider groups without a mapping are skipped. With a giving {ops, dev} and b giving {dev}, the
// input [a, b, x] yields [dev, ops]. SignInWith runs binary searches over the result, so it must
// stay sorted.
std::vector<std::string> MapGroups(const ProviderPolicy& p, const std::vector<std::string>& provider_groups) {
  std::vector<std::string> out;
  for (const std::string& g : provider_groups) {
    auto it = p.groups.find(g);
    if (it != p.groups.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::string> NameFromClaims(const ProviderPolicy& p, const oidc::Claims& c) {
  std::string name;
  if (p.username_claim == "email") {
    const std::size_t at = c.email.rfind('@');
    if (at == std::string::npos || at == 0)
      return Fail(Refuse(ErrIdentityRefused, "the token carries no e-mail address"));
    name = Lower(c.email.substr(0, at));
  } else {
    auto it = c.all.find(p.username_claim);
    if (it == c.all.end() || !it->second.IsString()) {
      return Fail(Refuse(ErrIdentityRefused, "the token carries no text claim " + Quote(p.username_claim)));
    }
    name = Lower(it->second.AsString());
  }
  if (!ValidName(name)) {
    return Fail(Refuse(ErrIdentityRefused, "the name " + Quote(name) + " from claim " + Quote(p.username_claim) +
                                               " is not a valid zel name"));
  }
  return name;
}

// Checks that need no store come first; then one transaction finds or makes the person, recomputes
// their groups and stores person, identity and audit event together. Refusals are recorded outside
// that transaction.
Result<SignedIn> Accounts::SignInWith(const ProviderPolicy& p, const oidc::Claims& c, const std::string& address) {
  const Actor web = Actor::Web(address);
  const Time now = clock_().ToUTC();
  // The audit event is written before the refusal is returned; if that write fails, the caller
  // gets its error instead.
  auto refused = [&](Error why, const std::string& subject) -> Result<SignedIn> {
    json::Object details = Who(p, c);
    details["why"] = why.Text();
    if (!c.email.empty()) details["email"] = c.email;
    ZEL_TRY(Audit(audit::kIdentityRefused, web, subject, std::move(details)));
    return Fail(std::move(why));
  };
  if (c.issuer.empty() || c.subject.empty()) {
    return refused(Refuse(ErrIdentityRefused, "the token names no issuer or subject"), "(unknown)");
  }
  if (auto ok = CheckDomain(p, c); !ok) return refused(ok.error(), "(unknown)");
  const std::vector<std::string> mapped = MapGroups(p, c.groups);

  SignedIn out;
  std::optional<Error> taken;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Both results are set afresh, so a callback that is run again carries nothing over from an
    // earlier run.
    taken.reset();
    out = {};
    ZEL_TRY_ASSIGN(auto linked, tx.GetIdentity(c.issuer, c.subject));
    std::optional<store::Approver> person;
    std::vector<std::string> had;  // the zel groups the provider gave before
    if (linked) {
      ZEL_TRY_ASSIGN(person, tx.GetApprover(linked->person));
      had = MapGroups(p, linked->groups);
    }
    // This also holds for a linked identity whose person is no longer stored: they are made anew
    // under the same rules for the name.
    if (!person) {
      // A first sign-in: the name must be no one's yet, whoever holds it.
      ZEL_TRY_ASSIGN(std::string name, NameFromClaims(p, c));
      ZEL_TRY_ASSIGN(auto holder, tx.GetApprover(name));
      if (holder) {
        // Returning success here leaves the transaction with nothing written; the refusal travels
        // out in `taken` and is audited after it.
        taken = Refuse(ErrNameTaken, "the name " + name + " is already someone else's");
        return {};
      }
      person = store::Approver{name, {}, {}, {}, 0, now, false};
      out.created = true;
    }
    store::Approver& a = *person;
    const std::vector<std::string> before = a.groups;
    std::vector<std::string> groups;
    // Groups the provider gave before are taken out, then today's are added. With [dev, local,
    // ops] held, [dev, ops] given before and [ops, qa] mapped now, "local" is kept and the result
    // is [local, ops, qa].
    for (const std::string& g : a.groups) {
      if (!std::binary_search(had.begin(), had.end(), g)) groups.push_back(g);
    }
    groups.insert(groups.end(), mapped.begin(), mapped.end());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    a.groups = std::move(groups);
    // Only groups mapped at this sign-in count: a person left with nothing but kept groups is
    // stored as no approver.
    a.approves = !mapped.empty();
    ZEL_TRY(tx.PutApprover(a));

    // The provider's own group names are stored, not the mapped ones; the next sign-in maps them
    // to learn what to take away.
    store::Identity id{c.issuer, c.subject, p.name, a.name, c.name, c.email, c.groups, now, now};
    if (linked) id.created_at = linked->created_at;
    ZEL_TRY(tx.PutIdentity(id));
    if (out.created) {
      json::Object d = Who(p, c);
      d["email"] = c.email;
      d["groups"] = Names(a.groups);
      ZEL_TRY(tx.AppendAudit(event(audit::kIdentityLinked, web, a.name, std::move(d))));
    } else if (before != a.groups) {
      json::Object d = Who(p, c);
      d["before"] = Names(before);
      d["after"] = Names(a.groups);
      ZEL_TRY(tx.AppendAudit(event(audit::kIdentityGroupsChanged, web, a.name, std::move(d))));
    }
    out.person = a;
    out.identity = std::move(id);
    return {};
  });
  if (!ok) {
    // Inside the callback this code comes from NameFromClaims. Store errors go back as they are,
    // without a refusal event.
    if (ok.error().Is(ErrIdentityRefused)) return refused(ok.error(), "(unknown)");
    return Fail(ok.error());
  }
  if (taken) {
    // The name was local to the callback, so it is derived again to make the audit event name the
    // account that was asked for.
    std::string name = NameFromClaims(p, c).value_or("(unknown)");
    return refused(*taken, name);
  }
  return out;
}

}  // namespace zel::server::accounts
