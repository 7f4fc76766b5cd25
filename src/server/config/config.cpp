/*
 * Turns the TOML text of a configuration into a checked Config, and writes the commented default
 * file. LoadConfig reads a file and hands its text to ParseConfig, whose root table FromTable
 * copies into a Config that starts at the defaults. Plain sections go through a handler found by
 * name; [[policy]] and [[webhook]] entries are set aside until the sections are in, because a
 * rule's checks use [requests]. A mistake ends the load with an error, while settings that are
 * merely unwise are collected in the Config's warnings. The matching, address and version helpers
 * at the end keep no state.
 */
#include "server/config/config.h"

#include <toml++/toml.h>
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/time.h"
#include "server/config/identity_provider.h"
#include "server/config/reader.h"

namespace zel::server::config {
namespace {

// An exact, case-sensitive search of kCertificateExtensions, shared by [certificates] and the
// rules, so "permit-x11-forwarding" is unknown where "permit-X11-forwarding" is listed.
bool knownExtension(std::string_view e) {
  return std::find(kCertificateExtensions.begin(), kCertificateExtensions.end(), e) != kCertificateExtensions.end();
}

// A pattern of host or user names: no control characters, not empty.
bool GoodPattern(std::string_view p) {
  // The limit counts bytes, and 0x20 itself is excluded, so a space fails too. Without the cast to
  // unsigned, bytes from 0x80 up would be negative where char is signed and would fail the
  // comparison; with it, UTF-8 text passes.
  return !p.empty() && p.size() <= 255 &&
         std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// A group name as approver accounts carry it.
bool GoodGroup(std::string_view g) {
  // The ranges are spelled out so that the answer does not depend on the locale, as isalnum's
  // would. ReadRule holds rule names and escalate_to to the same form, which also keeps them free
  // of spaces and quotes.
  return !g.empty() && g.size() <= 64 && std::all_of(g.begin(), g.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A login a rule grants: a user name as hosts know it.
bool GoodLogin(std::string_view l) {
  // A leading '-' is refused because command-line tools would take such a login for an option.
  // kOwnerLogin does not come through here: ReadRule compares it first and calls this for the
  // other logins.
  return !l.empty() && l.size() <= 32 && l.front() != '-' && std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Why a time-out or an escalation this late helps nobody: the requester's
// zel has stopped waiting by then, and reports its own time-out.
std::string OutlivesClient(std::string_view key, std::chrono::seconds v) {
  // Only builds the text; the callers compare with kClientWait themselves and put the section or
  // the rule's name in front. The casts are there because the type behind a seconds count is up to
  // the library, and %lld needs exactly a long long.
  return Sprintf(
      "%s = %lld is not before zel gives up waiting (%llds): the requester sees \"timeout waiting for "
      "approval\" instead of the outcome",
      std::string(key).c_str(), static_cast<long long>(v.count()), static_cast<long long>(kClientWait.count()));
}

// A deadline as clients show it: a date (2027-01-31) or an RFC 3339 time.
bool GoodDeadline(std::string_view d) {
  // A bare date is completed to midnight UTC, so one parser judges both forms: "2027-01-31" is
  // tried as "2027-01-31T00:00:00Z". Ten characters that do not parse fall through to the next
  // line, which turns them down by their length.
  if (d.size() == 10 && ParseRFC3339(std::string(d) + "T00:00:00Z")) return true;
  return d.size() > 10 && ParseRFC3339(d).has_value();
}

// [web] public_url: https://HOST[:PORT][/PATH], kept without a trailing '/'.
Result<std::string> PublicURL(std::string_view url) {
  // Returns a string of its own, not a view, because the caller assigns the result over the very
  // setting that `url` points into.
  auto bad = [&](const char* why) { return Fail(Errorf("web.public_url %s: %s", Quote(url).c_str(), why)); };
  if (!url.starts_with("https://")) return bad("must be an https:// address");
  std::string_view rest = url.substr(8);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.starts_with(':')) return bad("has no host");
  // Looks at the part before the first '/' alone, so an '@' further on in the path is allowed.
  if (host.find('@') != std::string_view::npos) return bad("must not carry a user or password");
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("must not carry a query or fragment");
  if (!std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; })) {
    return bad("must not hold spaces or control characters");
  }
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A relying party ID: a DNS name (letters, digits, '-', dots between
// labels), not an IPv4 address, lower case as browsers compare it.
bool GoodRelyingPartyID(std::string_view id) {
  // The tests on the first and last character come before the loop for a reason: with no dot in
  // front, id[i - 1] below is never read at i = 0.
  if (id.empty() || id.size() > 253 || id.front() == '.' || id.back() == '.') return false;
  bool letter = false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    if (ch == '.' && id[i - 1] == '.') return false;
    if (ch >= 'a' && ch <= 'z') letter = true;
    if (!(ch >= 'a' && ch <= 'z') && !(ch >= '0' && ch <= '9') && ch != '-' && ch != '.') return false;
  }
  return letter;
}

// One [[policy]] entry.
Result<Rule> ReadRule(const toml::table& t, const std::string& source, std::size_t index, Config& c) {
  // Reads one rule and then checks how its settings fit together. `c` must already hold
  // [requests], whose pending time-out stands in where the rule sets none; the function adds to
  // c.warnings and leaves it to the caller to append the rule to c.policy.
  Rule rule;
  // Kept because FromTable reports repeated names and missing passkey hosts after this reader is
  // gone, and needs a line to point at.
  rule.line = static_cast<int>(t.source().begin.line);
  // Entries are counted from 1 in messages: the first [[policy]] table, index 0, is "policy[1]".
  TableReader r(t, source, Sprintf("policy[%zu]", index + 1));
  r.Text("name", rule.name);
  r.TextList("hosts", rule.hosts);
  r.TextList("users", rule.users);
  r.Int("approvals", rule.approvals, 1, 10);
  r.TextList("groups", rule.groups);
  r.Bool("auto_approve", rule.auto_approve);
  r.Bool("require_reason", rule.require_reason);
  // 0 stands for no escalation, and likewise no reuse for reuse_seconds below; the checks further
  // down test count() against 0 to see whether either is in use.
  r.Seconds("escalate_after_seconds", rule.escalate_after, 0, 7 * 86400);
  r.Text("escalate_to", rule.escalate_to);
  // Read as an optional so that "not set" stays apart from a number: an unset time-out falls back
  // to the one in [requests], both here and in the warning that is given only for a rule's own
  // value.
  r.OptSeconds("pending_timeout_seconds", rule.pending_timeout, 10, 7 * 86400);
  r.OptSeconds("validity_seconds", rule.validity, 10, 7 * 86400);
  r.TextList("logins", rule.logins);
  r.OptTextList("extensions", rule.extensions);
  r.Seconds("reuse_seconds", rule.reuse, 0, 86400);
  r.Int("reuse_max", rule.reuse_max, 1, 1000);
  r.Text("approve_with", rule.approve_with);
  // None of the reads above is checked on its own, so an error can only come out of Done(). It has
  // to run before the values are compared with one another, or a misread setting would be reported
  // as a conflict.
  ZEL_TRY(r.Done());
  // Points an error at the line of the setting named, or at the start of the rule's table when the
  // key is empty, as for a missing name that has no line.
  auto bad = [&](std::string_view key, const std::string& why) {
    return Fail(r.At(key.empty() ? t.source() : r.Where(key), why));
  };
  if (rule.name.empty()) return bad("", "policy rule without a name");
  if (!GoodGroup(rule.name))
    return bad("name", "policy rule name " + Quote(rule.name) + ": letters, digits, - _ . only");
  // Both lists must name something, since a rule matches on hosts and users together. The pairs
  // hold pointers, so the loop checks the rule's own lists without copying them.
  for (auto [key, list] : {std::pair{"hosts", &rule.hosts}, std::pair{"users", &rule.users}}) {
    if (list->empty()) return bad(key, "policy rule " + Quote(rule.name) + ": " + key + " is empty");
    for (const std::string& p : *list) {
      if (!GoodPattern(p)) return bad(key, "policy rule " + Quote(rule.name) + ": bad pattern " + Quote(p));
    }
  }
  for (const std::string& g : rule.groups) {
    if (!GoodGroup(g)) return bad("groups", "policy rule " + Quote(rule.name) + ": bad group name " + Quote(g));
  }
  for (const std::string& l : rule.logins) {
    // The placeholder for the owner's name is compared first, because it is not itself a user name
    // GoodLogin would have to accept.
    if (l != kOwnerLogin && !GoodLogin(l)) {
      return bad("logins", "policy rule " + Quote(rule.name) + ": bad login " + Quote(l) + " (a user name, or " +
                               std::string(kOwnerLogin) + ")");
    }
  }
  // An unset list and an empty one differ: unset leaves the choice to [certificates], while an
  // empty list passes this check and stays set, with nothing in it.
  if (rule.extensions) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& e : *rule.extensions) {
      // insert().second is false when the name was there already, so one condition catches both
      // mistakes. The order matters little: an unknown name fails before it is inserted.
      if (!knownExtension(e) || !seen.insert(e).second) {
        return bad("extensions", "policy rule " + Quote(rule.name) + ": unknown or repeated extension " + Quote(e));
      }
    }
  }
  if (rule.approve_with != kApproveWithSession && rule.approve_with != kApproveWithPasskey) {
    return bad("approve_with", "policy rule " + Quote(rule.name) + ": approve_with is \"session\" or \"passkey\"");
  }
  // With auto_approve nobody approves, so there would be no moment at which the passkey could be
  // asked for. Refusing the pair keeps a rule from looking stricter than it is.
  if (rule.approve_with == kApproveWithPasskey && rule.auto_approve) {
    return bad("approve_with", "policy rule " + Quote(rule.name) + ": auto_approve leaves no approval for a passkey");
  }
  // Asks the table whether reuse_max was written, because rule.reuse_max holds a default and
  // cannot tell. Writing the default value without reuse_seconds is therefore refused as well, and
  // so is reuse_max beside reuse_seconds = 0.
  if (t.get("reuse_max") != nullptr && rule.reuse.count() == 0) {
    return bad("reuse_max", "policy rule " + Quote(rule.name) + ": reuse_max needs reuse_seconds");
  }
  if (rule.auto_approve && rule.reuse.count() != 0) {
    return bad("reuse_seconds", "policy rule " + Quote(rule.name) + ": auto_approve needs no reuse window");
  }
  // approvals is judged by value, not by presence: "approvals = 1" beside auto_approve passes,
  // "approvals = 2" does not. An escalation of 0 seconds counts as none.
  if (rule.auto_approve && (rule.approvals != 1 || !rule.groups.empty() || rule.escalate_after.count() != 0)) {
    return bad("auto_approve", "policy rule " + Quote(rule.name) +
                                   ": auto_approve leaves nothing to approve; drop approvals, groups and escalation");
  }
  // True when exactly one of the two is set. The error then points at the one that was written:
  // escalate_after_seconds = 90 alone is reported at its own line, as escalate_to has no line to
  // show.
  if ((rule.escalate_after.count() != 0) != !rule.escalate_to.empty()) {
    return bad(rule.escalate_to.empty() ? "escalate_after_seconds" : "escalate_to",
               "policy rule " + Quote(rule.name) + ": escalate_after_seconds and escalate_to go together");
  }
  if (!rule.escalate_to.empty() && !GoodGroup(rule.escalate_to)) {
    return bad("escalate_to", "policy rule " + Quote(rule.name) + ": bad group name " + Quote(rule.escalate_to));
  }
  // The time-out that will hold for this rule: its own or else the one of [requests], which is why
  // FromTable reads the rules after the sections. With 240 s, an escalation at 240 is refused and
  // one at 239 passes, since at 240 the request has expired and nobody is left to tell.
  auto timeout = rule.pending_timeout.value_or(c.requests.pending_timeout);
  if (rule.escalate_after.count() != 0 && rule.escalate_after >= timeout) {
    return bad("escalate_after_seconds", "policy rule " + Quote(rule.name) +
                                             ": escalate_after_seconds must be shorter than the pending time-out (" +
                                             std::to_string(timeout.count()) + "s)");
  }
  // The default time-out is judged once, at its own line.
  if (rule.pending_timeout && *rule.pending_timeout >= kClientWait) {
    // A warning and not an error: the Gateway can work with such a rule, it is just the requester
    // who misses the outcome. The text is stored with its place in the file, so it can be shown
    // later without the reader.
    c.warnings.push_back(
        r.At(r.Where("pending_timeout_seconds"), "policy rule " + Quote(rule.name) + ": " +
                                                     OutlivesClient("pending_timeout_seconds", *rule.pending_timeout))
            .Text());
  }
  // An escalation this late implies a time-out that is later still, as the check above made sure.
  // With a client wait of 300 s, a rule with escalate_after_seconds = 400 and
  // pending_timeout_seconds = 600 gets both warnings.
  if (rule.escalate_after >= kClientWait) {
    c.warnings.push_back(
        r.At(r.Where("escalate_after_seconds"),
             "policy rule " + Quote(rule.name) + ": " + OutlivesClient("escalate_after_seconds", rule.escalate_after))
            .Text());
  }
  return rule;
}

// One [[webhook]] entry.
Result<Webhook> ReadWebhook(const toml::table& t, const std::string& source, std::size_t index) {
  // Reads one receiver and checks its address and its secret's source. The secret itself is not
  // opened here: a wrong file name or an unset environment variable passes this function.
  Webhook w;
  w.line = static_cast<int>(t.source().begin.line);
  TableReader r(t, source, Sprintf("webhook[%zu]", index + 1));
  r.Text("url", w.url);
  r.Text("secret_file", w.secret_file);
  r.Text("secret_env", w.secret_env);
  r.TextList("events", w.events);
  r.Int("attempts", w.attempts, 1, 20);
  r.Seconds("timeout_seconds", w.timeout, 1, 60);
  ZEL_TRY(r.Done());
  // The address is not repeated in errors: a receiver's address may hold a
  // token of its own.
  std::string_view url = w.url;
  std::string_view rest;
  bool tls = url.starts_with("https://");
  if (tls) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return Fail(r.At(r.Where("url"), "webhook url must be an https:// address"));
  }
  // The host ends at '/', '?' or '#', whichever comes first, so an address with a query and no
  // path is still cut in the right place and an '@' inside the query is not taken for a user.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) {
    return Fail(r.At(r.Where("url"), "webhook url must not carry a user or password"));
  }
  // Cuts off a port but leaves an IPv6 address whole: a ':' with a ']' after it lies inside the
  // brackets. "[::1]:8080" becomes "[::1]", "[::1]" stays as it is, and "localhost:8080" becomes
  // "localhost".
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail(r.At(r.Where("url"), "webhook url has no host"));
  // Plain HTTP would carry the event's details over the network for others to read; to a loopback
  // address they stay on the machine.
  if (!tls && !net::IsLoopbackHost(host)) {
    return Fail(r.At(r.Where("url"), "webhook url must be https:// (plain http:// only to a loopback address)"));
  }
  // Equal means both are empty or both are set, and either is refused: with none there is nothing
  // to sign with, and with two it would be unclear which one counts.
  if (w.secret_file.empty() == w.secret_env.empty()) {
    return Fail(r.At(t.source(), "webhook needs one of secret_file and secret_env"));
  }
  for (const std::string& e : w.events) {
    if (std::find(kWebhookEvents.begin(), kWebhookEvents.end(), e) == kWebhookEvents.end()) {
      return Fail(r.At(r.Where("events"), "webhook: unknown event " + Quote(e)));
    }
  }
  return w;
}

// Fills a Config from the parsed root table. The order is fixed: sections, then rules, then the
// checks that need both (passkeys, unlisted hosts), then webhooks. The Config is returned only
// when everything passed, so a caller does not see a half-read one.
Result<Config> FromTable(const toml::table& root, const std::string& source) {
  Config c;
  // Where [hosts] named the unlisted hosts' rule, for the check made once
  // the rules are read ("FILE:LINE: ").
  Error hosts_at = Error::New(source + ":1: ");
  using Reader = std::function<Result<void>(TableReader&)>;
  // One handler per plain section, by its name. A section the file leaves out runs no handler and
  // keeps the defaults, so checks inside a handler do not judge defaults in that case. The
  // handlers hold `c` and hosts_at by reference and must not outlive this call. A new section
  // needs an entry here, or the loop below refuses it as unknown.
  const std::map<std::string, Reader, std::less<>> tables = {
      {"server",
       [&](TableReader& r) -> Result<void> {
         r.Text("listen", c.server.listen);
         r.Text("tls_cert", c.server.tls_cert);
         r.Text("tls_key", c.server.tls_key);
         r.Bool("allow_plain_http", c.server.allow_plain_http);
         r.Int("threads", c.server.threads, 1, 256);
         r.Seconds("connection_timeout_seconds", c.server.connection_timeout, 1, 3600);
         r.Int("max_connections", c.server.max_connections, 1, 100000);
         r.Int("max_connections_per_address", c.server.max_connections_per_address, 0, 100000);
         r.Seconds("request_timeout_seconds", c.server.request_timeout, 1, 3600);
         r.Seconds("first_request_timeout_seconds", c.server.first_request_timeout, 1, 3600);
         r.Text("tls_priorities", c.server.tls_priorities);
         r.Int("write_threads", c.server.write_threads, 1, 256);
         r.Int("write_queue", c.server.write_queue, 0, 100000);
         r.Int("pending_answer_ms", c.server.pending_answer_ms, 0, 60000);
         r.Int("log_successes", c.server.log_successes, 0, 1000000);
         ZEL_TRY(r.Done());
         if (c.server.tls_priorities.empty()) {
           return Fail(r.At(r.Where("tls_priorities"), "server.tls_priorities is empty"));
         }
         // Parsed only to find mistakes while the line is known; the text is what the Config
         // keeps. Port 0 passes.
         if (auto hp = ParseHostPort(c.server.listen); !hp) return Fail(r.At(r.Where("listen"), hp.error().Text()));
         // Both or neither: a certificate without its key cannot serve TLS, and falling back to
         // plain HTTP would hide the slip.
         if (c.server.tls_cert.empty() != c.server.tls_key.empty()) {
           return Fail(r.At(r.Where("tls_cert"), "server.tls_cert and server.tls_key go together"));
         }
         return {};
       }},
      {"clients",
       [&](TableReader& r) -> Result<void> {
         r.Text("min_version", c.clients.min_version);
         r.Text("announce_version", c.clients.announce_version);
         r.Text("announce_deadline", c.clients.announce_deadline);
         ZEL_TRY(r.Done());
         // Comparing a version with itself is a test of its form: CompareVersions gives no value
         // for text it cannot parse, and an optional holding 0 for text it can, which counts as
         // true. An empty setting means that none is set.
         for (auto [key, v] : {std::pair{"min_version", &c.clients.min_version},
                               std::pair{"announce_version", &c.clients.announce_version}}) {
           if (!v->empty() && !CompareVersions(*v, *v)) {
             return Fail(r.At(r.Where(key), "clients." + std::string(key) + " " + Quote(*v) + " is not a version"));
           }
         }
         // It goes into a header as it is written: nothing but a date or a time.
         if (const std::string& d = c.clients.announce_deadline; !d.empty() && !GoodDeadline(d)) {
           return Fail(r.At(r.Where("announce_deadline"), "clients.announce_deadline " + Quote(d) +
                                                              " is not a date (2027-01-31) or an RFC 3339 time"));
         }
         return {};
       }},
      {"enrollment",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("code_ttl_seconds", c.enrollment.code_ttl, 30, 7 * 86400);
         r.Int("rate_per_minute", c.enrollment.rate_per_minute, 1, 100000);
         r.Int("rate_burst", c.enrollment.rate_burst, 1, 100000);
         r.Bool("require_proof", c.enrollment.require_proof);
         r.Int("max_pending", c.enrollment.max_pending, 1, 1000000);
         r.Int("max_pending_per_network", c.enrollment.max_pending_per_network, 1, 1000000);
         r.Seconds("expired_kept_seconds", c.enrollment.expired_kept, 0, 30 * 86400);
         r.Text("sign_in", c.enrollment.sign_in);
         ZEL_TRY(r.Done());
         const std::string& s = c.enrollment.sign_in;
         // Compared exactly, so "Wait" is refused and does not quietly act as one of the three.
         if (s != kSignInOff && s != kSignInWait && s != kSignInApprove) {
           return Fail(r.At(r.Where("sign_in"), "enrollment.sign_in must be \"off\", \"wait\" or \"approve\""));
         }
         return {};
       }},
      {"devices",
       [&](TableReader& r) -> Result<void> {
         r.TextList("approver_groups", c.devices.approver_groups);
         ZEL_TRY(r.Done());
         for (const std::string& g : c.devices.approver_groups) {
           if (!GoodGroup(g)) {
             return Fail(r.At(r.Where("approver_groups"), "devices.approver_groups: bad group name " + Quote(g)));
           }
         }
         return {};
       }},
      {"requests",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("pending_timeout_seconds", c.requests.pending_timeout, 10, 86400);
         r.Seconds("clock_skew_seconds", c.requests.clock_skew, 1, 3600);
         r.Int("rate_per_minute", c.requests.rate_per_minute, 1, 100000);
         r.Int("rate_burst", c.requests.rate_burst, 1, 100000);
         ZEL_TRY(r.Done());
         // Equal counts as too late: when both run out at the same moment the requester may stop
         // waiting before the answer arrives. The rules rely on this warning and do not repeat it
         // for the time-out they inherit.
         if (c.requests.pending_timeout >= kClientWait) {
           c.warnings.push_back(
               r.At(r.Where("pending_timeout_seconds"),
                    "requests." + OutlivesClient("pending_timeout_seconds", c.requests.pending_timeout))
                   .Text());
         }
         return {};
       }},
      {"certificates",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("validity_seconds", c.certificates.validity, 10, 7 * 86400);
         r.Seconds("backdate_seconds", c.certificates.backdate, 0, 3600);
         r.TextList("extensions", c.certificates.extensions);
         r.Bool("pin_source_address", c.certificates.pin_source_address);
         ZEL_TRY(r.Done());
         for (const std::string& e : c.certificates.extensions) {
           if (!knownExtension(e)) {
             return Fail(r.At(r.Where("extensions"), "certificates.extensions: unknown extension " + Quote(e)));
           }
         }
         return {};
       }},
      {"hosts",
       [&](TableReader& r) -> Result<void> {
         r.Bool("bind", c.hosts.bind);
         r.Bool("allow_unlisted", c.hosts.allow_unlisted);
         r.Text("unlisted_rule", c.hosts.unlisted_rule);
         // From one day to five years of 366 days, which is 158112000 seconds and still fits a
         // 32-bit int.
         r.Seconds("certificate_validity_seconds", c.hosts.certificate_validity, 86400, 5 * 366 * 86400);
         // Chooses the line to blame later: that of unlisted_rule when it is set, else that of
         // allow_unlisted, which then lacks its partner. The check itself has to wait, because no
         // rule has been read when this handler runs.
         hosts_at = r.At(r.Where(c.hosts.unlisted_rule.empty() ? "allow_unlisted" : "unlisted_rule"), "");
         return r.Done();
       }},
      {"web",
       [&](TableReader& r) -> Result<void> {
         r.Bool("enabled", c.web.enabled);
         r.Text("listen", c.web.listen);
         r.Int("threads", c.web.threads, 1, 256);
         r.Text("public_url", c.web.public_url);
         r.Seconds("session_idle_seconds", c.web.session_idle, 60, 30 * 86400);
         r.Seconds("max_session_seconds", c.web.max_session, 60, 365 * 86400);
         r.Int("login_failures_per_account", c.web.login_failures_per_account, 1, 1000);
         r.Int("login_failures_per_address", c.web.login_failures_per_address, 1, 100000);
         r.Seconds("login_window_seconds", c.web.login_window, 10, 86400);
         r.Int("hash_workers", c.web.hash_workers, 1, 64);
         r.Int("hash_queue", c.web.hash_queue, 0, 1024);
         r.Seconds("refresh_seconds", c.web.refresh, 1, 600);
         r.Bool("require_second_factor", c.web.require_second_factor);
         r.Text("local_login_group", c.web.local_login_group);
         r.Text("passkey_rp_id", c.web.passkey_rp_id);
         ZEL_TRY(r.Done());
         if (!c.web.local_login_group.empty() && !GoodPersonName(c.web.local_login_group)) {
           return Fail(r.At(r.Where("local_login_group"), "web.local_login_group is not a valid group name"));
         }
         if (!c.web.passkey_rp_id.empty() && !GoodRelyingPartyID(c.web.passkey_rp_id)) {
           return Fail(
               r.At(r.Where("passkey_rp_id"), "web.passkey_rp_id " + Quote(c.web.passkey_rp_id) +
                                                  ": a host name in lower case (browsers refuse an IP address)"));
         }
         // Empty is a valid choice here, unlike in [server]: the pages are then served on the
         // server's own listener.
         if (!c.web.listen.empty()) {
           if (auto hp = ParseHostPort(c.web.listen); !hp) return Fail(r.At(r.Where("listen"), hp.error().Text()));
         }
         if (!c.web.public_url.empty()) {
           auto url = PublicURL(c.web.public_url);
           if (!url) return Fail(r.At(r.Where("public_url"), url.error().Text()));
           c.web.public_url = std::move(*url);
         }
         return {};
       }},
      {"push",
       [&](TableReader& r) -> Result<void> {
         r.Bool("enabled", c.push.enabled);
         r.Text("vapid_key_file", c.push.vapid_key_file);
         r.Text("contact", c.push.contact);
         r.Seconds("ttl_seconds", c.push.ttl, 0, 28 * 86400);
         ZEL_TRY(r.Done());
         if (c.push.vapid_key_file.empty())
           return Fail(r.At(r.Where("vapid_key_file"), "push.vapid_key_file is empty"));
         const bool mailto = c.push.contact.starts_with("mailto:") && c.push.contact.size() > 7;
         const bool https = c.push.contact.starts_with("https://") && c.push.contact.size() > 8;
         if (!c.push.contact.empty() && !mailto && !https) {
           return Fail(r.At(r.Where("contact"), "push.contact must start with \"mailto:\" or \"https://\""));
         }
         // The contact is demanded only when push is on, so a file may keep push off without
         // naming anyone.
         if (c.push.enabled && c.push.contact.empty()) {
           return Fail(r.At(r.Where("enabled"), "push.enabled needs push.contact (\"mailto:you@example.com\")"));
         }
         return {};
       }},
      {"metrics",
       [&](TableReader& r) -> Result<void> {
         r.Text("listen", c.metrics.listen);
         ZEL_TRY(r.Done());
         // Empty turns the figures off and must be let through before the address is parsed, as
         // ParseHostPort fails on it.
         if (c.metrics.listen.empty()) return {};
         auto hp = ParseHostPort(c.metrics.listen);
         if (!hp) return Fail(r.At(r.Where("listen"), hp.error().Text()));
         return {};
       }},
      {"audit",
       [&](TableReader& r) -> Result<void> {
         r.Int("checkpoint_every_events", c.audit.checkpoint_every, 1, 1'000'000);
         r.Seconds("checkpoint_interval_seconds", c.audit.checkpoint_interval, 1, 7 * 86400);
         return r.Done();
       }},
      {"storage",
       [&](TableReader& r) -> Result<void> {
         r.Text("engine", c.storage.engine);
         r.Text("database", c.storage.database);
         r.Text("url", c.storage.url);
         r.Seconds("statement_timeout_seconds", c.storage.statement_timeout, 1, 3600);
         ZEL_TRY(r.Done());
         if (c.storage.engine != "sqlite" && c.storage.engine != "postgres") {
           return Fail(r.At(r.Where("engine"), "storage.engine must be \"sqlite\" or \"postgres\""));
         }
         // Checked for either engine, so an empty database name is refused even where "postgres"
         // is chosen.
         if (c.storage.database.empty()) return Fail(r.At(r.Where("database"), "storage.database is empty"));
         // The URL's text is not repeated: it may hold a password.
         if (c.storage.engine == "postgres" && c.storage.url.empty()) {
           return Fail(r.At(r.Where("engine"), "storage.engine \"postgres\" needs storage.url"));
         }
         return {};
       }},
  };
  // Only remembered in the loop. toml++ walks a table in the order of its keys and not of the
  // file, so "policy" comes up before "requests"; reading the rules on the spot would check them
  // against the default time-out instead of the configured one.
  const toml::node* policy = nullptr;
  const toml::node* webhooks = nullptr;
  for (auto&& [k, v] : root) {
    if (k.str() == "identity_provider") {
      ZEL_TRY_ASSIGN(c.identity_providers, ReadIdentityProviders(v, source));
      continue;
    }
    if (k.str() == "policy") {
      policy = &v;
      continue;
    }
    if (k.str() == "webhook") {
      webhooks = &v;
      continue;
    }
    auto it = tables.find(k.str());
    // An unknown name is an error and not skipped, or a misspelt section would leave its settings
    // at their defaults without a word.
    if (it == tables.end()) {
      return Fail(Errorf("%s:%u: unknown section %s", source.c_str(), k.source().begin.line, Quote(k.str()).c_str()));
    }
    // A known name may still hold something else: "server = 1" gives a null pointer here, which
    // must be caught before the reader dereferences it.
    const toml::table* t = v.as_table();
    if (t == nullptr) {
      return Fail(Errorf("%s:%u: %s must be a table", source.c_str(), k.source().begin.line, Quote(k.str()).c_str()));
    }
    TableReader reader(*t, source, std::string(k.str()));
    ZEL_TRY(it->second(reader));
  }
  // The rules last: their defaults come from the sections above.
  if (policy != nullptr) {
    const toml::array* rules = policy->as_array();
    // This test is also what makes the dereference of as_table() in the loop valid: past it, each
    // element is known to be a table.
    if (rules == nullptr || !rules->is_array_of_tables()) {
      return Fail(
          Errorf("%s:%u: policy must be a list of [[policy]] tables", source.c_str(), policy->source().begin.line));
    }
    std::set<std::string, std::less<>> names;
    for (std::size_t i = 0; i < rules->size(); ++i) {
      ZEL_TRY_ASSIGN(auto rule, ReadRule(*rules->get(i)->as_table(), source, i, c));
      // Names must be unique because hosts.unlisted_rule picks a rule by name alone. They are
      // compared exactly: "Prod" and "prod" are two rules.
      if (!names.insert(rule.name).second) {
        return Fail(
            Errorf("%s:%d: policy rule %s is named twice", source.c_str(), rule.line, Quote(rule.name).c_str()));
      }
      c.policy.push_back(std::move(rule));
    }
  }
  // A rule that wants passkeys on a Gateway that has none would refuse
  // every approval.
  for (const Rule& rule : c.policy) {
    if (rule.approve_with == kApproveWithPasskey && PasskeyRelyingPartyID(c).empty()) {
      return Fail(
          Errorf("%s:%d: policy rule %s: approve_with = \"passkey\" needs a host name for passkeys: set "
                 "[web] passkey_rp_id (or public_url)",
                 source.c_str(), rule.line, Quote(rule.name).c_str()));
    }
  }
  // An unlisted host takes the rule named, never silently the default one.
  if (c.hosts.allow_unlisted) {
    // hosts_at ends in ": ", so the reason is simply put behind it.
    auto bad = [&](const std::string& why) { return Fail(Error::New(hosts_at.Text() + why)); };
    if (c.hosts.unlisted_rule.empty()) {
      return bad("hosts.allow_unlisted needs hosts.unlisted_rule, the [[policy]] rule unlisted hosts take");
    }
    auto named = [&](const Rule& rule) { return rule.name == c.hosts.unlisted_rule; };
    // none_of is also true of an empty list, so a file without rules fails here too and cannot let
    // unlisted hosts in.
    if (std::none_of(c.policy.begin(), c.policy.end(), named)) {
      return bad("hosts.unlisted_rule " + Quote(c.hosts.unlisted_rule) + " is not a [[policy]] rule");
    }
  }
  if (webhooks != nullptr) {
    // The same shape is asked for as with the rules. The webhooks depend on no other section; they
    // merely come last.
    const toml::array* list = webhooks->as_array();
    if (list == nullptr || !list->is_array_of_tables()) {
      return Fail(
          Errorf("%s:%u: webhook must be a list of [[webhook]] tables", source.c_str(), webhooks->source().begin.line));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      ZEL_TRY_ASSIGN(auto w, ReadWebhook(*list->get(i)->as_table(), source, i));
      c.webhooks.push_back(std::move(w));
    }
  }
  return c;
}

}  // namespace

// Exceptions do not leave this function: callers get a Result for bad syntax as for bad settings.
// `source` is the name put before the line number in messages, and need not be a file.
Result<Config> ParseConfig(std::string_view text, const std::string& source) {
  // toml++ reports syntax errors by throwing; they stop here.
  try {
    toml::table root = toml::parse(text, source);
    return FromTable(root, source);
  } catch (const toml::parse_error& e) {
    // This handler has to stand before the one for std::exception, which toml::parse_error derives
    // from; the other way round, the line number would be lost.
    return Fail(Errorf("%s:%u: %s", source.c_str(), e.source().begin.line, std::string(e.description()).c_str()));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", source.c_str(), e.what()));
  }
}

// For a file by its path, with no look at its owner or mode. The text goes on to ParseConfig, with
// the path as the name errors carry.
Result<Config> LoadConfig(const std::string& path) {
  ZEL_TRY_ASSIGN_WRAP(auto text, ReadFile(path), "read configuration");
  // The limit applies after the file has been read whole, so it bounds what is parsed and not what
  // is read. Exactly 1048576 bytes pass.
  if (text.size() > (1 << 20)) return Fail(Errorf("read configuration %s: larger than 1 MiB", path.c_str()));
  return ParseConfig(text, path);
}

namespace {

// The commented file; each {section.key} is replaced by that setting's
// default, so the text never states a default of its own.
constexpr std::string_view kConfigTemplate = R"toml(# zel-gateway configuration. Every setting is shown at its default;
# uncomment a line to change it. Durations are in seconds.

[server]
# Address and port to listen on; "serve --listen" overrides it.
#listen = {server.listen}
# TLS certificate and private key (PEM). With both set the Gateway speaks
# HTTPS; plain HTTP is refused on addresses other than loopback unless
# allow_plain_http is true (for a Gateway behind a TLS-terminating proxy).
#tls_cert = "/etc/zel-gateway/tls.crt"
#tls_key = "/etc/zel-gateway/tls.key"
#allow_plain_http = {server.allow_plain_http}
# Worker threads, and how long an idle or slow client may hold a connection.
#threads = {server.threads}
#connection_timeout_seconds = {server.connection_timeout_seconds}
#max_connections = {server.max_connections}
# Connections one client (an IPv4 address, an IPv6 /64) may hold at once
# (0: no limit). Behind a proxy every client has the proxy's address: set
# it to 0 there, and let the proxy share its connections out per client.
#max_connections_per_address = {server.max_connections_per_address}
# A request's head and body must arrive within this long of its start (the
# connection's opening, or the answer before it); a new connection's first
# request head within first_request_timeout_seconds.
#request_timeout_seconds = {server.request_timeout_seconds}
#first_request_timeout_seconds = {server.first_request_timeout_seconds}
# The protocol versions and suites of the built-in TLS, as a GnuTLS priority
# string: TLS 1.3, and TLS 1.2 with forward-secret AEAD suites only.
#tls_priorities = {server.tls_priorities}
# Requests that write run on write_threads threads of their own, with at
# most write_queue waiting; past that they get 503 and Retry-After at once,
# so reads (polls, health) never wait behind writes.
#write_threads = {server.write_threads}
#write_queue = {server.write_queue}
# A pending request's signed answer is served again without reading the
# database for this long at most, in milliseconds (0: always read), or until
# the database tells of a change: how late an instance may learn of a
# change it was not told of. A decided one always is.
#pending_answer_ms = {server.pending_answer_ms}
# One in this many successful requests is logged (1: all, 0: none);
# refusals and errors always are, as one logfmt line each.
#log_successes = {server.log_successes}

[clients]
# Clients older than this are refused with 426 and told to update.
#min_version = "0.5.0"
# Announce a coming minimum version to every client ahead of time.
#announce_version = "0.6.0"
#announce_deadline = "2027-01-31"

[enrollment]
# How long a device's verification code can be used to approve it.
#code_ttl_seconds = {enrollment.code_ttl_seconds}
# Enrolments per client address: sustained rate per minute, and burst.
# Behind a proxy every client has the proxy's address: raise them for a
# team enrolling at once.
#rate_per_minute = {enrollment.rate_per_minute}
#rate_burst = {enrollment.rate_burst}
# Refuse an enrolment that is not signed by the device's own key (a
# current zel signs). With it off, an unsigned enrolment of a new device is
# let in, and one of a known device changes nothing; a signature that is
# sent is always checked. Without this line the setting is
# {enrollment.require_proof}.
require_proof = true
# Devices waiting for approval (with a valid code) in all, and from one
# client network (an IPv4 /24 or an IPv6 /64); an enrolment past either is
# refused. Behind a proxy every client is in the proxy's network.
#max_pending = {enrollment.max_pending}
#max_pending_per_network = {enrollment.max_pending_per_network}
# A waiting device whose code ran out is deleted this long after.
#expired_kept_seconds = {enrollment.expired_kept_seconds}
# A pending device's enrolment also shows a link to the pages where its
# owner signs in, sees the device and its code, and confirms it: "off";
# "wait" (the person becomes the owner; an approver of devices still
# approves it); "approve" (approved at once, by that person). Needs the
# pages, and [web] public_url unless the listener's address is the one
# people open.
#sign_in = {enrollment.sign_in}

[devices]
# The groups an approver must be in to approve a device (any approver when
# empty). Whoever approves a device names its owner, a person the Gateway
# knows (an approver, or one added with "zel-gateway person add NAME"),
# and may not approve a device of their own.
#approver_groups = {devices.approver_groups}

[requests]
# An undecided certificate request expires after this long: under zel's
# 5-minute wait, so that the requester is told it expired.
#pending_timeout_seconds = {requests.pending_timeout_seconds}
# A request's timestamp may differ from the Gateway's clock by this much.
#clock_skew_seconds = {requests.clock_skew_seconds}
# Certificate requests per device: sustained rate per minute, and burst.
#rate_per_minute = {requests.rate_per_minute}
#rate_burst = {requests.rate_burst}

[certificates]
# Lifetime of an issued certificate, and how far before issuing it starts
# (for clocks that run behind).
#validity_seconds = {certificates.validity_seconds}
#backdate_seconds = {certificates.backdate_seconds}
# OpenSSH certificate extensions granted where a rule names none:
# permit-pty, permit-agent-forwarding, permit-port-forwarding,
# permit-X11-forwarding, permit-user-rc. Agent and X11 forwarding let the
# host reach back into the workstation, so they are off unless asked for.
#extensions = {certificates.extensions}
# Pin each certificate to the address its request came from
# (source-address critical option).
#pin_source_address = {certificates.pin_source_address}

[hosts]
# Bind each certificate to one host: its one principal is "LOGIN@HOST",
# which only that host accepts once set up with "zel-gateway host setup
# HOST", and a request for a host that is not a server of this Gateway
# ("zel-gateway server add HOST") is refused before anyone is asked. A file
# without this line (a state made before binding) has it false:
# certificates name the bare login and any host takes the rules; serve and
# the approvers' pages then warn until it is true.
bind = true
# Let requests name hosts that are not servers; every such host takes the
# [[policy]] rule named by unlisted_rule.
#allow_unlisted = {hosts.allow_unlisted}
#unlisted_rule = "production"
# How long the host certificate "zel-gateway host setup HOST --host-key
# FILE" gives a host is valid (clients then trust the host with no prompt);
# running the setup again renews it.
#certificate_validity_seconds = {hosts.certificate_validity_seconds}

[storage]
# "sqlite": one database file here, for one Gateway. "postgres": a
# PostgreSQL database that several Gateways share (see docs/deployment.md).
#engine = {storage.engine}
# The SQLite database, relative to the state directory.
#database = {storage.database}
# The PostgreSQL database, as a libpq connection string. Keep the password
# out of it: use peer authentication over the Unix socket, or a password
# file (passfile=/etc/zel-gateway/pgpass, mode 0600).
#url = "postgresql://zel-gateway@db.example.com/zel?sslmode=verify-full"
# A database statement that takes longer fails, and so does the answer.
#statement_timeout_seconds = {storage.statement_timeout_seconds}

[audit]
# The audit trail is chained event by event; its head is signed with the
# Gateway's key (a checkpoint) every so many events, and at least this often
# while events come in. 'zel-gateway audit verify' checks both.
#checkpoint_every_events = {audit.checkpoint_every_events}
#checkpoint_interval_seconds = {audit.checkpoint_interval_seconds}

[web]
# The approvers' pages at /ui/ on the server's own listener. Approvers are
# added with "zel-gateway approver add NAME".
#enabled = {web.enabled}
# Serve the pages on a listener of their own (HOST:PORT, with its own worker
# threads) instead, so that they and the client API can be firewalled apart
# and neither starves the other. It takes the server's TLS certificate.
#listen = "127.0.0.1:8444"
#threads = {web.threads}
# The https:// address approvers open the pages at through a TLS-terminating
# proxy: the pages then set Secure cookies and HSTS as over TLS, and the
# webhooks' chat lines end in a link to them.
#public_url = "https://zel.example.com"
# A browser is signed out after this long without a request, and after
# max_session_seconds in any case.
#session_idle_seconds = {web.session_idle_seconds}
#max_session_seconds = {web.max_session_seconds}
# Failed log-ins free of delay for one name (from one address, and from
# all) and from one address; past them each attempt waits twice as long as
# the one before (answered 429), up to login_window_seconds. A name's
# failures never hold back an address that has not failed.
#login_failures_per_account = {web.login_failures_per_account}
#login_failures_per_address = {web.login_failures_per_address}
#login_window_seconds = {web.login_window_seconds}
# Passwords are checked on threads of their own: hash_workers at once and
# hash_queue more waiting; a further log-in is answered 503. Keep their sum
# below [server] threads, so log-ins never hold every HTTP worker.
#hash_workers = {web.hash_workers}
#hash_queue = {web.hash_queue}
# How often an open page asks for new requests.
#refresh_seconds = {web.refresh_seconds}
# Refuse approvers without a second factor (TOTP or a passkey), in the
# pages and on the command line ("zel-gateway approver totp NAME" gives
# one; an approver registers a passkey at /ui/passkeys).
#require_second_factor = {web.require_second_factor}
# Allow password log-in only to local accounts in this group (break-glass),
# once people sign in through an [[identity_provider]]. Empty: every
# approver account may.
#local_login_group = "break-glass"
# The passkeys' relying party ID: the host name approvers open the pages
# at (never an IP address). Unset: the host of public_url, else that of
# the pages' listen address. A passkey is bound to it for good.
#passkey_rp_id = "zel.example.com"

# Approval rules, tried in order; the first whose hosts and users patterns
# match a request decides how it is approved ("*" matches any run of
# characters, "?" one; hosts in any case). A request no rule matches needs
# one approval from any approver, as [requests] and [certificates] say.
# A rule also grants the logins its hosts may be asked for: "{owner}" is
# the requesting device's owner's name, and a rule (or the default) that
# lists none grants only that one. Another login is refused at once.
#
#[[policy]]
#name = "production"
#hosts = ["*.prod.example.com", "db?"]
#users = ["*"]
#logins = ["{owner}", "deploy"]
## Distinct approvers needed, and the groups they must be in (any, when empty).
#approvals = 2
#groups = ["sre"]
## Refuse requests that give no reason (zel connect --reason).
#require_reason = true
## Undecided after this long: the escalate_to group is told, and may approve.
## zel waits 5 minutes for a decision: escalate well before, and let the
## request expire before it gives up (a warning at start says otherwise).
#escalate_after_seconds = 90
#escalate_to = "leads"
## Per rule, instead of [requests] and [certificates]:
#pending_timeout_seconds = 240
#validity_seconds = 300
#extensions = ["permit-pty"]
## One approval covers further connections from the same device as the
## same login to the same host for this long, up to reuse_max in all
## (the approved one included; 10 unless set); a new host, login or
## device asks again.
#reuse_seconds = 600
#reuse_max = 10
## "passkey": each approval also needs the approver's passkey, used for
## that very request in the pages, so a stolen session cannot approve
## (and the command line cannot approve it). Default "session".
#approve_with = "passkey"
#
#[[policy]]
#name = "sandbox"
#hosts = ["*.sandbox.example.com"]
## Low risk: issued at once, without anyone approving.
#auto_approve = true

# Webhooks: each event is posted as JSON (a "text" member for chat tools,
# and the details) to the address, signed in the X-Zel-Signature header:
# "t=UNIX-TIME,v1=HEX", HEX being the HMAC-SHA256 of "UNIX-TIME.BODY" under
# the secret. The secret is read from a file (owner-only) or from an
# environment variable of the server, never written here. Failed
# deliveries are retried with growing pauses, then recorded in the audit
# trail. Events: request.created, request.decided, request.escalated,
# device.pending (all when none are listed).
#
#[[webhook]]
#url = "https://hooks.example.com/zel"
#secret_file = "/etc/zel-gateway/webhook.secret"
#events = ["request.created", "request.escalated"]
## Tries of one delivery, and how long one try may take.
#attempts = {webhook.attempts}
#timeout_seconds = {webhook.timeout_seconds}

[push]
# Send approvers' browsers a notice (Web Push) for each request they may
# decide, once they turn notifications on in the pages. Needs the pages'
# public_url for the notice's link, and contact.
#enabled = {push.enabled}
# The Gateway's VAPID key (owner-only PEM), made when missing; a relative
# path is under the state directory. A new key ends every subscription.
#vapid_key_file = {push.vapid_key_file}
# Who the push services' operators may reach about this Gateway.
#contact = "mailto:ops@example.com"
# How long a push service keeps a notice for a browser that is offline.
#ttl_seconds = {push.ttl_seconds}

[metrics]
# Serve figures in the Prometheus text format at http://HOST:PORT/metrics
# (request counts and latencies by endpoint, pending requests, decisions).
# Off when empty; loopback addresses only.
#listen = "127.0.0.1:9464"

# Identity providers people sign in to the pages through (OpenID Connect,
# the authorization code flow with PKCE). Register the Gateway at the
# provider as a confidential web client whose redirect URI is the pages'
# address followed by /ui/oidc/callback (https://zel.example.com/ui/oidc/
# callback with the public_url above). A person is made at their first
# sign-in, named by username_claim ("email": the address's local part), and
# holds, at every sign-in, the zel groups their provider groups map to; one
# mapped group makes them an approver. The client secret is read from an
# owner-only file or an environment variable.
#[[identity_provider]]
#name = "corp"
#display_name = "Corp sign-in"
#issuer = "https://sso.example.com/realms/corp"
#client_id = "zel-gateway"
#client_secret_file = "/etc/zel-gateway/oidc-corp.secret"
#scopes = {idp.scopes}
#groups_claim = {idp.groups_claim}
#username_claim = {idp.username_claim}
#allowed_domains = ["example.com"]
#session_seconds = {idp.session_seconds}
#[identity_provider.groups]
#"zel-approvers" = "ops"
#"zel-dba" = ["dba", "ops"]
)toml";

// The overloads write a default as TOML. Text goes between the quotes as it is, so a default that
// holds a quote or a backslash would need escaping here first.
std::string TomlText(const std::string& v) { return "\"" + v + "\""; }
// A string literal passed to TomlText would land in this overload, since a pointer converts to
// bool before it converts to std::string. Pass a std::string.
std::string TomlText(bool v) { return v ? "true" : "false"; }
std::string TomlText(int v) { return std::to_string(v); }
std::string TomlText(std::chrono::seconds v) { return std::to_string(v.count()); }
// {"a", "b"} gives ["a", "b"], and an empty list gives [], which is valid TOML as well.
std::string TomlText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : ", ") + TomlText(v[i]);
  return out + "]";
}

}  // namespace

// Built at the first call and kept until the program ends, so the reference may be held. C++ makes
// the initialisation of a local static safe between threads.
const Config& Defaults() {
  static const Config defaults;
  return defaults;
}

// Fills the placeholders of kConfigTemplate from default-made objects, so a changed default shows
// up in the text by itself. A new setting needs its line in the template and its entry in
// `values`: a placeholder without an entry is no error, it just stays in the file in braces.
// require_proof and bind are the two settings written uncommented, so a new file states them,
// whatever an older file without those lines gets.
std::string DefaultConfigText() {
  const Config& d = Defaults();
  // Webhooks and identity providers are entries of lists, so the default Config has none to take
  // values from; a fresh one of each supplies them.
  const Webhook hook;
  const IdentityProvider idp;
  const std::map<std::string, std::string, std::less<>> values = {
      {"server.listen", TomlText(d.server.listen)},
      {"server.allow_plain_http", TomlText(d.server.allow_plain_http)},
      {"server.threads", TomlText(d.server.threads)},
      {"server.connection_timeout_seconds", TomlText(d.server.connection_timeout)},
      {"server.max_connections", TomlText(d.server.max_connections)},
      {"server.max_connections_per_address", TomlText(d.server.max_connections_per_address)},
      {"server.request_timeout_seconds", TomlText(d.server.request_timeout)},
      {"server.first_request_timeout_seconds", TomlText(d.server.first_request_timeout)},
      {"server.tls_priorities", TomlText(d.server.tls_priorities)},
      {"server.write_threads", TomlText(d.server.write_threads)},
      {"server.write_queue", TomlText(d.server.write_queue)},
      {"server.pending_answer_ms", TomlText(d.server.pending_answer_ms)},
      {"server.log_successes", TomlText(d.server.log_successes)},
      {"enrollment.code_ttl_seconds", TomlText(d.enrollment.code_ttl)},
      {"enrollment.rate_per_minute", TomlText(d.enrollment.rate_per_minute)},
      {"enrollment.rate_burst", TomlText(d.enrollment.rate_burst)},
      {"enrollment.require_proof", TomlText(d.enrollment.require_proof)},
      {"enrollment.max_pending", TomlText(d.enrollment.max_pending)},
      {"enrollment.max_pending_per_network", TomlText(d.enrollment.max_pending_per_network)},
      {"enrollment.expired_kept_seconds", TomlText(d.enrollment.expired_kept)},
      {"enrollment.sign_in", TomlText(d.enrollment.sign_in)},
      {"devices.approver_groups", TomlText(d.devices.approver_groups)},
      {"requests.pending_timeout_seconds", TomlText(d.requests.pending_timeout)},
      {"requests.clock_skew_seconds", TomlText(d.requests.clock_skew)},
      {"requests.rate_per_minute", TomlText(d.requests.rate_per_minute)},
      {"requests.rate_burst", TomlText(d.requests.rate_burst)},
      {"certificates.validity_seconds", TomlText(d.certificates.validity)},
      {"certificates.backdate_seconds", TomlText(d.certificates.backdate)},
      {"certificates.extensions", TomlText(d.certificates.extensions)},
      {"certificates.pin_source_address", TomlText(d.certificates.pin_source_address)},
      {"hosts.allow_unlisted", TomlText(d.hosts.allow_unlisted)},
      {"hosts.certificate_validity_seconds", TomlText(d.hosts.certificate_validity)},
      {"audit.checkpoint_every_events", TomlText(d.audit.checkpoint_every)},
      {"audit.checkpoint_interval_seconds", TomlText(d.audit.checkpoint_interval)},
      {"storage.engine", TomlText(d.storage.engine)},
      {"storage.database", TomlText(d.storage.database)},
      {"storage.statement_timeout_seconds", TomlText(d.storage.statement_timeout)},
      {"web.enabled", TomlText(d.web.enabled)},
      {"web.threads", TomlText(d.web.threads)},
      {"web.session_idle_seconds", TomlText(d.web.session_idle)},
      {"web.max_session_seconds", TomlText(d.web.max_session)},
      {"web.login_failures_per_account", TomlText(d.web.login_failures_per_account)},
      {"web.login_failures_per_address", TomlText(d.web.login_failures_per_address)},
      {"web.login_window_seconds", TomlText(d.web.login_window)},
      {"web.hash_workers", TomlText(d.web.hash_workers)},
      {"web.hash_queue", TomlText(d.web.hash_queue)},
      {"web.refresh_seconds", TomlText(d.web.refresh)},
      {"web.require_second_factor", TomlText(d.web.require_second_factor)},
      {"idp.scopes", TomlText(idp.scopes)},
      {"idp.groups_claim", TomlText(idp.groups_claim)},
      {"idp.username_claim", TomlText(idp.username_claim)},
      {"idp.session_seconds", TomlText(idp.session)},
      {"push.enabled", TomlText(d.push.enabled)},
      {"push.vapid_key_file", TomlText(d.push.vapid_key_file)},
      {"push.ttl_seconds", TomlText(d.push.ttl)},
      {"webhook.attempts", TomlText(hook.attempts)},
      {"webhook.timeout_seconds", TomlText(hook.timeout)},
  };
  std::string out;
  // `rest` is the part of the template not yet copied. Each round copies up to the next '{' and
  // then moves past it, so the loop ends when no '{' is left.
  std::string_view rest = kConfigTemplate;
  for (;;) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    std::size_t close = rest.find('}', open);
    // Done before the lookup because both outcomes need the text in front of the brace.
    out += rest.substr(0, open);
    // For "#threads = {server.threads}" the key looked up is "server.threads", without its braces.
    // A '{' that is never closed counts as not found, which also keeps the length from being
    // worked out from npos.
    auto it = close == std::string_view::npos ? values.end() : values.find(rest.substr(open + 1, close - open - 1));
    if (it == values.end()) {
      // Not a placeholder: kept as written.
      out += '{';
      // Moves past the '{' alone and not to the '}', so a placeholder further along is still
      // found. The "{owner}" in the sample rule takes this path: the brace is copied, and "owner}"
      // follows as plain text.
      rest.remove_prefix(open + 1);
      continue;
    }
    out += it->second;
    rest.remove_prefix(close + 1);
  }
  out += rest;
  return out;
}

// Matches the whole text, not a part of it. '*' also stands for nothing at all, '?' for one byte,
// and fold_case folds ASCII letters only. "a*bc" on "abbc": the star first takes nothing, 'c' then
// fails against the second 'b', the star grows to take one 'b', and "bc" matches the rest.
bool GlobMatch(std::string_view pattern, std::string_view text, bool fold_case) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](char a, char b) { return fold_case ? lower(a) == lower(b) : a == b; };
  // Iterative, with one back-tracking point (the last star): linear in
  // practice, never exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before plain equality; otherwise a '*' in the text would use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out taking nothing. `star` and `mark` remember where to resume should that
      // prove too little, and a later star overwrites them.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again from there. Going back to an
      // earlier star is not needed: whatever it could take in addition, the later one can take as
      // well.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; stars left over may stand for nothing, but other characters may not. So
  // "db*" matches "db" and "db?" does not.
  return p == pattern.size();
}

// Splits at the last ':', and gives the host without brackets: "[::1]:8443" becomes "::1" and
// 8443. The host is not resolved or checked further, so a name that does not exist passes.
Result<HostPort> ParseHostPort(std::string_view text) {
  auto bad = [&](const char* why) { return Fail(Errorf("listen address %s: %s", Quote(text).c_str(), why)); };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want HOST:PORT");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  // The size is tested first because front() and back() on an empty view are undefined. "[]:80"
  // gets through here with an empty host and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the port cannot be told from the address: "::1:8443" is itself a valid IPv6
    // address.
    return bad("an IPv6 address goes in brackets");
  }
  if (host.empty()) return bad("missing host");
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is no digit, so `end` must be compared with the
  // end of the text: "80x" gives 80 but fails here. "70000" fits an int and is refused by the
  // range, a number too big for an int by `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  return HostPort{std::string(host), p};
}

// Gives the host name passkeys are bound to, or an empty string when the Gateway has none that
// will do, which callers must test for. Expects a Config that went through FromTable, since the
// settings are not checked again.
std::string PasskeyRelyingPartyID(const Config& c) {
  if (!c.web.passkey_rp_id.empty()) return c.web.passkey_rp_id;
  std::string host;
  // Once public_url is set it decides: if its host is an IP address the result is empty, and the
  // listen address is not tried.
  if (!c.web.public_url.empty()) {
    std::string_view rest = std::string_view(c.web.public_url).substr(std::string_view("https://").size());
    rest = rest.substr(0, rest.find('/'));
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    host = std::string(rest);
  } else if (auto hp = ParseHostPort(c.web.listen.empty() ? c.server.listen : c.web.listen)) {
    // The pages' own listener comes before the server's, being the address a browser opens when it
    // is set. Text that does not parse leaves the host empty.
    host = hp->host;
  }
  // A host taken from an address may be in capitals and is folded, because GoodRelyingPartyID
  // accepts lower case alone. A passkey_rp_id in capitals is not folded but refused when the file
  // is read.
  for (char& ch : host) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return GoodRelyingPartyID(host) ? host : std::string();
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and no value when either is
// not a version. Since an optional holding 0 is true, callers must look at its value for the order
// and at its presence for the form.
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<long>> {
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    // Cuts off a pre-release or build suffix, so "v1.2.0-rc1" compares equal to "1.2.0".
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<long> out;
    while (true) {
      std::size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      long n = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      // An empty part fails, which refuses "", "1." and "1..2"; so does a part with other
      // characters in it, or one too large for a long.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 0) return std::nullopt;
      out.push_back(n);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    // Parts are compared as numbers and a missing one counts as 0: "0.10.0" is newer than "0.9.0",
    // and "1.2" equals "1.2.0". The first part that differs decides.
    long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace zel::server::config
