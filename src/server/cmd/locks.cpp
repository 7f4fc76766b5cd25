// zel-gateway lock, unlock, locks and krl: stopping a person, a device or a
// host from getting certificates, and how far the revocation list has
// reached the hosts.

#include <CLI/CLI.hpp>

#include "base/strings.h"
#include "server/approval/lock.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/hosts/setup_script.h"

namespace zel::server::cmd {
namespace {

// Whole seconds, UTC; "-" for no time.
std::string when(const Time& t) {
  if (t.IsZero()) return "-";
  return FormatRFC3339(Time::FromUnix(t.Unix()));
}

// "45s", "12m", "3h20m", "2d4h".
std::string age(std::chrono::seconds s) {
  // A time slightly in the future, as when another machine's clock runs ahead, gives a negative
  // count; it is shown as "0s".
  const long long n = std::max<long long>(0, s.count());
  if (n < 60) return Sprintf("%llds", n);
  if (n < 3600) return Sprintf("%lldm", n / 60);
  // Division drops what is left over, and a zero second part is left out: 12000 s gives 12000 /
  // 3600 = 3 and 12000 % 3600 / 60 = 20, so "3h20m", while 7200 s gives "2h".
  if (n < 86400)
    return n % 3600 / 60 == 0 ? Sprintf("%lldh", n / 3600) : Sprintf("%lldh%lldm", n / 3600, n % 3600 / 60);
  // The same with days and hours: 187200 s is 2 days with 14400 s over, which makes "2d4h".
  // Minutes are no longer shown at this size.
  return n % 86400 / 3600 == 0 ? Sprintf("%lldd", n / 86400) : Sprintf("%lldd%lldh", n / 86400, n % 86400 / 3600);
}

}  // namespace

// Accepts what ParseAge reads, but only above zero. Zero is the length runLock passes on when no
// --for was given, so "0m" has to be refused here rather than be taken for a lock without an end.
Result<std::chrono::seconds> parseLockDuration(std::string_view text) {
  auto d = ParseAge(text);
  if (!d || d->count() <= 0) {
    return Fail(Errorf("--for %s: want a number and a unit, as 30m, 8h or 7d", std::string(text).c_str()));
  }
  // The limit is 24 h * 3650 = 87600 hours, leap days not counted; exactly 3650d still passes.
  if (*d > std::chrono::hours(24) * 3650) return Fail(Errorf("--for %s: at most ten years", std::string(text).c_str()));
  return *d;
}

// Opens the state afresh on each call and hands back only the list's bytes, without its version or
// count. The opened state is closed again on return.
Result<Bytes> currentRevocationList(const std::string& state) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto krl, st->service->RevocationList(), "the current revocation list");
  return std::move(krl.bytes);
}

// Locks a target and reports the certificates this revoked. The kind and the duration are checked
// before the state is opened, so a mistyped argument fails without touching the database.
Result<void> runLock(const std::string& state, const std::string& kind, const std::string& name,
                     const std::string& duration, const std::string& reason, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto k, approval::ParseLockKind(kind));
  // Stays zero when the duration is empty, which asks for a lock that lasts until somebody lifts
  // it.
  std::chrono::seconds length{0};
  if (!duration.empty()) {
    ZEL_TRY_ASSIGN(length, parseLockDuration(duration));
  }
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto locked, st->service->AddLock(k, name, length, reason, AdminActor()), "lock");
  const store::Lock& l = locked.lock;
  // The text is taken from the stored lock, not from the arguments, so it shows the end the
  // service settled on. The temporary string behind c_str() lives until fprintf returns, which is
  // why it may be built in place.
  std::fprintf(out, "Locked %s %s %s.\n", l.kind.c_str(), TerminalSafe(l.name).c_str(),
               l.until.IsZero() ? "until unlocked" : ("until " + when(l.until)).c_str());
  std::fprintf(out, "  Reason:   %s\n", TerminalSafe(l.reason).c_str());
  std::vector<std::string> serials;
  for (std::int64_t s : locked.revoked) serials.push_back(std::to_string(s));
  if (serials.empty()) {
    std::fprintf(out, "  Revoked:  no live certificates\n");
  } else {
    std::fprintf(out, "  Revoked:  %zu live certificate%s (serial %s); hosts refuse them once they fetch the list\n",
                 serials.size(), serials.size() == 1 ? "" : "s", Join(serials, ", ").c_str());
  }
  return {};
}

// Lifts the locks on the target and prints how many there were, since one name can carry several.
// The kind printed is the argument itself, which ParseLockKind has accepted by then.
Result<void> runUnlock(const std::string& state, const std::string& kind, const std::string& name, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto k, approval::ParseLockKind(kind));
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto n, st->service->LiftLock(k, name, AdminActor()), "unlock");
  std::fprintf(out, "Unlocked %s %s (%lld lock%s lifted).\n", kind.c_str(), TerminalSafe(name).c_str(),
               static_cast<long long>(n), n == 1 ? "" : "s");
  return {};
}

// An empty list prints its one line and then passes through the loop without effect, so it needs
// no early return.
Result<void> runLocks(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->service->Locks());
  if (list.empty()) std::fprintf(out, "No locks in force.\n");
  for (const store::Lock& l : list) {
    std::fprintf(out, "%s %s\n", TerminalSafe(l.kind).c_str(), TerminalSafe(l.name).c_str());
    std::fprintf(out, "  Reason:  %s\n", TerminalSafe(l.reason).c_str());
    std::fprintf(out, "  By:      %s at %s\n", TerminalSafe(l.by).c_str(), when(l.created_at).c_str());
    std::fprintf(out, "  Until:   %s\n", l.until.IsZero() ? "unlocked" : when(l.until).c_str());
  }
  return {};
}

// Compares the current list with what each host last fetched. The interval comes from the caller
// because the result depends on it: it has to match the one the hosts were set up with, or the
// stale marks mislead.
Result<void> runKrl(const std::string& state, const std::string& interval, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto every, hosts::ParseInterval(interval));
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // The list is read before the fetches, so a host that takes a newer version in between can show
  // a higher number than the heading. The test below uses <, and does not flag such a host.
  ZEL_TRY_ASSIGN(auto krl, st->service->RevocationList());
  ZEL_TRY_ASSIGN(auto fetches, st->service->KrlFetches());
  std::fprintf(out, "Revocation list version %lld: %zu certificate%s revoked.\n", static_cast<long long>(krl.version),
               krl.revoked, krl.revoked == 1 ? "" : "s");
  if (fetches.empty()) {
    std::fprintf(out, "No host has fetched it yet.\n");
    return {};
  }
  // A host that missed three fetches in a row is flagged: its sshd may
  // still take certificates revoked since.
  const std::chrono::seconds stale = 3 * every;
  // With the default interval of 5m the limit is 15m: a fetch 900 s ago is not yet stale, one 901
  // s ago is.
  std::fprintf(out, "Hosts (fetching every %s; stale after %s):\n", age(every).c_str(), age(stale).c_str());
  // The column width is measured on the names after TerminalSafe, the form that is printed; the
  // raw name could have another length and break the alignment.
  std::size_t width = 0;
  // Hosts name themselves when they fetch: shown terminal-safe.
  std::vector<std::string> names;
  for (const store::KrlFetch& f : fetches) {
    names.push_back(TerminalSafe(f.host));
    width = std::max(width, names.back().size());
  }
  // Taken once, so that all the rows are measured against the same moment.
  const Time now = Time::Now();
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    const store::KrlFetch& f = fetches[i];
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(f.at));
    std::string flags;
    // The two flags are independent. A host can be behind but fetching on time, when the list
    // changed after its last fetch, or stale while its version is still the current one.
    if (f.version < krl.version) flags += Sprintf("  (behind: version %lld)", static_cast<long long>(krl.version));
    if (since > stale) flags += "  STALE";
    std::fprintf(out, "  %-*s  fetched %s (%s ago), version %lld, from %s%s\n", static_cast<int>(width),
                 names[i].c_str(), when(f.at).c_str(), age(since).c_str(), static_cast<long long>(f.version),
                 TerminalSafe(f.address).c_str(), flags.c_str());
  }
  return {};
}

// Adds lock, unlock, locks and krl to the parser. The callbacks run later, during the parse, and
// keep references to state and result, so both must outlive it.
void addRevocationCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out) {
  // This helper captures by reference and is used only while the function runs. The callbacks
  // below outlive the function's locals, so they list their captures and hold flags by value.
  auto with_state = [&](CLI::App* sub) {
    sub->add_option("--state", state, "State directory")->capture_default_str();
    return sub;
  };
  // Owned by the parser, which outlives the callbacks.
  struct Flags {
    std::string kind, name, duration, reason, interval = "5m";
  };
  // The subcommands share one set of flags. That works because a command line selects just one of
  // them, so KIND and NAME are never filled twice.
  auto flags = std::make_shared<Flags>();
  auto target = [flags](CLI::App* sub) {
    sub->add_option("KIND", flags->kind, "user, device or host")
        ->required()
        ->check(CLI::IsMember({"user", "device", "host"}));
    sub->add_option("NAME", flags->name, "A device's owner, a device ID (or 8+ digits of it), or a host name")
        ->required();
    return sub;
  };
  auto* lock = target(with_state(
      app.add_subcommand("lock", "Refuse certificates for a user, device or host, and revoke its live ones")));
  lock->add_option("--for", flags->duration, "End the lock by itself after this long (30m, 8h, 7d)");
  lock->add_option("--reason", flags->reason, "Why; shown to whoever is refused")->required();
  lock->callback([&state, &result, out, flags] {
    result = runLock(state, flags->kind, flags->name, flags->duration, flags->reason, out);
  });
  auto* unlock = target(with_state(app.add_subcommand("unlock", "End the locks on a user, device or host")));
  unlock->callback([&state, &result, out, flags] { result = runUnlock(state, flags->kind, flags->name, out); });
  auto* locks = with_state(app.add_subcommand("locks", "List the locks in force"));
  locks->callback([&state, &result, out] { result = runLocks(state, out); });
  auto* krl = with_state(app.add_subcommand(
      "krl", "Show the revocation list's version and, per host, its last fetch (stale hosts flagged)"));
  // The default shown in the help is the "5m" that Flags starts with, so runKrl gets a usable
  // interval when the option is left out.
  krl->add_option("--interval", flags->interval, "The hosts' fetch interval (as given to host setup)")
      ->capture_default_str();
  krl->callback([&state, &result, out, flags] { result = runKrl(state, flags->interval, out); });
}

}  // namespace zel::server::cmd
