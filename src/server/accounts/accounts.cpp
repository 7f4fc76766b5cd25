/*
 * Keeps approver accounts and device owners in the store and checks password log-ins. Names are
 * normalised through audit::PersonName before use, and the changes to accounts made here run in
 * one write transaction that reads the row, alters it and appends the audit event, so a refusal or
 * error inside leaves through the same path as the write. Slow or fallible preparation, such as
 * hashing a password or sealing a secret, comes before that transaction. Log-in instead reads
 * first, works through its checks outside a transaction, and returns to the store to spend a
 * second-factor code. Approvers and other people share one kind of row, told apart by its approves
 * flag.
 */
#include "server/accounts/accounts.h"

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "base/strings.h"
#include "server/accounts/password.h"
#include "server/accounts/totp.h"

namespace zel::server::accounts {
namespace {

// Pairs the text a person reads with the code that callers match on, so wording can change without
// breaking them.
Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

// Returns the groups sorted and without duplicates, or refuses the whole list at the first bad
// name. For example {"ops", "dev", "ops"} becomes {"dev", "ops"}. The sort must come first because
// std::unique only drops neighbours, and Login's binary search for the local log-in group relies
// on the stored order.
Result<std::vector<std::string>> CleanGroups(std::vector<std::string> groups) {
  for (const std::string& g : groups) {
    if (!ValidName(g)) return Fail(Refuse(ErrInvalidName, "invalid group name " + Quote(g)));
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

json::Array GroupList(const std::vector<std::string>& groups) {
  json::Array a;
  for (const std::string& g : groups) a.emplace_back(g);
  return a;
}

}  // namespace

Result<bool> CheckHere(const std::string& hash, std::string_view password) { return VerifyPassword(hash, password); }

// Compares against plain ASCII ranges, so the result doesn't depend on the locale. Capitals are
// refused, not folded: "ops-1" passes, while "Ops", "-ops" and an empty name fail. Folding has to
// happen before the call.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

Accounts::Accounts(store::Store& store, Bytes seal_key, Clock clock)
    : store_(store), seal_key_(std::move(seal_key)), clock_(std::move(clock)) {}

// Builds the event without storing it, so a caller can append it in the transaction that makes the
// change. The details are moved in before AddActorDetails runs, since that call adds to them and a
// later assignment would discard what it added.
store::AuditEvent Accounts::event(std::string_view action, const Actor& actor, std::string subject,
                                  json::Object details) const {
  store::AuditEvent e;
  e.at = clock_().ToUTC();
  e.action = std::string(action);
  e.actor = actor.Who();
  e.address = actor.address();
  e.subject = std::move(subject);
  e.details = std::move(details);
  audit::AddActorDetails(actor, e.details);
  return e;
}

// Opens a write transaction of its own, so it must not be called from inside another one; code
// already holding a tx appends event(...) to it instead.
Result<void> Accounts::Audit(std::string_view action, const Actor& actor, std::string subject, json::Object details) {
  store::AuditEvent e = event(action, actor, std::move(subject), std::move(details));
  return store_.Write([&](store::Tx& tx) { return tx.AppendAudit(e); });
}

Result<store::Approver> Accounts::Add(std::string_view given, std::string_view password,
                                      std::vector<std::string> groups, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  if (!ValidName(name)) {
    return Fail(Refuse(ErrInvalidName, "invalid approver name " + Quote(given) +
                                           ": 1 to 64 of a-z, 0-9, '.', '_' and '-', starting with a letter or digit"));
  }
  ZEL_TRY_ASSIGN(auto clean, CleanGroups(std::move(groups)));
  ZEL_TRY_ASSIGN(auto hash, HashPassword(password));
  // The last value is the approves flag; AddPerson passes false there and leaves the password hash
  // empty.
  store::Approver a{name, std::move(hash), std::move(clean), {}, 0, clock_().ToUTC(), true};
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto existing, tx.GetApprover(name));
    if (existing && existing->approves)
      return Fail(Refuse(ErrApproverExists, "approver " + a.name + " already exists"));
    // Promoting a person keeps the date they were first known. The rest of the row is the new one,
    // so their earlier groups are replaced by those given here, not merged.
    if (existing) a.created_at = existing->created_at;
    ZEL_TRY(tx.PutApprover(a));
    json::Object details{{"groups", GroupList(a.groups)}};
    if (existing) details["was_person"] = true;
    return tx.AppendAudit(event(audit::kApproverAdded, actor, a.name, std::move(details)));
  });
  ZEL_TRY(ok);
  return a;
}

// Deletes the whole row; the approver does not fall back to being a plain person. Someone who
// exists but approves nothing is reported as no approver.
Result<void> Accounts::Remove(std::string_view given, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto found, tx.GetApprover(name));
    if (!found || !found->approves) return Fail(Refuse(ErrNoSuchApprover, "no approver " + Quote(given)));
    ZEL_TRY_ASSIGN([[maybe_unused]] bool removed, tx.RemoveApprover(name));
    return tx.AppendAudit(event(audit::kApproverRemoved, actor, name, {}));
  });
}

// Unlike Add, refuses any name already present, so this can neither overwrite a person nor turn an
// approver into one without a password.
Result<store::Approver> Accounts::AddPerson(std::string_view given, std::vector<std::string> groups,
                                            const Actor& actor) {
  const std::string name = audit::PersonName(given);
  if (!ValidName(name)) {
    return Fail(Refuse(ErrInvalidName, "invalid name " + Quote(given) +
                                           ": 1 to 64 of a-z, 0-9, '.', '_' and '-', starting with a letter or digit"));
  }
  ZEL_TRY_ASSIGN(auto clean, CleanGroups(std::move(groups)));
  store::Approver a{name, {}, std::move(clean), {}, 0, clock_().ToUTC(), false};
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto existing, tx.GetApprover(name));
    if (existing) {
      return Fail(Refuse(ErrApproverExists,
                         std::string(existing->approves ? "approver " : "person ") + name + " already exists"));
    }
    ZEL_TRY(tx.PutApprover(a));
    return tx.AppendAudit(event(audit::kPersonAdded, actor, a.name, json::Object{{"groups", GroupList(a.groups)}}));
  });
  ZEL_TRY(ok);
  return a;
}

Result<void> Accounts::RemovePerson(std::string_view given, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto found, tx.GetApprover(name));
    if (!found) return Fail(Refuse(ErrNoSuchApprover, "no person " + Quote(given)));
    if (found->approves) {
      return Fail(
          Refuse(ErrNoSuchApprover, name + " is an approver; remove them with: zel-gateway approver remove " + name));
    }
    ZEL_TRY_ASSIGN([[maybe_unused]] bool removed, tx.RemoveApprover(name));
    return tx.AppendAudit(event(audit::kPersonRemoved, actor, name, {}));
  });
}

// The hash is made before the name is looked up, which keeps that work out of the write
// transaction; an unknown name therefore still costs one hash.
Result<void> Accounts::SetPassword(std::string_view given, std::string_view password, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  ZEL_TRY_ASSIGN(auto hash, HashPassword(password));
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto a, tx.GetApprover(name));
    if (!a || !a->approves) return Fail(Refuse(ErrNoSuchApprover, "no approver " + Quote(given)));
    a->password_hash = hash;
    ZEL_TRY(tx.PutApprover(*a));
    // Shares the transaction with the new hash, so the password can't change while sessions opened
    // under the old one remain.
    ZEL_TRY(tx.DeleteWebSessionsOf(name));
    return tx.AppendAudit(event(audit::kApproverPasswordChanged, actor, std::string(name), {}));
  });
}

// Replaces the full list for approvers and plain people alike; an empty list takes them out of
// every group. The list is copied into the row because the audit event needs it again.
Result<void> Accounts::SetGroups(std::string_view given, std::vector<std::string> groups, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  ZEL_TRY_ASSIGN(auto clean, CleanGroups(std::move(groups)));
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto a, tx.GetApprover(name));
    if (!a) return Fail(Refuse(ErrNoSuchApprover, "no approver " + Quote(name)));
    a->groups = clean;
    ZEL_TRY(tx.PutApprover(*a));
    return tx.AppendAudit(
        event(audit::kApproverGroupsChanged, actor, std::string(name), json::Object{{"groups", GroupList(clean)}}));
  });
}

Result<std::vector<store::Approver>> Accounts::List() {
  std::vector<store::Approver> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto list, tx.ListApprovers());
    out = std::move(list);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// An unknown name is a success holding an empty optional; an error means the read itself failed.
Result<std::optional<store::Approver>> Accounts::Get(std::string_view given) {
  const std::string name = audit::PersonName(given);
  std::optional<store::Approver> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto a, tx.GetApprover(name));
    out = std::move(a);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<std::string> Accounts::EnrollTotp(std::string_view given, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  Bytes secret(kTotpSecretSize);
  ZEL_TRY(crypto::RandomBytes(secret));
  ZEL_TRY_ASSIGN_WRAP(auto sealed, Seal(seal_key_, secret), "seal the second-factor secret");
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto a, tx.GetApprover(name));
    if (!a || !a->approves) return Fail(Refuse(ErrNoSuchApprover, "no approver " + Quote(given)));
    a->totp_sealed = sealed;
    // Steps spent under the old secret say nothing about the new one. Keeping the old value would
    // refuse the new secret's first code if it fell in a step already used.
    a->totp_last_step = 0;
    ZEL_TRY(tx.PutApprover(*a));
    return tx.AppendAudit(event(audit::kApproverTotpEnrolled, actor, std::string(name), {}));
  });
  // The URI carries the secret, so it has to be built before the wipe, and only once the sealed
  // copy is stored. The result of the write is returned after the wipe, so that the wipe happens
  // whether or not the write succeeded.
  std::string uri = ok ? OtpauthUri("zel-gateway", name, secret) : std::string();
  crypto::Wipe(secret);
  ZEL_TRY(ok);
  return uri;
}

Result<void> Accounts::RemoveTotp(std::string_view given, const Actor& actor) {
  const std::string name = audit::PersonName(given);
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto a, tx.GetApprover(name));
    if (!a) return Fail(Refuse(ErrNoSuchApprover, "no approver " + Quote(name)));
    // An empty sealed secret is how Login recognises an account without a second factor.
    a->totp_sealed.clear();
    a->totp_last_step = 0;
    ZEL_TRY(tx.PutApprover(*a));
    return tx.AppendAudit(event(audit::kApproverTotpRemoved, actor, std::string(name), {}));
  });
}

Result<store::Approver> Accounts::Login(std::string_view given, std::string_view password, std::string_view code,
                                        const std::string& address, const PasswordCheck& check) {
  const std::string name = audit::PersonName(given);
  const Time now = clock_().ToUTC();
  const Actor actor = Actor::Web(address);

  // A malformed name skips the lookup but still goes on to the password check below, with nothing
  // found.
  std::optional<store::Approver> found;
  if (ValidName(name)) {
    ZEL_TRY_ASSIGN(auto a, Get(name));
    found = std::move(a);
  }
  // A name is shown in the audit trail only when it is someone's: what
  // was typed may be a password in the wrong field.
  const std::string subject = found ? found->name : ValidName(name) ? "(unknown name)" : "(invalid name)";
  // The precise reason goes only to the audit trail, while the caller gets one fixed text. If the
  // audit write fails, that error is returned in place of ErrBadLogin.
  auto refuse = [&](const char* why) -> Result<store::Approver> {
    ZEL_TRY(Audit(audit::kApproverLoginFailed, actor, subject, json::Object{{"why", why}}));
    return Fail(Refuse(ErrBadLogin, "wrong name, password or code"));
  };

  const bool approver = found && found->approves;
  // Unknown names are checked against a hash of no one's: the answer takes
  // as long, and costs a place on the pool, as for a real account.
  // So are accounts without a password (people from a provider).
  const bool has_password = approver && !found->password_hash.empty();
  ZEL_TRY_ASSIGN(const bool matches, check(has_password ? found->password_hash : DummyHash(), password));
  if (!approver) return refuse(found ? "not an approver" : "unknown name");
  // The has_password test matters even when the check reports a match: a match against the dummy
  // hash must not sign anyone in.
  if (!matches || !has_password) return refuse("wrong password");
  // Checked after the password, so that a guess learns nothing of them.
  if (!local_login_group_.empty() &&
      !std::binary_search(found->groups.begin(), found->groups.end(), local_login_group_)) {
    return refuse("not in the local log-in group");
  }
  bool linked = false;
  ZEL_TRY(store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto ids, tx.IdentitiesOf(found->name));
    linked = !ids.empty();
    return {};
  }));
  if (linked) return refuse("signs in through an identity provider");
  if (require_second_factor_ && found->totp_sealed.empty()) {
    // Told only after the password: nobody learns which accounts lack one.
    ZEL_TRY(Audit(audit::kApproverLoginFailed, actor, subject, json::Object{{"why", "no second factor"}}));
    return Fail(Refuse(ErrSecondFactorMissing, "approver " + found->name +
                                                   " has no second factor, which this Gateway requires; an "
                                                   "administrator sets one up with: zel-gateway approver totp " +
                                                   found->name));
  }
  if (!found->totp_sealed.empty()) {
    // A secret that can't be unsealed ends the log-in with that error, not as a refused code.
    ZEL_TRY_ASSIGN_WRAP(auto&& secret, Unseal(seal_key_, found->totp_sealed), "second factor of " + found->name);
    // Matched against every recent step, so that a code used before is
    // told apart from a wrong one in the audit trail.
    auto step = MatchTotp(secret, code, now, std::numeric_limits<std::int64_t>::min());
    crypto::Wipe(secret);
    if (!step) return refuse("wrong code");
    // With 100 as the last step spent, a code matching step 99 or 100 is refused and one matching
    // 101 goes on.
    if (*step <= found->totp_last_step) return refuse("code used before");
    // Record the step so the same code cannot sign in twice; a second
    // log-in racing this one with the same code loses here.
    bool reused = false;
    auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(auto a, tx.GetApprover(found->name));
      // Reads the row afresh because the earlier copy may be stale. If two log-ins both saw step
      // 100 and matched 101, the first stores 101 and the second finds 101 >= 101. An account
      // removed in the meantime is turned away here too.
      if (!a || a->totp_last_step >= *step) {
        reused = true;
        return {};
      }
      // Changes the fresh row, not the earlier copy, so edits made to the account since then
      // survive.
      a->totp_last_step = *step;
      return tx.PutApprover(*a);
    });
    ZEL_TRY(ok);
    // Refused only after the transaction has ended, since refuse writes its audit event in another
    // one.
    if (reused) return refuse("code used before");
    found->totp_last_step = *step;
  }
  return *found;
}

}  // namespace zel::server::accounts
