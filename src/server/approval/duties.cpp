// Separation of duties: who may approve a device, who may approve a
// request, which approvals still count, and which logins a device's owner
// is granted. Every route that decides (the pages, the admin commands, the
// API) comes through these checks.

#include <algorithm>

#include "base/strings.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

// Takes the person out of an actor string: "approver:ann" and "admin:ann" both give
// PersonName("ann"). Any other kind gives an empty string, meaning no person.
std::string personOf(std::string_view who) {
  for (std::string_view kind : {"approver:", "admin:"}) {
    if (who.starts_with(kind)) return audit::PersonName(who.substr(kind.size()));
  }
  return {};
}

// A name that folds to nothing or to more than 64 bytes is reported as not found, without asking
// the store. A hit is not necessarily an approver; deciderAccount checks that.
Result<std::optional<store::Approver>> findPerson(store::Tx& tx, std::string_view name) {
  const std::string folded = audit::PersonName(name);
  if (folded.empty() || folded.size() > 64) return std::optional<store::Approver>();
  return tx.GetApprover(folded);
}

Result<store::Approver> deciderAccount(store::Tx& tx, std::string_view name, const Settings& s) {
  ZEL_TRY_ASSIGN(auto found, findPerson(tx, name));
  const std::string shown = CleanText(name, 64);
  // A known person without the approver flag gets the same refusal as someone with no account.
  if (!found || !found->approves) {
    return Fail(refuse(ErrNotApprover,
                       shown + " has no approver account (zel-gateway approver add " + audit::PersonName(shown) + ")"));
  }
  if (s.require_second_factor && found->totp_sealed.empty()) {
    // A passkey is a second factor too.
    ZEL_TRY_ASSIGN(auto passkeys, tx.ListPasskeys(found->name));
    // Reached only when there is no TOTP secret, so either kind of second factor is enough.
    if (passkeys.empty()) {
      return Fail(refuse(ErrSecondFactorRequired, "approver " + found->name +
                                                      " has no second factor, which this Gateway requires; set one "
                                                      "up with: zel-gateway approver totp " +
                                                      found->name + ", or register a passkey at /ui/passkeys"));
    }
  }
  return std::move(*found);
}

namespace {

// One shared group is enough: {a, b} against {b, c} is true. An empty `wanted` gives false, so
// callers test for "no groups required" first.
bool inAny(const std::vector<std::string>& wanted, const std::vector<std::string>& have) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& g) { return std::find(have.begin(), have.end(), g) != have.end(); });
}

// The two ways past a group refusal: a member decides, or the approver
// joins the group (the command names every group, so list theirs too).
std::string groupHint(const store::Approver& a, const std::string& group) {
  // For an approver in ops who lacks dba, the command ends in "--group ops --group dba".
  std::string command = "zel-gateway approver groups " + a.name;
  for (const std::string& g : a.groups) command += " --group " + g;
  command += " --group " + group;
  return "; a member of " + group +
         " decides, signed in to the pages or running this command through sudo from their own account, or an "
         "administrator adds " +
         a.name + " to " + group + ": " + command;
}

}  // namespace

// A request without groups is open to any approver. Otherwise the approver needs one of its groups
// or, once it has been escalated, the group it was escalated to. This checks groups only; the
// rules on one's own access are in mayApprove.
Result<void> mayDecide(const store::Request& r, const store::Approver& a) {
  if (r.groups.empty() || inAny(r.groups, a.groups)) return {};
  // Both parts are needed: a request that merely names an escalation group does not admit that
  // group until escalated_at is set.
  const bool escalated = !r.escalated_at.IsZero() && !r.escalate_to.empty();
  if (escalated && std::find(a.groups.begin(), a.groups.end(), r.escalate_to) != a.groups.end()) return {};
  std::string groups = Join(r.groups, ", ");
  if (escalated) groups += ", or " + r.escalate_to + " (escalated)";
  return Fail(refuse(ErrNotInGroup, a.name + " may not decide request " + r.id + " (rule " + r.rule +
                                        "): approvers must be in " + groups + groupHint(a, r.groups.front())));
}

// Adds two bars to mayDecide: the approver may neither own the device nor have approved it. They
// come first, so membership of the right group does not lift them.
Result<void> mayApprove(const store::Request& r, const store::Device& dev, const store::Approver& a) {
  if (!dev.owner.empty() && audit::PersonName(dev.owner) == a.name) {
    return Fail(refuse(ErrSelfApproval, a.name + " may not approve request " + r.id + ", made from their own device"));
  }
  if (personOf(dev.decided_by) == a.name) {
    return Fail(refuse(ErrSelfApproval,
                       a.name + " may not approve request " + r.id + ": they approved the device it comes from"));
  }
  return mayDecide(r, a);
}

// Judges each recorded approval afresh against the accounts, groups and settings of now. Of three
// approvals, one from a removed account and one from someone who has left the required group, only
// the third counts.
Result<std::int64_t> countEligible(store::Tx& tx, const store::Request& r, const store::Device& dev,
                                   const Settings& s) {
  ZEL_TRY_ASSIGN(auto approvals, tx.ListApprovals(r.id));
  std::int64_t n = 0;
  for (const store::Approval& a : approvals) {
    auto account = deciderAccount(tx, a.approver, s);
    if (!account) {
      // Gone, no longer an approver, or without a required second factor.
      if (account.error().Is(ErrNotApprover) || account.error().Is(ErrSecondFactorRequired)) continue;
      // Any other error is passed on, since skipping it would make a failed lookup look like a
      // missing approval.
      return Fail(account.error());
    }
    if (mayApprove(r, dev, *account)) ++n;
  }
  return n;
}

// Returns the owner's name as the account stores it, and callers save that instead of the typed
// text. The owner is checked before the actor, so an unknown owner is reported even to someone who
// may not approve devices.
Result<std::string> Service::checkDeviceApproval(store::Tx& tx, const Actor& actor, std::string_view owner) {
  const std::string person = audit::PersonName(actor.Person());
  if (Trim(owner, " ").empty()) {
    return Fail(refuse(ErrUnknownOwner, "a device is approved with its owner's name (the person it belongs to)"));
  }
  ZEL_TRY_ASSIGN(auto known, findPerson(tx, Trim(owner, " ")));
  if (!known) {
    return Fail(refuse(ErrUnknownOwner, "owner " + CleanText(owner, 64) +
                                            " is not a person the Gateway knows (add one with zel-gateway person "
                                            "add NAME, or name an approver)"));
  }
  if (!person.empty() && person == known->name) {
    return Fail(refuse(ErrSelfApproval, person + " may not approve a device of their own"));
  }
  // An approver at the pages decides as their account; an admin at the
  // command line as theirs when the setting names groups.
  std::optional<store::Approver> account;
  // An admin is not looked up when no groups are configured. Where a lookup is due, an actor with
  // no person behind it fails as "not an approver".
  if (actor.kind() == Actor::Kind::kApprover || !settings_.device_approver_groups.empty()) {
    ZEL_TRY_ASSIGN(account, deciderAccount(tx, person, settings_));
  }
  if (account && !settings_.device_approver_groups.empty() &&
      !inAny(settings_.device_approver_groups, account->groups)) {
    return Fail(refuse(ErrNotInGroup, person + " may not approve devices: approvers of devices must be in " +
                                          Join(settings_.device_approver_groups, ", ") +
                                          groupHint(*account, settings_.device_approver_groups.front())));
  }
  return known->name;
}

Result<void> loginGranted(const config::Rule& rule, const store::Device& dev, bool owner_known, std::string_view user,
                          std::string_view host, bool bind) {
  // Sixteen digits fall within the 8 to 64 that findDevice accepts, so the command printed below
  // can be run with them.
  const std::string short_id = dev.id.substr(0, 16);
  if (dev.owner.empty()) {
    // Approved before owners were named: as before on a Gateway that does
    // not bind hosts, nothing on one that does.
    if (!bind) return {};
    return Fail(refuse(ErrLoginNotGranted, "device " + short_id +
                                               " has no owner, so no login is granted; an administrator names one "
                                               "with: zel-gateway device owner " +
                                               short_id + " NAME"));
  }
  if (!owner_known) {
    // A person removed takes their devices' logins with them.
    return Fail(refuse(ErrLoginNotGranted, "the owner of device " + short_id + ", " + CleanText(dev.owner, 64) +
                                               ", is not a person the Gateway knows; no login is granted"));
  }
  const std::string owner = audit::PersonName(dev.owner);
  std::vector<std::string> granted;
  // A rule that lists no logins grants one: the owner's own name.
  if (rule.logins.empty()) granted.push_back(owner);
  for (const std::string& l : rule.logins) {
    // With logins kOwnerLogin, "deploy" and "ann", and ann as owner, the list becomes ann, deploy:
    // the placeholder is replaced and the repeat dropped.
    std::string login = l == config::kOwnerLogin ? owner : l;
    if (std::find(granted.begin(), granted.end(), login) == granted.end()) granted.push_back(std::move(login));
  }
  // `user` is compared exactly as given, without the folding applied to the owner's name.
  if (std::find(granted.begin(), granted.end(), user) != granted.end()) return {};
  return Fail(refuse(ErrLoginNotGranted, "login " + std::string(user) + " is not granted to " + owner + " on " +
                                             std::string(host) + " (rule " + rule.name +
                                             " grants: " + Join(granted, ", ") + ")"));
}

}  // namespace zel::server::approval
