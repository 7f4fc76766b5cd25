/*
 * Works through a fixed order of checks and turns what it finds into a list of results, which is
 * then formatted, printed and counted. The checks that ask the Gateway share one client with a
 * short timeout. The health request goes first: its outcome decides whether the clock and the
 * signing key are looked at and how far the device check can go, and the clock check needs the
 * Date header the client got with an answer. The remaining checks look at this machine and at the
 * published release, and run in either case.
 */
#include "client/cli/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/look_path.h"
#include "base/strings.h"
#include "client/cli/connect.h"
#include "client/cli/ls.h"
#include "client/device/key_store.h"
#include "client/gateway/client.h"
#include "client/gateway/identity.h"
#include "client/gateway/pins.h"
#include "client/gateway/reach.h"
#include "client/recorder/recorder.h"
#include "client/update/check.h"
#include "client/update/release_index.h"

namespace zel::cli {
namespace {

using Level = Check::Level;

// The Gateway's answers are cut short for a check: it must not hang.
constexpr std::chrono::seconds kCheckTimeout{5};

Check ok(std::string text) { return {Level::kOk, std::move(text), {}}; }
Check warning(std::string text, std::string fix) { return {Level::kWarning, std::move(text), std::move(fix)}; }
Check error(std::string text, std::string fix) { return {Level::kError, std::move(text), std::move(fix)}; }

// Parses "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::int64_t> parseHTTPDate(const std::string& text) {
  // Zeroed first, because strptime fills in just the fields its format names.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last character it matched, so anything left over, as in "... GMT+1",
  // makes the whole header unusable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local zone and shift the result
  // by its offset. The example above gives 784111777.
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string seconds(long long s) { return Sprintf("%lld second%s", s, s == 1 ? "" : "s"); }

// Besides its result it sets `*reachable`, which means "something answered", not "healthy":
// runChecks uses it to decide what else is worth asking.
Check gatewayCheck(gateway::Client& client, const std::string& url, bool* reachable) {
  auto health = client.Health();
  *reachable = false;
  if (!health) {
    // A refusal for being too old is still an answer, so the result is an error while `*reachable`
    // becomes true and the later Gateway checks run.
    if (health.error().Is(gateway::ErrUpdateRequired)) {
      *reachable = true;
      return error("Gateway " + url + " refuses this zel: " + health.error().Text(), "update zel: zel update");
    }
    // This gives a cause and a matching fix when no answer came. Other failures fall through to
    // the general advice below.
    if (auto why = gateway::ExplainUnreachable(health.error())) {
      return error("Gateway " + url + " is unreachable: " + why->cause + " (" + health.error().Text() + ")", why->fix);
    }
    return error("Gateway " + url + " is unreachable: " + health.error().Text(),
                 "check the address (--gateway or ZEL_GATEWAY), the network, and that the Gateway runs");
  }
  *reachable = true;
  std::string detail;
  // Names and values are the Gateway's text, so both are made terminal-safe. Members status "ok"
  // and uptime 12 end up as " (status ok, uptime 12)"; an empty object adds nothing.
  for (const auto& [name, value] : *health) {
    detail += (detail.empty() ? "" : ", ") + TerminalSafe(name) + " " + TerminalSafe(formatValue(value));
  }
  return ok("Gateway " + url + " answers" + (detail.empty() ? "" : " (" + detail + ")"));
}

Check identityCheck(gateway::Client& client, const std::string& url) {
  const std::string path = gateway::knownGatewaysPath();
  // The result has two layers: an error means the pin file could not be read, while an empty
  // optional means it was read and holds no pin for this address.
  auto pin = gateway::findPin(path, url);
  if (!pin) return error("the pinned Gateway keys cannot be read: " + pin.error().Text(), "check " + path);
  auto id = client.FetchGatewayIdentity();
  // Without a pin there is nothing to compare with, so neither outcome here is an error; the fetch
  // just decides which warning is given.
  if (!*pin) {
    if (!id) {
      return warning("the Gateway's signing key is not pinned yet and cannot be fetched: " + id.error().Text(),
                     "the Gateway must serve /v1/gateway/identity; until then answers go unchecked");
    }
    return warning("the Gateway's signing key " + id->SignerID.substr(0, 16) + "... is not pinned yet",
                   "nothing to do: the next zel connect pins it");
  }
  const gateway::GatewayPin& known = **pin;
  // Quoted for the shell because the user is expected to paste the command.
  const std::string reset = "if its key was replaced on purpose: zel trust reset " + shellQuote(url);
  if (!id) {
    // The key may well be unchanged: a Gateway that is down or refuses this
    // zel is no reason to forget it.
    const std::string text = "the Gateway's pinned signing key " + known.KeyID().substr(0, 16) +
                             "... cannot be checked: " + id.error().Text();
    if (auto why = gateway::ExplainUnreachable(id.error())) return error(text, why->fix);
    return error(text, "ask the Gateway's administrators: it must serve /v1/gateway/identity");
  }
  // The whole key and its type are compared. The messages show only 16 characters of the key ids,
  // so equal prefixes on screen would not prove equal keys.
  if (id->Verifier.Type() != known.KeyType || id->PublicKey != known.PublicKey) {
    return error("the Gateway's signing key changed: pinned " + known.KeyID().substr(0, 16) + "..., now " +
                     id->SignerID.substr(0, 16) + "...",
                 reset + "; else do not connect, and tell the Gateway's administrators");
  }
  return ok("the Gateway's signing key " + known.KeyID().substr(0, 16) + "... is pinned and unchanged");
}

// The device key and whether the Gateway knows it.
Check deviceCheck(gateway::Client& client, bool reachable) {
  // Settles a rotation that was cut off before the key is loaded, so that the check judges the key
  // the device will go on using, as runEnroll does before it looks for one.
  device::recoverInterruptedDeviceKeyRotation();
  // Used for the messages and for the mode test below. stat does not expand "~", so with the
  // fallback text that test normally finds no file and is passed over.
  const std::string path = device::softwareKeyPath().value_or("~/.zel/device_key");
  auto signer = device::loadDeviceSigner();
  if (!signer) {
    // Kept apart from other failures because the fix differs: with no key a plain enroll is
    // enough, while an unusable key needs new permissions or a forced replacement.
    if (signer.error().Is(device::errDeviceNotEnrolled)) {
      return error("no device key (" + path + "): this device is not enrolled", "zel enroll");
    }
    return error("the device key " + path + " cannot be used: " + signer.error().Text(),
                 "make it readable by you alone (chmod 600), or make a new one with zel enroll --force");
  }
  const std::string key_id = (*signer)->KeyID();
  struct stat st {};
  // 077 picks the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. A failed
  // stat is no finding, since the signer has already loaded. The warning returns before the
  // Gateway is asked, so enrollment is judged only once the mode is right.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return warning(Sprintf("the device key %s is readable by others (mode %03o)", path.c_str(), st.st_mode & 0777),
                   "chmod 600 " + shellQuote(path));
  }
  if (!reachable) {
    return warning("device key " + key_id.substr(0, 16) + "... present; whether it is enrolled is not known",
                   "check again when the Gateway answers");
  }
  // Listing servers serves as the enrollment test: a list counts as acceptance even when it is
  // empty, and is then reported as "0 servers listed".
  auto servers = client.ListServers(key_id);
  if (!servers) {
    return error("the Gateway does not accept device key " + key_id.substr(0, 16) + "...: " + servers.error().Text(),
                 "ask an administrator to approve this device (zel enroll shows its verification code)");
  }
  return ok(Sprintf("device key %s... present and enrolled (%zu server%s listed)", key_id.substr(0, 16).c_str(),
                    servers->size(), servers->size() == 1 ? "" : "s"));
}

// `missing` is the level to report when the program is absent: runChecks passes an error for ssh,
// which connecting needs, and a warning for scp, which only copying needs.
Check programCheck(const char* name, Level missing, const char* needed_for) {
  auto path = LookPath(name);
  if (!path) {
    return {missing, std::string(name) + " is not found on PATH (" + needed_for + ")",
            std::string("install the OpenSSH client (Debian: apt install openssh-client)")};
  }
  return ok(std::string(name) + " is " + *path);
}

Check sessionsCheck() {
  auto sessions = recorder::sessionsDir();
  if (!sessions) return error("no sessions directory: " + sessions.error().Text(), "set HOME");
  const std::string& dir = *sessions;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // A directory that does not exist yet is fine, as the first recording makes it. Other
    // failures, such as a parent that may not be searched, are errors.
    if (errno != ENOENT) return error("the sessions directory " + dir + " cannot be read", "check its permissions");
    return ok("the sessions directory " + dir + " is made with the first recording");
  }
  // Creating a file in a directory takes both write and search permission, so W_OK alone would
  // pass a directory in which no recording could be made.
  if (!S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0) {
    return error("the sessions directory " + dir + " is not writable: sessions would not be recorded",
                 "make it a directory you own: chmod 700 " + shellQuote(dir));
  }
  return ok("the sessions directory " + dir + " is writable");
}

// Failing to learn the newest version is only a warning, so a machine without access to the
// release server does not fail the whole command for that reason.
Check releaseCheck(const update::Options& opts) {
  auto published = update::fetchPublishedVersion(opts);
  if (!published) {
    return warning("could not check for a newer zel: " + published.error().Text(),
                   "nothing to do now; zel version --check tries again");
  }
  if (update::newerVersion(*published, Version)) {
    return warning("zel " + TerminalSafe(*published) + " is published (this is " + Version + ")", "zel update");
  }
  return ok(std::string("zel ") + Version + " is the newest release");
}

}  // namespace

Check clockCheck(const std::string& date_header, const Time& now) {
  auto server = parseHTTPDate(date_header);
  if (!server) {
    return warning("the clock cannot be compared: the Gateway sent no usable Date header",
                   "nothing to do; certificates fail when the clock is minutes off");
  }
  // Positive means the server is ahead, so this clock is behind. With the server at 1000 and this
  // machine at 955 the skew is 45: "45 seconds behind", a warning.
  long long skew = *server - now.Unix();
  long long off = skew < 0 ? -skew : skew;
  // A second either way is the Date header's own precision.
  std::string text = off <= 1
                         ? std::string("the clock agrees with the Gateway's")
                         : "the clock is " + seconds(off) + (skew > 0 ? " behind" : " ahead of") + " the Gateway's";
  // Both limits belong to the milder level: 30 seconds is still ok, 120 still a warning, 121 an
  // error. An ok result keeps its text, so a drift of 20 seconds is shown all the same.
  if (off <= 30) return ok(text);
  const std::string fix = "set the time automatically (timedatectl set-ntp true)";
  if (off <= 120) return warning(text, fix);
  return error(text + ": certificates may be refused as not yet valid or expired", fix);
}

// The level names are padded to seven characters; with the two spaces after them the text starts
// in column ten, and the nine spaces before "fix:" line up with it.
std::string formatChecks(const std::vector<Check>& checks) {
  std::string out;
  for (const Check& c : checks) {
    const char* level = c.level == Level::kOk ? "ok     " : c.level == Level::kWarning ? "warning" : "error  ";
    out += std::string(level) + "  " + c.text + "\n";
    if (!c.fix.empty()) out += "         fix: " + c.fix + "\n";
  }
  return out;
}

std::vector<Check> runChecks(const Settings& settings, const update::Options& opts) {
  std::vector<Check> checks;
  // The escaped copy is for display in the health check. The client and the pin lookup get the
  // address as configured, since an escaped one could name something else.
  const std::string url = TerminalSafe(settings.gatewayURL);
  auto client = gateway::NewClient(settings.gatewayURL);
  client.SetTimeout(kCheckTimeout);
  bool reachable = false;
  checks.push_back(gatewayCheck(client, url, &reachable));
  if (reachable) {
    // Must come after the health request, which is what gives the client a Date to remember. A
    // missing one becomes empty text, which clockCheck reports as a warning.
    checks.push_back(clockCheck(client.LastDate().value_or(""), Time::Now()));
    checks.push_back(identityCheck(client, settings.gatewayURL));
  }
  // Runs without a Gateway too: presence and permissions of the key can be judged locally, and
  // only the enrollment question stays open.
  checks.push_back(deviceCheck(client, reachable));
  checks.push_back(programCheck("ssh", Level::kError, "zel connect runs it"));
  checks.push_back(programCheck("scp", Level::kWarning, "zel scp runs it"));
  checks.push_back(sessionsCheck());
  checks.push_back(releaseCheck(opts));
  return checks;
}

Result<void> runDoctor(const Settings& settings, std::FILE* out, const update::Options& opts) {
  auto checks = runChecks(settings, opts);
  std::string text = formatChecks(checks);
  // The report is written and flushed before the error is returned, so it comes out ahead of
  // whatever the caller prints for that error.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  int errors = 0;
  // Warnings are not counted: two errors and three warnings give "2 of the checks failed", and
  // warnings alone let the command succeed.
  for (const Check& c : checks) errors += c.level == Level::kError ? 1 : 0;
  if (errors > 0) return Fail(Errorf("%d of the checks failed", errors));
  return {};
}

std::unique_ptr<Command> newDoctorCmd() {
  auto cmd = std::make_unique<Command>("doctor", "Check that zel can work here, and say how to fix what is wrong");
  cmd->Long(
      "Check the Gateway (reachable, healthy, its signing key pinned and unchanged), the clock against the\n"
      "Gateway's, the device key (present, readable, enrolled), ssh and scp, the sessions directory, and\n"
      "whether a newer zel is published. One line per check: ok, warning or error, with a fix.\n"
      "The exit status is 0 unless a check is an error.");
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) { return runDoctor(settings, stdout); });
  return cmd;
}

}  // namespace zel::cli
