// The admin commands. Each opens the state, takes one action through the
// approval service (which records it in the audit trail) and prints the
// outcome.

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "json/writer.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"

namespace zel::server::cmd {
namespace {

// Whole seconds, UTC: "2026-12-15T10:00:00Z"; "-" for no time.
std::string When(const Time& t) {
  if (t.IsZero()) return "-";
  // Rebuilding the time from its Unix seconds drops the fraction and any offset: 12:00:00.7+02:00
  // prints as 10:00:00Z.
  return FormatRFC3339(Time::FromUnix(t.Unix()));
}

// Every stored text is shown through this: most came from a device or a
// requester, and none may move the cursor, recolour the terminal or turn
// the line around.
std::string Safe(std::string_view s) { return TerminalSafe(s); }

// The last lines depend on the device's state: one pending with a code shows how long the code
// lasts, otherwise a recorded decision time shows who decided. A pending device with neither shows
// neither line.
void PrintDevice(std::FILE* out, const store::Device& d) {
  std::fprintf(out, "%s\n", Safe(d.id).c_str());
  std::fprintf(out, "  Name:      %s (%s)\n", Safe(d.name).c_str(), Safe(d.hostname).c_str());
  std::fprintf(out, "  Status:    %s\n", std::string(store::StatusWord(d.status)).c_str());
  std::fprintf(out, "  Key:       %s, %s\n", Safe(d.key_type).c_str(), Safe(d.key_source).c_str());
  std::fprintf(out, "  Enrolled:  %s from %s\n", When(d.enrolled_at).c_str(), Safe(d.address).c_str());
  // Never the verification code: the device is approved by the code its
  // user reads out, which a listing must not let anyone skip.
  if (d.status == store::DeviceStatus::kPending && !d.code.empty()) {
    std::fprintf(out, "  Waiting:   for its code, until %s\n", When(d.code_expires).c_str());
  } else if (!d.decided_at.IsZero()) {
    std::fprintf(out, "  Decided:   %s by %s\n", When(d.decided_at).c_str(), Safe(d.decided_by).c_str());
  }
  if (!d.owner.empty()) std::fprintf(out, "  Owner:     %s\n", Safe(d.owner).c_str());
}

// The approver a command decides as: the person running it, with their
// own account.
Result<std::string> DeciderOf(State& st, const DeciderFlags& f) {
  // Refused before any account is looked up, whoever is named, even the person running the
  // command: a decision in a chosen name needs that person's sign-in, which a command can't check.
  if (!f.as.empty()) {
    return Fail(Errorf("decide as %s in the approvers' pages, signed in as %s", f.as.c_str(), f.as.c_str()));
  }
  const audit::Actor me = AdminActor();
  ZEL_TRY_ASSIGN(auto account, st.accounts->Get(me.Person()));
  // No account at all and an account that only owns devices (approves is false) are refused alike.
  // The message names the command that adds an approver.
  if (!account || !account->approves) {
    return Fail(
        Errorf("%s has no approver account, so decides nothing; an administrator adds one with: "
               "zel-gateway approver add %s",
               me.Person().c_str(), me.Person().c_str()));
  }
  // Callers hand this name to Approve or Deny as the one deciding, next to AdminActor(), which
  // says who ran the command and from where.
  return account->name;
}

// Prints one of two shapes. A pending request shows its approval count, any escalation and its
// expiry, then returns; any other status goes on to the decision and, where there is one, the
// certificate.
void PrintRequest(std::FILE* out, const store::Request& r) {
  std::fprintf(out, "%s\n", Safe(r.id).c_str());
  std::fprintf(out, "  Status:    %s\n", std::string(approval::WireStatus(r)).c_str());
  std::fprintf(out, "  Target:    %s@%s\n", Safe(r.target_user).c_str(), Safe(r.target_host).c_str());
  std::fprintf(out, "  Device:    %s\n", Safe(r.device_id).c_str());
  std::fprintf(out, "  Created:   %s from %s\n", When(r.created_at).c_str(), Safe(r.address).c_str());
  // Stored cleaned; shown terminal-safe all the same.
  if (!r.reason.empty()) std::fprintf(out, "  Reason:    %s\n", Safe(r.reason).c_str());
  if (!r.rule.empty()) std::fprintf(out, "  Rule:      %s\n", Safe(r.rule).c_str());
  if (r.status == store::RequestStatus::kPending) {
    std::fprintf(out, "  Approvals: %lld of %lld\n", static_cast<long long>(r.approvals),
                 static_cast<long long>(r.approvals_needed));
    if (!r.escalated_at.IsZero()) {
      std::fprintf(out, "  Escalated: %s to %s\n", When(r.escalated_at).c_str(), Safe(r.escalate_to).c_str());
    }
    std::fprintf(out, "  Expires:   %s\n", When(r.expires_at).c_str());
    // Stops here because the decision fields below have no meaning until the request leaves the
    // pending state.
    return;
  }
  std::fprintf(out, "  Decided:   %s by %s\n", When(r.decided_at).c_str(), Safe(r.decided_by).c_str());
  if (!r.message.empty()) std::fprintf(out, "  Message:   %s\n", Safe(r.message).c_str());
  // A serial of zero is taken as no certificate, so the serial and validity lines are left out
  // together, as for a denied request that never got one.
  if (r.serial != 0) {
    std::fprintf(out, "  Serial:    %lld\n", static_cast<long long>(r.serial));
    std::fprintf(out, "  Valid:     %s to %s\n", When(r.valid_after).c_str(), When(r.valid_before).c_str());
  }
}

// Joins the ports for display: 22 and 2222 give "22, 2222", and an empty list gives an empty
// string. runServers also measures this text to size its column.
std::string Ports(const std::vector<std::int64_t>& ports) {
  std::string s;
  for (std::int64_t p : ports) s += (s.empty() ? "" : ", ") + std::to_string(p);
  return s;
}

// RFC 3339, or an age ("30m", "2h", "7d", "45s") back from now.
Result<Time> ParseSince(const std::string& s) {
  // Without --since the zero Time is returned, which runAudit passes on as its starting point; it
  // is not an error.
  if (s.empty()) return Time();
  if (auto t = ParseRFC3339(s)) return *t;
  // Tried only after the RFC 3339 form fails. The age is negated and added to the present, so "2h"
  // at 10:00 UTC gives 08:00 UTC.
  if (auto age = ParseAge(s)) return Time::Now().ToUTC().Add(-*age);

  return Fail(Errorf("--since %s: want an RFC 3339 time (2026-12-15T10:00:00Z) or an age (30m, 2h, 7d)", s.c_str()));
}

// Flattens the details to one line of key=value pairs parted by blanks, so a string "late" under
// "reason" and a number 2 under "count" give reason=late count=2. Strings go in without quotes,
// which suits reading rather than parsing; the JSON form keeps the structure. The result is raw,
// and the caller must pass it through Safe before printing.
std::string DetailsText(const json::Object& details) {
  std::string s;
  for (const auto& [k, v] : details) {
    std::string value;
    if (v.IsString()) {
      value = v.AsString();
    } else {
      auto w = json::Write(v);
      // A value that can't be written as JSON shows as "?", so one bad detail doesn't stop the
      // whole listing.
      value = w ? *w : "?";
    }
    if (!s.empty()) s += ' ';
    s.append(k).append("=").append(value);
  }
  return s;
}

}  // namespace

Result<void> runDevices(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->service->Devices());
  if (list.empty()) std::fprintf(out, "No devices.\n");
  for (const store::Device& d : list) PrintDevice(out, d);
  return {};
}

Result<void> runDeviceApprove(const std::string& state, const std::string& code_or_id, const std::string& owner,
                              std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto d, st->service->ApproveDevice(code_or_id, AdminActor(), owner), "approve device");
  // Printed from the device ApproveDevice returned, not from the arguments: the first argument may
  // have been a code, and the ID is worth showing either way.
  std::fprintf(out, "Device approved.\n");
  std::fprintf(out, "  Device ID:  %s\n", Safe(d.id).c_str());
  std::fprintf(out, "  Name:       %s (%s)\n", Safe(d.name).c_str(), Safe(d.hostname).c_str());
  std::fprintf(out, "  Owner:      %s\n", Safe(d.owner).c_str());
  return {};
}

Result<void> runDeviceRevoke(const std::string& state, const std::string& id, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto d, st->service->RevokeDevice(id, AdminActor()), "revoke device");
  // The second half of this message rests on RevokeDevice, which has to deny the pending requests
  // itself; nothing here makes a separate call for them. Change the two together.
  std::fprintf(out, "Device revoked; its pending requests are denied.\n");
  std::fprintf(out, "  Device ID:  %s\n", Safe(d.id).c_str());
  std::fprintf(out, "  Name:       %s (%s)\n", Safe(d.name).c_str(), Safe(d.hostname).c_str());
  return {};
}

Result<void> runDeviceOwner(const std::string& state, const std::string& id, const std::string& owner, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto d, st->service->SetDeviceOwner(id, owner, AdminActor()), "name device owner");
  // Shows the owner as the service returned it, which may be spelled differently from what was
  // typed.
  std::fprintf(out, "Device %s belongs to %s.\n", Safe(d.id).c_str(), Safe(d.owner).c_str());
  return {};
}

Result<void> runRequests(const std::string& state, bool pending, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // Listings show what a poll would: requests past their time are expired.
  if (auto swept = st->service->Sweep(); !swept) {
    // A failed sweep costs only freshness, so the listing goes on with a warning. Requests past
    // their time may then still show as pending. The sweep comes before the list is read, so that
    // what it expires no longer counts as pending there.
    log::Warnf("listing without expiring overdue requests: %s", swept.error().Text().c_str());
  }
  ZEL_TRY_ASSIGN(auto list, st->service->Requests(pending));
  // Each of these texts is itself the format string, so neither may contain a '%'.
  if (list.empty()) std::fprintf(out, pending ? "No pending requests.\n" : "No requests.\n");
  for (const store::Request& r : list) PrintRequest(out, r);
  return {};
}

Result<void> runRequestApprove(const std::string& state, const std::string& id, const DeciderFlags& who,
                               std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // Settled before Approve is called, so someone without an approver account is turned away with
  // the request untouched.
  ZEL_TRY_ASSIGN(auto approver, DeciderOf(*st, who));
  ZEL_TRY_ASSIGN_WRAP(auto r, st->service->Approve(id, approver, AdminActor()), "approve request");
  // Still pending after a successful call means that the rule wants more approvals: with 3 needed
  // and 1 given, this prints "2 more needed". There is no certificate yet, so the serial and
  // validity are not shown.
  if (r.status == store::RequestStatus::kPending) {
    std::fprintf(out, "Approval recorded; %lld more needed.\n",
                 static_cast<long long>(r.approvals_needed - r.approvals));
    std::fprintf(out, "  Request ID:  %s\n", Safe(r.id).c_str());
    std::fprintf(out, "  Rule:        %s\n", Safe(r.rule).c_str());
    return {};
  }
  // Reached for any status but pending, so the message holds only as long as Approve reports every
  // outcome other than pending or approved as an error.
  std::fprintf(out, "Request approved; certificate issued.\n");
  std::fprintf(out, "  Request ID:  %s\n", Safe(r.id).c_str());
  std::fprintf(out, "  Principal:   %s\n", Safe(r.principal).c_str());
  std::fprintf(out, "  Serial:      %lld\n", static_cast<long long>(r.serial));
  std::fprintf(out, "  Valid:       %s to %s\n", When(r.valid_after).c_str(), When(r.valid_before).c_str());
  return {};
}

// Goes through the same approver check as runRequestApprove, but has no partial outcome to report:
// a successful Deny is printed as final.
Result<void> runRequestDeny(const std::string& state, const std::string& id, const std::string& reason,
                            const DeciderFlags& who, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto approver, DeciderOf(*st, who));
  ZEL_TRY_ASSIGN_WRAP(auto r, st->service->Deny(id, reason, approver, AdminActor()), "deny request");
  std::fprintf(out, "Request denied.\n");
  std::fprintf(out, "  Request ID:  %s\n", Safe(r.id).c_str());
  if (!r.message.empty()) std::fprintf(out, "  Message:     %s\n", Safe(r.message).c_str());
  return {};
}

Result<void> runServers(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->service->Servers());
  if (list.empty()) std::fprintf(out, "No servers.\n");
  // Two passes: the first finds the widest name and the widest port list, the second pads each row
  // to them. Widths count bytes of the joined text, so ports 22 and 2222 together need 8.
  std::size_t width = 0, ports_width = 0;
  for (const store::Server& s : list) {
    width = std::max(width, s.name.size());
    ports_width = std::max(ports_width, Ports(s.ports).size());
  }
  for (const store::Server& s : list) {
    // The '*' in the format takes its width from an int argument, hence the casts from size_t.
    std::string line = Sprintf("%-*s  %-*s", static_cast<int>(width), s.name.c_str(), static_cast<int>(ports_width),
                               Ports(s.ports).c_str());
    if (!s.aliases.empty()) line += "  aliases: " + Join(s.aliases, ", ");
    // Cuts the padding that a row without aliases ends in: "22" in a column 8 wide loses its 6
    // trailing blanks. For a row of nothing but blanks, find_last_not_of gives npos, and npos + 1
    // wraps to 0, so the row is emptied rather than the call going out of range.
    line.erase(line.find_last_not_of(' ') + 1);
    std::fprintf(out, "%s\n", line.c_str());
  }
  return {};
}

Result<void> runServerAdd(const std::string& state, const std::string& name, const std::vector<int>& ports,
                          const std::vector<std::string>& aliases, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // Filled by position, so the order here must follow the fields of store::Server. The ports are
  // widened from int to the 64-bit type the store uses.
  store::Server s{name, std::vector<std::int64_t>(ports.begin(), ports.end()), aliases};
  ZEL_TRY_ASSIGN_WRAP(auto added, st->service->AddServer(s, AdminActor()), "add server");
  std::fprintf(out, "Server %s added (port %s", added.name.c_str(), Ports(added.ports).c_str());
  if (!added.aliases.empty()) std::fprintf(out, "; aliases: %s", Join(added.aliases, ", ").c_str());
  std::fprintf(out, ").\n");
  // Only the advice differs: the server is already added, and nothing is set up from here. With
  // binding off, certificates don't name the server yet; with it on, the setup also needs the
  // host's public key.
  if (!st->config.hosts.bind) {
    std::fprintf(out, "Set it up with 'zel-gateway host setup %s'; certificates name it once [hosts] bind = true.\n",
                 added.name.c_str());
  } else {
    std::fprintf(out,
                 "Set it up with 'zel-gateway host setup %s --host-key FILE' (its host's public key) to take its "
                 "certificates.\n",
                 added.name.c_str());
  }
  return {};
}

Result<void> runServerRemove(const std::string& state, const std::string& name, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_WRAP(st->service->RemoveServer(name, AdminActor()), "remove server");
  // RemoveServer gives back no record, so the name shown is the one typed.
  std::fprintf(out, "Server %s removed.\n", name.c_str());
  return {};
}

Result<void> runAudit(const std::string& state, const std::string& since, bool as_json, std::FILE* out) {
  // Parsed before the state is opened, so a mistyped --since fails without touching it.
  ZEL_TRY_ASSIGN(auto from, ParseSince(since));
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto events, st->service->Audit(from, 1'000'000));
  // With no events nothing is printed, not even a line saying so, which leaves the JSON output
  // empty rather than mixed with prose.
  for (const store::AuditEvent& e : events) {
    if (as_json) {
      // One object to a line, each written on its own. Texts go in as stored, without Safe, so a
      // parser gets the real values, and the time isn't cut to whole seconds as When does. The ID
      // passes through a double, which is exact up to 2^53.
      json::Object o{{"id", static_cast<double>(e.id)},
                     {"at", FormatRFC3339(e.at.ToUTC())},
                     {"action", e.action},
                     {"actor", e.actor},
                     {"address", e.address},
                     {"subject", e.subject},
                     {"details", e.details}};
      ZEL_TRY_ASSIGN(auto line, json::Write(o));
      std::fprintf(out, "%s\n", line.c_str());
    } else {
      // The widths are minimums: "request.created" (15 characters) is padded to 18, while
      // "approver.password_changed" (25) pushes the rest of its row 7 to the right and is not cut.
      std::fprintf(out, "%s  %-18s  %-20s  %-15s  %s  %s\n", When(e.at).c_str(), Safe(e.action).c_str(),
                   Safe(e.actor).c_str(), Safe(e.address).c_str(), Safe(e.subject).c_str(),
                   Safe(DetailsText(e.details)).c_str());
    }
  }
  return {};
}

Result<void> runCaKey(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // Prints the user CA's public line alone, with the default comment, ready for a server's
  // TrustedUserCAKeys file. A host CA, if the state has one, isn't shown.
  std::fprintf(out, "%s\n", st->ca->UserCA().PublicKeyLine().c_str());
  return {};
}

}  // namespace zel::server::cmd
