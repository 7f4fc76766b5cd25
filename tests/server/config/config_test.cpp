/*
 * Feeds configuration text to ParseConfig and checks the three things that can come out: a
 * filled-in Config, warnings beside an accepted file, or an error that opens with the file name
 * and line. The text is held in memory, and the file name passed in serves as the label in
 * messages. Refusals are kept in tables of text and expected opening words, each run under its own
 * trace name. Smaller tests call the helpers directly: pattern matching, host and port splitting,
 * version comparison and the choice of the passkeys' host name. The written default file is parsed
 * both as it stands and with its commented settings switched on, so that file and parser cannot
 * drift apart.
 */
#include "server/config/config.h"

#include <gtest/gtest.h>

namespace zel::server::config {
namespace {

TEST(Config, TheWrittenDefaultFileGivesTheDefaults) {
  auto c = ParseConfig(DefaultConfigText(), "config.toml");
  ASSERT_TRUE(c) << c.error().Text();
  // A default-built Config is the yardstick for the listener. The time spans below are spelled out
  // as numbers, so a change of default has to be made here as well.
  Config d;
  EXPECT_EQ(c->server.listen, d.server.listen);
  EXPECT_EQ(c->certificates.validity, std::chrono::seconds(300));
  EXPECT_EQ(c->certificates.backdate, std::chrono::seconds(60));
  EXPECT_EQ(c->certificates.extensions, (std::vector<std::string>{"permit-pty", "permit-port-forwarding"}));
  EXPECT_EQ(c->requests.pending_timeout, std::chrono::seconds(270));
  EXPECT_EQ(c->storage.database, "gateway.db");
  EXPECT_TRUE(c->warnings.empty());
  // A new state requires signed enrolments; a file that does not say so
  // (an older state's) keeps letting unsigned ones in.
  EXPECT_TRUE(c->enrollment.require_proof);
  EXPECT_FALSE(ParseConfig("[enrollment]\nrate_burst = 5\n", "old.toml")->enrollment.require_proof);
  // Every commented setting, uncommented, is a valid file too.
  std::string all = DefaultConfigText();
  // A commented setting has its name right after the '#', while prose has a space or nothing
  // there. So "\n#port = 1" becomes "\nport = 1" and "\n# some words" stays as it is. Moving one
  // past the newline keeps the search from finding the same prose line forever.
  for (std::size_t at = 0; (at = all.find("\n#", at)) != std::string::npos;) {
    if (all.compare(at + 2, 1, " ") != 0 && all.compare(at + 2, 1, "\n") != 0) all.erase(at + 1, 1);
    ++at;
  }
  auto uncommented = ParseConfig(all, "all.toml");
  ASSERT_TRUE(uncommented) << uncommented.error().Text();
  EXPECT_EQ(uncommented->clients.min_version, "0.5.0");
  EXPECT_EQ(uncommented->server.tls_key, "/etc/zel-gateway/tls.key");
  // The size is asserted before the rules are indexed, so a missing example ends the test instead
  // of reading past the vector.
  ASSERT_EQ(uncommented->policy.size(), 2u);
  EXPECT_EQ(uncommented->policy[0].approvals, 2);
  EXPECT_TRUE(uncommented->policy[1].auto_approve);
  EXPECT_EQ(uncommented->policy[0].logins, (std::vector<std::string>{"{owner}", "deploy"}));
  // The example rule escalates and ends while its requester still waits.
  EXPECT_TRUE(uncommented->warnings.empty()) << uncommented->warnings.front();
  // Back to the file as written: its example rules are commented out, so a new state starts with
  // no rule of its own.
  EXPECT_TRUE(c->policy.empty());
}

TEST(Config, CommentedFileShowsEachDefaultAsTheParserHasIt) {
  std::string all = DefaultConfigText();
  // "{owner}" is a rule's word for a device's owner, not a placeholder.
  std::string unfilled = all;
  // Each turn erases the seven characters of one "{owner}", so the search can start from the
  // beginning again and still ends. Any '{' left after that belongs to a placeholder no value was
  // put into.
  for (std::size_t at; (at = unfilled.find("{owner}")) != std::string::npos;) unfilled.erase(at, 7);
  EXPECT_EQ(unfilled.find('{'), std::string::npos) << "a setting's default was not filled in";
  // The settings have to be uncommented before parsing. Left as comments, they would take the
  // parser's own defaults, and the comparison below would pass whatever numbers the file shows.
  for (std::size_t at = 0; (at = all.find("\n#", at)) != std::string::npos;) {
    if (all.compare(at + 2, 1, " ") != 0 && all.compare(at + 2, 1, "\n") != 0) all.erase(at + 1, 1);
    ++at;
  }
  auto u = ParseConfig(all, "all.toml");
  ASSERT_TRUE(u) << u.error().Text();
  // Each comparison sets the value printed in the file against the one the parser uses by itself.
  // A default changed in one place only shows up here.
  const Config& d = Defaults();
  // Every setting the file shows at its default (the others show examples).
  EXPECT_EQ(u->server.listen, d.server.listen);
  EXPECT_EQ(u->server.allow_plain_http, d.server.allow_plain_http);
  EXPECT_EQ(u->server.threads, d.server.threads);
  EXPECT_EQ(u->server.connection_timeout, d.server.connection_timeout);
  EXPECT_EQ(u->server.max_connections, d.server.max_connections);
  EXPECT_EQ(u->server.max_connections_per_address, d.server.max_connections_per_address);
  EXPECT_EQ(u->server.request_timeout, d.server.request_timeout);
  EXPECT_EQ(u->server.first_request_timeout, d.server.first_request_timeout);
  EXPECT_EQ(u->server.tls_priorities, d.server.tls_priorities);
  EXPECT_EQ(u->web.threads, d.web.threads);
  EXPECT_EQ(u->enrollment.code_ttl, d.enrollment.code_ttl);
  EXPECT_EQ(u->enrollment.rate_per_minute, d.enrollment.rate_per_minute);
  EXPECT_EQ(u->enrollment.rate_burst, d.enrollment.rate_burst);
  EXPECT_EQ(u->requests.pending_timeout, d.requests.pending_timeout);
  EXPECT_EQ(u->requests.clock_skew, d.requests.clock_skew);
  EXPECT_EQ(u->requests.rate_per_minute, d.requests.rate_per_minute);
  EXPECT_EQ(u->requests.rate_burst, d.requests.rate_burst);
  EXPECT_EQ(u->certificates.validity, d.certificates.validity);
  EXPECT_EQ(u->certificates.backdate, d.certificates.backdate);
  EXPECT_EQ(u->certificates.extensions, d.certificates.extensions);
  EXPECT_EQ(u->certificates.pin_source_address, d.certificates.pin_source_address);
  EXPECT_EQ(u->storage.database, d.storage.database);
  EXPECT_EQ(u->storage.statement_timeout, d.storage.statement_timeout);
  EXPECT_EQ(u->web.enabled, d.web.enabled);
  EXPECT_EQ(u->web.session_idle, d.web.session_idle);
  EXPECT_EQ(u->web.max_session, d.web.max_session);
  EXPECT_EQ(u->web.login_failures_per_account, d.web.login_failures_per_account);
  EXPECT_EQ(u->web.login_failures_per_address, d.web.login_failures_per_address);
  EXPECT_EQ(u->web.login_window, d.web.login_window);
  EXPECT_EQ(u->web.hash_workers, d.web.hash_workers);
  EXPECT_EQ(u->web.hash_queue, d.web.hash_queue);
  EXPECT_EQ(u->web.refresh, d.web.refresh);
  EXPECT_EQ(u->push.enabled, d.push.enabled);
  EXPECT_EQ(u->push.vapid_key_file, d.push.vapid_key_file);
  EXPECT_EQ(u->push.ttl, d.push.ttl);
  // Webhooks are a list, so the defaults of an entry are taken from a freshly made Webhook rather
  // than from the default Config.
  ASSERT_EQ(u->webhooks.size(), 1u);
  EXPECT_EQ(u->webhooks[0].attempts, Webhook{}.attempts);
  EXPECT_EQ(u->webhooks[0].timeout, Webhook{}.timeout);
}

TEST(Config, PolicyRulesKeepTheirOrderAndTakeDefaultsFromTheSections) {
  auto c = ParseConfig(R"([requests]
pending_timeout_seconds = 600

[[policy]]
name = "production"
hosts = ["*.prod.example.com"]
approvals = 2
groups = ["sre"]
require_reason = true
escalate_after_seconds = 120
escalate_to = "leads"
validity_seconds = 60

[[policy]]
name = "sandbox"
users = ["dev*"]
auto_approve = true
pending_timeout_seconds = 30
)",
                       "c.toml");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->policy.size(), 2u);
  const Rule& prod = c->policy[0];
  EXPECT_EQ(prod.name, "production");
  EXPECT_EQ(prod.line, 4);
  EXPECT_EQ(prod.hosts, std::vector<std::string>{"*.prod.example.com"});
  // The rule names no users, which means all of them: the list is filled with "*" rather than left
  // empty. An empty list written out is an error, as the next test shows.
  EXPECT_EQ(prod.users, std::vector<std::string>{"*"});
  EXPECT_EQ(prod.approvals, 2);
  EXPECT_EQ(prod.groups, std::vector<std::string>{"sre"});
  EXPECT_TRUE(prod.require_reason);
  EXPECT_EQ(prod.escalate_after, std::chrono::seconds(120));
  EXPECT_EQ(prod.validity, std::chrono::seconds(60));
  // A rule without a time-out of its own keeps the field unset; the 600 seconds from [requests]
  // are not copied into it. Code that reads a rule has to fall back to the section's value itself.
  EXPECT_EQ(prod.pending_timeout, std::nullopt);
  EXPECT_TRUE(c->policy[1].auto_approve);
  EXPECT_EQ(c->policy[1].pending_timeout, std::chrono::seconds(30));
}

TEST(Config, AMalformedPolicyIsRefusedAtItsLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // In "policy[1]" the rules are counted from 1. Limits can also come from outside the rule: an
  // escalation after 300 seconds is refused because the pending time-out, not set here, is 270 by
  // default.
  const Case cases[] = {
      {"not tables", "policy = [1]\n", "c.toml:1: policy must be a list of [[policy]] tables"},
      {"no name", "\n[[policy]]\napprovals = 2\n", "c.toml:2: policy rule without a name"},
      {"unknown key", "[[policy]]\nname = \"a\"\napprovers = 2\n", "c.toml:3: unknown setting policy[1].approvers"},
      {"approvals range", "[[policy]]\nname = \"a\"\napprovals = 0\n",
       "c.toml:3: policy[1].approvals must be between 1 and 10"},
      {"empty pattern", "[[policy]]\nname = \"a\"\nhosts = [\"\"]\n", "c.toml:3: policy rule \"a\": bad pattern"},
      {"no hosts", "[[policy]]\nname = \"a\"\nusers = []\n", "c.toml:3: policy rule \"a\": users is empty"},
      {"group", "[[policy]]\nname = \"a\"\ngroups = [\"s r e\"]\n", "c.toml:3: policy rule \"a\": bad group name"},
      {"auto with approvals", "[[policy]]\nname = \"a\"\napprovals = 2\nauto_approve = true\n",
       "c.toml:4: policy rule \"a\": auto_approve leaves nothing to approve"},
      {"escalation half", "[[policy]]\nname = \"a\"\nescalate_after_seconds = 60\n",
       "c.toml:3: policy rule \"a\": escalate_after_seconds and escalate_to go together"},
      {"escalation too late", "[[policy]]\nname = \"a\"\nescalate_to = \"leads\"\nescalate_after_seconds = 300\n",
       "c.toml:4: policy rule \"a\": escalate_after_seconds must be shorter than the pending time-out (270s)"},
      {"twice", "[[policy]]\nname = \"a\"\n[[policy]]\nname = \"a\"\n", "c.toml:3: policy rule \"a\" is named twice"},
      {"unknown extension", "[[policy]]\nname = \"a\"\nextensions = [\"permit-all\"]\n",
       "c.toml:3: policy rule \"a\": unknown or repeated extension \"permit-all\""},
      {"repeated extension", "[[policy]]\nname = \"a\"\nextensions = [\"permit-pty\", \"permit-pty\"]\n",
       "c.toml:3: policy rule \"a\": unknown or repeated extension"},
      {"cap without window", "[[policy]]\nname = \"a\"\nreuse_max = 5\n",
       "c.toml:3: policy rule \"a\": reuse_max needs reuse_seconds"},
      {"window too long", "[[policy]]\nname = \"a\"\nreuse_seconds = 90000\n",
       "c.toml:3: policy[1].reuse_seconds must be between 0 and 86400"},
      {"auto with window", "[[policy]]\nname = \"a\"\nauto_approve = true\nreuse_seconds = 60\n",
       "c.toml:4: policy rule \"a\": auto_approve needs no reuse window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    // Only the beginning is compared, so an expected text may stop early and leave the rest of the
    // wording free.
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

TEST(Config, ARuleSetsItsExtensionsAndReuseWindowOrTakesTheDefaults) {
  auto c = ParseConfig(
      "[[policy]]\nname = \"burst\"\nreuse_seconds = 600\nreuse_max = 20\nextensions = []\n"
      "[[policy]]\nname = \"plain\"\n",
      "c.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->policy[0].reuse, std::chrono::seconds(600));
  EXPECT_EQ(c->policy[0].reuse_max, 20);
  // The list is optional, and set-but-empty differs from unset: the first rule grants no
  // extensions, while the second, which does not mention them, leaves the choice to the defaults.
  // Testing for emptiness alone would mix the two up.
  ASSERT_TRUE(c->policy[0].extensions);
  EXPECT_TRUE(c->policy[0].extensions->empty());  // a rule may grant no terminal at all
  // A window of zero seconds means no reuse, which is what a rule gets when it does not ask for
  // one.
  EXPECT_EQ(c->policy[1].reuse, std::chrono::seconds(0));
  EXPECT_FALSE(c->policy[1].extensions);
  // 52 weeks of 7 days make 364 days, or 31,449,600 seconds.
  EXPECT_EQ(c->hosts.certificate_validity, std::chrono::seconds(52 * 7 * 86400));
}

// Binding is off for a file that does not ask for it (a state made before
// it) and on in the file init writes; unlisted hosts take a rule the file
// names, checked when it is read.
TEST(Config, HostsBindOnlyWhenAskedAndUnlistedHostsNeedANamedRule) {
  // An empty text stands for a file written before the setting existed. It parses, and both host
  // settings come out off.
  auto old = ParseConfig("", "old.toml");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->hosts.bind);
  EXPECT_FALSE(old->hosts.allow_unlisted);
  auto fresh = ParseConfig(DefaultConfigText(), "config.toml");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->hosts.bind);
  EXPECT_FALSE(fresh->hosts.allow_unlisted);

  const std::string rule = "[[policy]]\nname = \"open\"\nhosts = [\"lab-*\"]\n";
  // The [hosts] table names a rule that is defined further down, so the name can only be checked
  // once the rules have been read too.
  auto allowed = ParseConfig("[hosts]\nallow_unlisted = true\nunlisted_rule = \"open\"\n" + rule, "c.toml");
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(allowed->hosts.unlisted_rule, "open");

  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Turning on allow_unlisted without a rule is reported at the line that turned it on. A name
  // that matches no [[policy]] table is reported at its own line, and "default" gets no special
  // treatment.
  const Case cases[] = {
      {"no rule", "[hosts]\nbind = true\nallow_unlisted = true\n" + rule,
       "c.toml:3: hosts.allow_unlisted needs hosts.unlisted_rule"},
      {"unknown rule", "[hosts]\nallow_unlisted = true\nunlisted_rule = \"default\"\n" + rule,
       "c.toml:3: hosts.unlisted_rule \"default\" is not a [[policy]] rule"},
      {"no rules at all", "[hosts]\nallow_unlisted = true\nunlisted_rule = \"open\"\n",
       "c.toml:3: hosts.unlisted_rule \"open\" is not a [[policy]] rule"},
      {"not a boolean", "[hosts]\nbind = 1\n", "c.toml:2: hosts.bind must be true or false"},
      {"unknown key", "[hosts]\nbound = true\n", "c.toml:2: unknown setting hosts.bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

// The pages' own listener and their public address are checked as read;
// the address is kept without its trailing '/', so links add their path.
TEST(Config, PagesListenerAndPublicAddress) {
  // The port and the path are kept in the public address and only the final '/' is dropped. An
  // IPv6 listener needs its brackets, so that the port can be told apart from the address.
  auto ok =
      ParseConfig("[web]\nlisten = \"[::1]:8444\"\npublic_url = \"https://zel.example.com:8443/gw/\"\n", "c.toml");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->web.listen, "[::1]:8444");
  EXPECT_EQ(ok->web.public_url, "https://zel.example.com:8443/gw");
  EXPECT_TRUE(ParseConfig("", "c.toml")->web.public_url.empty());

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Several expected texts stop right after the setting's name. Those cases pin down the line and
  // the setting but leave the reason's wording open.
  const Case cases[] = {
      {"plain http", "[web]\npublic_url = \"http://zel.example.com\"\n",
       "c.toml:2: web.public_url \"http://zel.example.com\": must be an https:// address"},
      {"no host", "[web]\npublic_url = \"https:///ui\"\n", "c.toml:2: web.public_url \"https:///ui\": has no host"},
      {"user", "[web]\npublic_url = \"https://a@zel.example.com\"\n", "c.toml:2: web.public_url \"https://a@"},
      {"query", "[web]\npublic_url = \"https://zel.example.com/?x=1\"\n", "c.toml:2: web.public_url "},
      {"space", "[web]\npublic_url = \"https://zel.example.com/a b\"\n", "c.toml:2: web.public_url "},
      {"listen", "[web]\nlisten = \"8444\"\n", "c.toml:2: listen address \"8444\": want HOST:PORT"},
      {"no priorities", "[server]\ntls_priorities = \"\"\n", "c.toml:2: server.tls_priorities is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

TEST(Config, PushIsOffUntilSetAndThenNeedsAContact) {
  // With no [push] section the missing contact is no error; it is asked for only once push is
  // enabled.
  auto off = ParseConfig("", "c.toml");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->push.enabled);
  auto on = ParseConfig("[push]\nenabled = true\ncontact = \"mailto:ops@example.com\"\nttl_seconds = 60\n", "c.toml");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->push.enabled);
  EXPECT_EQ(on->push.ttl, std::chrono::seconds(60));

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // A contact or key file that is given is checked even while push is off: only the first case
  // sets enabled, and the others are still refused.
  const Case cases[] = {
      {"no contact", "[push]\nenabled = true\n", "c.toml:2: push.enabled needs push.contact"},
      {"not a contact", "[push]\ncontact = \"ops@example.com\"\n", "c.toml:2: push.contact must start with"},
      {"empty mailto", "[push]\ncontact = \"mailto:\"\n", "c.toml:2: push.contact must start with"},
      {"no key file", "[push]\nvapid_key_file = \"\"\n", "c.toml:2: push.vapid_key_file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

// The passkeys' relying party is a host name: set, or the pages' own; an IP
// address gives none, and then no rule may want a passkey.
TEST(Config, PasskeyRelyingPartyAndRulesThatWantAPasskey) {
  struct Want {
    const char* name;
    const char* text;
    const char* rp_id;
  };
  const Want wants[] = {
      {"default listener", "", ""},
      {"set", "[web]\npasskey_rp_id = \"localhost\"\n", "localhost"},
      {"public url", "[web]\npublic_url = \"https://Zel.Example.com:8443/gw\"\n", "zel.example.com"},
      {"pages listener by name", "[web]\nlisten = \"gw.internal:8444\"\n", "gw.internal"},
      {"pages listener by address", "[web]\nlisten = \"[::1]:8444\"\n", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    auto c = ParseConfig(w.text, "c.toml");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(PasskeyRelyingPartyID(*c), w.rp_id);
  }
  // The relying party is set here because a rule that wants a passkey is refused when no host name
  // can be found for it.
  auto rule = ParseConfig(
      "[web]\npasskey_rp_id = \"localhost\"\n[[policy]]\nname = \"p\"\napprove_with = \"passkey\"\n", "c.toml");
  ASSERT_TRUE(rule) << rule.error().Text();
  EXPECT_EQ(rule->policy[0].approve_with, kApproveWithPasskey);
  // A rule that does not say how it is approved takes the session, so passkeys are asked for only
  // where a rule names them.
  EXPECT_EQ(ParseConfig("[[policy]]\nname = \"p\"\n", "c.toml")->policy[0].approve_with, kApproveWithSession);

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // A name set by hand must already be lower case, unlike the host of public_url, which is folded.
  // The last case sets a relying party so that the refusal is about auto_approve and not about a
  // missing host name.
  const Case cases[] = {
      {"an address", "[web]\npasskey_rp_id = \"127.0.0.1\"\n",
       "c.toml:2: web.passkey_rp_id \"127.0.0.1\": a host name"},
      {"upper case", "[web]\npasskey_rp_id = \"Zel.example.com\"\n", "c.toml:2: web.passkey_rp_id "},
      {"unknown word", "[[policy]]\nname = \"p\"\napprove_with = \"totp\"\n",
       "c.toml:3: policy rule \"p\": approve_with is \"session\" or \"passkey\""},
      {"no relying party", "[[policy]]\nname = \"p\"\napprove_with = \"passkey\"\n",
       "c.toml:1: policy rule \"p\": approve_with = \"passkey\" needs a host name"},
      {"nothing to approve",
       "[web]\npasskey_rp_id = \"localhost\"\n[[policy]]\nname = \"p\"\nauto_approve = true\napprove_with = "
       "\"passkey\"\n",
       "c.toml:6: policy rule \"p\": auto_approve leaves no approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

TEST(Config, WebhooksAreHttpsWithASecretFromOutsideTheFile) {
  auto ok = ParseConfig(
      "[[webhook]]\nurl = \"https://hooks.example.com/T0\"\nsecret_env = \"HOOK_KEY\"\n"
      "events = [\"request.escalated\"]\nattempts = 3\n"
      "[[webhook]]\nurl = \"http://127.0.0.1:9000/relay\"\nsecret_file = \"/etc/hook.secret\"\n",
      "c.toml");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->webhooks.size(), 2u);
  EXPECT_EQ(ok->webhooks[0].events, std::vector<std::string>{"request.escalated"});
  EXPECT_EQ(ok->webhooks[0].attempts, 3);
  EXPECT_EQ(ok->webhooks[1].secret_file, "/etc/hook.secret");
  for (const char* url : {"http://[::1]:9000/relay", "http://localhost/relay", "http://127.3.2.1/"}) {
    SCOPED_TRACE(url);
    auto r = ParseConfig(std::string("[[webhook]]\nurl = \"") + url + "\"\nsecret_env = \"K\"\n", "c.toml");
    EXPECT_TRUE(r) << r.error().Text();
  }

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The host has to be a loopback address as a whole, not just begin like one:
  // 127.attacker.example.com and localhost.example.com are ordinary names that could resolve
  // anywhere. The short form 127.1 is refused too. A secret written into the file fails as an
  // unknown setting, since no such key exists.
  const Case cases[] = {
      {"plain http elsewhere", "[[webhook]]\nurl = \"http://hooks.example.com/x\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must be https:// (plain http:// only to a loopback address)"},
      {"name that begins like a loopback address",
       "[[webhook]]\nurl = \"http://127.attacker.example.com/x\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must be https:// (plain http:// only to a loopback address)"},
      {"loopback name as a prefix", "[[webhook]]\nurl = \"http://localhost.example.com:80/\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must be https:// (plain http:// only to a loopback address)"},
      {"short address form", "[[webhook]]\nurl = \"http://127.1/\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must be https:// (plain http:// only to a loopback address)"},
      {"other scheme", "[[webhook]]\nurl = \"file:///etc/passwd\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must be an https:// address"},
      {"credentials", "[[webhook]]\nurl = \"https://u:p@hooks.example.com/\"\nsecret_env = \"K\"\n",
       "c.toml:2: webhook url must not carry a user or password"},
      {"no secret", "[[webhook]]\nurl = \"https://hooks.example.com/\"\n",
       "c.toml:1: webhook needs one of secret_file and secret_env"},
      {"inline secret", "[[webhook]]\nurl = \"https://hooks.example.com/\"\nsecret = \"hunter2\"\n",
       "c.toml:3: unknown setting webhook[1].secret"},
      {"unknown event", "[[webhook]]\nurl = \"https://h.example.com/\"\nsecret_env = \"K\"\nevents = [\"x\"]\n",
       "c.toml:4: webhook: unknown event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    // The address may hold a token: errors never repeat it.
    EXPECT_EQ(r.error().Text().find("example.com"), std::string::npos) << r.error().Text();
  }
}

TEST(Config, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool fold, want;
  };
  // A pattern must cover the whole text, so a tail such as ".evil" breaks the match. '*' may stand
  // for nothing, but the dot after it must be there: "*.prod.example.com" takes
  // db1.prod.example.com and not prod.example.com itself. '?' is exactly one character, and case
  // is ignored only when fold is set.
  const Case cases[] = {
      {"*", "", false, true},
      {"*.prod.example.com", "db1.prod.example.com", false, true},
      {"*.prod.example.com", "prod.example.com", false, false},
      {"*.prod.example.com", "db1.prod.example.com.evil", false, false},
      {"db?", "db1", false, true},
      {"db?", "db12", false, false},
      {"a*b*c", "axxbyybzc", false, true},
      {"a*b*c", "axxbyyb", false, false},
      {"DB*", "db1", true, true},
      {"DB*", "db1", false, false},
      {"root", "root", false, true},
      {"root", "roots", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text, c.fold), c.want) << c.pattern << " ~ " << c.text;
  }
  // No exponential back-tracking.
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(Config, ReadsSettings) {
  // The settings here differ from the defaults checked above, so a value that was parsed but never
  // stored would be noticed.
  auto c = ParseConfig(R"(
[server]
listen = "[::1]:0"
allow_plain_http = true
[clients]
min_version = "0.6.0"
[requests]
clock_skew_seconds = 30
[certificates]
validity_seconds = 120
extensions = ["permit-pty", "permit-agent-forwarding"]
pin_source_address = true
[storage]
engine = "postgres"
url = "host=/run/postgresql dbname=zel"
statement_timeout_seconds = 2
)",
                       "c.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->server.listen, "[::1]:0");
  EXPECT_TRUE(c->server.allow_plain_http);
  EXPECT_EQ(c->clients.min_version, "0.6.0");
  EXPECT_EQ(c->requests.clock_skew, std::chrono::seconds(30));
  EXPECT_EQ(c->certificates.validity, std::chrono::seconds(120));
  // A list in the file replaces the default one. Added to the default pair, permit-pty and
  // permit-port-forwarding, it would give three extensions instead of two.
  EXPECT_EQ(c->certificates.extensions.size(), 2u);
  EXPECT_TRUE(c->certificates.pin_source_address);
  EXPECT_EQ(c->storage.engine, "postgres");
  // The database address is a list of key=value words rather than a URL, and it is kept exactly as
  // written.
  EXPECT_EQ(c->storage.url, "host=/run/postgresql dbname=zel");
  EXPECT_EQ(c->storage.statement_timeout, std::chrono::seconds(2));
}

TEST(Config, ErrorsNameTheFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"syntax", "[server]\nlisten = \n", "c.toml:2: "},
      {"unknown section", "\n[sever]\n", "c.toml:2: unknown section \"sever\""},
      {"unknown key", "[server]\n\nlisen = \"x\"\n", "c.toml:3: unknown setting server.lisen"},
      {"wrong type", "[requests]\nclock_skew_seconds = \"2m\"\n",
       "c.toml:2: requests.clock_skew_seconds must be an integer"},
      {"range", "[certificates]\nvalidity_seconds = 0\n", "c.toml:2: certificates.validity_seconds must be between"},
      {"extension", "[certificates]\nextensions = [\"permit-everything\"]\n",
       "c.toml:2: certificates.extensions: unknown extension"},
      {"listen", "[server]\nlisten = \"localhost\"\n", "c.toml:2: listen address \"localhost\": want HOST:PORT"},
      {"tls half", "[server]\ntls_cert = \"a.pem\"\n", "c.toml:2: server.tls_cert and server.tls_key go together"},
      {"version", "[clients]\nmin_version = \"soon\"\n", "c.toml:2: clients.min_version \"soon\" is not a version"},
      {"deadline with more", "[clients]\nannounce_deadline = \"2027-01-31; min=9.9.9\"\n",
       "c.toml:2: clients.announce_deadline \"2027-01-31; min=9.9.9\" is not a date (2027-01-31) or an RFC 3339 time"},
      {"deadline no day", "[clients]\nannounce_deadline = \"2027-02-30\"\n", "c.toml:2: clients.announce_deadline"},
      {"deadline words", "[clients]\nannounce_deadline = \"next week\"\n", "c.toml:2: clients.announce_deadline"},
      {"not a table", "server = 1\n", "c.toml:1: \"server\" must be a table"},
      {"engine", "[storage]\nengine = \"mysql\"\n", "c.toml:2: storage.engine must be \"sqlite\" or \"postgres\""},
      {"no url", "[storage]\nengine = \"postgres\"\n", "c.toml:2: storage.engine \"postgres\" needs storage.url"},
      {"sign in", "[enrollment]\nsign_in = \"yes\"\n",
       "c.toml:2: enrollment.sign_in must be \"off\", \"wait\" or \"approve\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.text, "c.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

// Allowed, but a request kept open past the client's wait ends in the
// client's time-out, and an escalation then tells people nobody waits for.
TEST(Config, TimeOutsPastTheClientsWaitAreWarnedOf) {
  // The rule "slow" breaks both limits, while "quick" stays below them with 60 and 240 seconds and
  // so must add no warning.
  auto c = ParseConfig(R"([requests]
pending_timeout_seconds = 300
[clients]
announce_version = "0.6.0"
announce_deadline = "2027-01-31T12:00:00Z"

[[policy]]
name = "slow"
escalate_after_seconds = 600
escalate_to = "leads"
pending_timeout_seconds = 900

[[policy]]
name = "quick"
escalate_after_seconds = 60
escalate_to = "leads"
pending_timeout_seconds = 240
)",
                       "c.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->clients.announce_deadline, "2027-01-31T12:00:00Z");
  ASSERT_EQ(c->warnings.size(), 3u);
  EXPECT_TRUE(
      c->warnings[0].starts_with("c.toml:2: requests.pending_timeout_seconds = 300 is not before zel gives "
                                 "up waiting (300s)"))
      << c->warnings[0];
  EXPECT_TRUE(c->warnings[1].starts_with("c.toml:11: policy rule \"slow\": pending_timeout_seconds = 900"))
      << c->warnings[1];
  EXPECT_TRUE(c->warnings[2].starts_with("c.toml:9: policy rule \"slow\": escalate_after_seconds = 600"))
      << c->warnings[2];
  // A plain date is accepted for the deadline as well as a full time.
  EXPECT_TRUE(ParseConfig("[clients]\nannounce_deadline = \"2027-01-31\"\n", "c.toml"));
}

TEST(Config, HostPortForms) {
  // Port 0 is a valid value and not an error. For an IPv6 address the brackets only mark where it
  // ends, so the host comes back without them.
  EXPECT_EQ(ParseHostPort("127.0.0.1:0")->port, 0);
  EXPECT_EQ(ParseHostPort("[::1]:8443")->host, "::1");
  EXPECT_EQ(ParseHostPort("gw.example:443")->host, "gw.example");
  // Without brackets, "::1:80" does not show where the address stops and the port begins. Ports
  // end at 65535, and the whole port must be digits, so "8o" with a letter at the end is refused
  // rather than read as 8.
  for (const char* bad : {"::1:80", ":80", "host:", "host:65536", "host:-1", "host:8o"}) {
    EXPECT_FALSE(ParseHostPort(bad)) << bad;
  }
}

TEST(Config, VersionsCompareByNumber) {
  // Parts are compared as numbers: 5 is less than 10, although as text "5" sorts after "1". The
  // result is -1, 0 or 1, as the first version is older, equal or newer.
  EXPECT_EQ(CompareVersions("0.5.0", "0.10.0"), -1);
  // Parts that are missing count as zero.
  EXPECT_EQ(CompareVersions("1.0", "1.0.0"), 0);
  // The leading "v" is skipped, and the "-beta" ending does not stop 0.6.1 from ranking above
  // 0.6.0.
  EXPECT_EQ(CompareVersions("v0.6.1-beta", "0.6.0"), 1);
  // Text that is not a version gives no answer instead of counting as oldest or equal, so callers
  // have to handle that case. An empty part, as in "1..2", is treated the same way.
  EXPECT_EQ(CompareVersions("dev", "0.5.0"), std::nullopt);
  EXPECT_EQ(CompareVersions("1..2", "1"), std::nullopt);
}

}  // namespace
}  // namespace zel::server::config
