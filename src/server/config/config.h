#pragma once
// The Gateway's configuration file ("config.toml" in the state directory),
// TOML read by toml++. Every setting has a default, so an empty file is a
// valid configuration; unknown tables and keys are refused so a typo is not
// silently ignored.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/messages.h"

namespace zel::server::config {

// One approval rule. A request is matched against the rules in their order
// in the file; the first whose patterns both match decides how it is
// approved.
struct Rule {
  std::string name;
  int line = 0;  // where it begins in the file
  // Glob patterns ("*" any run of characters, "?" one): target host (in any
  // case) and target user. A rule matches when one of each matches.
  std::vector<std::string> hosts{"*"};
  std::vector<std::string> users{"*"};
  int approvals = 1;                                    // distinct approvers needed
  std::vector<std::string> groups;                      // an approver must be in one; empty: any approver
  bool auto_approve = false;                            // issued without anyone deciding
  bool require_reason = false;                          // a request without a reason is refused
  std::chrono::seconds escalate_after{0};               // 0: never
  std::string escalate_to;                              // the group told, and then allowed to approve
  std::optional<std::chrono::seconds> pending_timeout;  // default: requests.pending_timeout_seconds
  std::optional<std::chrono::seconds> validity;         // default: certificates.validity_seconds
  // The certificate's extensions (kCertificateExtensions); default:
  // certificates.extensions.
  std::optional<std::vector<std::string>> extensions;
  // An approval under this rule covers further requests from the same
  // device for the same login on the same host for this long (0: none), up
  // to reuse_max connections in all, the approved one included.
  std::chrono::seconds reuse{0};
  int reuse_max = 10;
  // The logins a person may ask for on the hosts the rule matches;
  // kOwnerLogin stands for the requesting device's owner's name. Empty: that
  // name alone.
  std::vector<std::string> logins;
  // "session": the approver's signed-in session approves; "passkey": each
  // approval also needs a fresh user-verified passkey assertion made for
  // that very request, so a stolen session cookie cannot approve.
  std::string approve_with = "session";
};
inline constexpr std::string_view kApproveWithSession = "session";
inline constexpr std::string_view kApproveWithPasskey = "passkey";
// The OpenSSH extensions a user certificate may carry.
inline const std::vector<std::string> kCertificateExtensions = {
    "permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding", "permit-pty", "permit-user-rc"};

// In a rule's logins: the requesting device's owner's name.
inline constexpr std::string_view kOwnerLogin = "{owner}";

// Glob match: "*" any run of characters, "?" any one, everything else
// itself; `fold_case` compares ASCII letters in any case.
bool GlobMatch(std::string_view pattern, std::string_view text, bool fold_case = false);

// One webhook: where events are posted, the secret their signature is made
// with, and which events it takes.
struct Webhook {
  int line = 0;
  std::string url;  // https://..., or http:// to a loopback address
  // The secret comes from a file or an environment variable, never from
  // this file: exactly one of the two is set.
  std::string secret_file;
  std::string secret_env;
  std::vector<std::string> events;   // kWebhookEvents; all when empty
  int attempts = 6;                  // tries of one delivery, with growing pauses between them
  std::chrono::seconds timeout{10};  // of one try
};
// The events a webhook can take.
inline const std::vector<std::string> kWebhookEvents = {"request.created", "request.decided", "request.escalated",
                                                        "device.pending"};

// The words of [enrollment] sign_in.
inline constexpr std::string_view kSignInOff = "off";
inline constexpr std::string_view kSignInWait = "wait";
inline constexpr std::string_view kSignInApprove = "approve";

// One identity provider people sign in to the pages through (OpenID
// Connect). Its redirect URI is the pages' base URL (web.public_url, else
// the listener's) followed by /ui/oidc/callback.
struct IdentityProvider {
  int line = 0;
  std::string name;          // a-z, 0-9 and '-': in the pages' addresses; unique
  std::string display_name;  // the sign-in button's text; empty: the name
  std::string issuer;        // https://..., or http:// to a loopback address
  std::string client_id;
  // The client secret comes from an owner-only file or an environment
  // variable, never from this file: exactly one of the two is set.
  std::string client_secret_file;
  std::string client_secret_env;
  std::vector<std::string> scopes{"openid", "email", "profile"};
  std::string groups_claim = "groups";
  // The claim a person's zel name comes from at their first sign-in:
  // "email" takes the address's local part; any other claim its value. In
  // lower case either way, and it must be a valid name.
  std::string username_claim = "email";
  // E-mail domains people must have a verified address in; empty: any.
  std::vector<std::string> allowed_domains;
  // A session signed in through the provider ends after this long, so that
  // someone removed there, or from a group, loses what it gave within it.
  std::chrono::seconds session{3600};
  // A provider group to the zel groups it gives; unmapped groups give
  // nothing. Holding one mapped group makes the person an approver.
  std::map<std::string, std::vector<std::string>> groups;
};

struct Config {
  struct Server {
    std::string listen = "127.0.0.1:8443";  // HOST:PORT
    std::string tls_cert, tls_key;          // PEM files; both or neither
    bool allow_plain_http = false;          // plain HTTP on a non-loopback address
    int threads = 4;
    std::chrono::seconds connection_timeout{15};  // idle or slow clients are cut off
    int max_connections = 1000;
    // Connections one client (an IPv4 address, an IPv6 /64) may hold at
    // once (0: no share).
    int max_connections_per_address = 64;
    // A request's head and body must have arrived within request_timeout of
    // its start (the connection's opening, or the answer before it); a new
    // connection's first head within first_request_timeout.
    std::chrono::seconds request_timeout{30};
    std::chrono::seconds first_request_timeout{10};
    // The built-in TLS's GnuTLS priority string: TLS 1.3, and TLS 1.2 with
    // forward-secret AEAD suites only.
    std::string tls_priorities =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
        "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:%SERVER_PRECEDENCE";
    // Requests that write (every method but GET and HEAD) run on threads of
    // their own, at most write_queue of them waiting; past that they are
    // answered 503 with Retry-After at once, and reads never wait behind them.
    int write_threads = 4;
    int write_queue = 256;
    // A pending request's signed answer is served again without reading the
    // database for this long (0: always read); a decided one always is.
    int pending_answer_ms = 1000;
    // One in this many successful answers gets a request log line (0: none);
    // refusals and errors always do.
    int log_successes = 0;
  } server;

  struct Clients {
    std::string min_version;  // older clients get 426; empty: none refused
    // Announced ahead in "X-ZEL-Update" (min=...; deadline=...); empty: none.
    std::string announce_version;
    std::string announce_deadline;
  } clients;

  struct Enrollment {
    std::chrono::seconds code_ttl{600};
    int rate_per_minute = 10;  // enrolments per peer address
    int rate_burst = 30;
    // Refuse enrolments not signed by the device key. Off for a file that
    // does not name it, so clients that do not sign yet still enroll.
    bool require_proof = false;
    // Devices waiting for approval with a valid code, in all and per client
    // network (an IPv4 /24, an IPv6 /64): an enrolment past either is
    // refused with 429, so a flood cannot fill the pages or the database.
    int max_pending = 1000;
    int max_pending_per_network = 100;
    // A pending device whose code ran out is deleted this long after (its
    // user enrolls again for a new code).
    std::chrono::seconds expired_kept{3600};
    // Whether a pending device's enrolment answer carries a link where its
    // owner signs in and confirms it (kSignIn*): off; "wait", the person
    // becomes the owner and an approver of devices still approves it;
    // "approve", approved at once by that person.
    std::string sign_in = "off";
  } enrollment;

  struct Devices {
    // An approver must be in one of these groups to approve a device;
    // empty: any approver.
    std::vector<std::string> approver_groups;
  } devices;

  struct Requests {
    // A little under the client's wait (kClientWait), so that zel sees the
    // request expire rather than giving up on it.
    std::chrono::seconds pending_timeout{270};
    std::chrono::seconds clock_skew{120};
    int rate_per_minute = 30;  // certificate requests per device
    int rate_burst = 10;
  } requests;

  struct Certificates {
    std::chrono::seconds validity{300};
    std::chrono::seconds backdate{60};  // valid from this long before issuing
    // A terminal and port forwarding (-L, -R, -D); agent and X11
    // forwarding hand the host a way back into the workstation, so a rule
    // or this list must ask for them.
    std::vector<std::string> extensions{"permit-pty", "permit-port-forwarding"};
    bool pin_source_address = false;  // source-address = the requester's address
  } certificates;

  // The hosts requests name: the servers added with "zel-gateway server
  // add" (the store keeps them), and how certificates are bound to them.
  struct Hosts {
    // A certificate's one principal is "LOGIN@HOST" (HOST the server's
    // canonical name), the poll answer names the host, and a request for a
    // host that is not a server is refused. False for a file that does not
    // say (states made before binding: the bare login, any host); init
    // writes true.
    bool bind = false;
    // Requests may name hosts that are not servers; each such host then
    // takes the [[policy]] rule named by unlisted_rule (required).
    bool allow_unlisted = false;
    std::string unlisted_rule{};
    // How long a host certificate made by "zel-gateway host setup" is
    // valid; running the setup again renews it.
    std::chrono::seconds certificate_validity{52 * 7 * 86400};
  } hosts;

  struct Storage {
    std::string engine = "sqlite";        // "sqlite" or "postgres"
    std::string database = "gateway.db";  // SQLite: relative to the state directory
    // PostgreSQL: a libpq connection string; its password, if it holds one,
    // is never shown (a password file is the better place for it).
    std::string url;
    // A slower statement fails (PostgreSQL), and so does a writer waiting
    // longer for another (SQLite).
    std::chrono::seconds statement_timeout{5};
  } storage;

  struct Web {
    bool enabled = true;  // the approvers' pages under /ui/
    // HOST:PORT of a listener of the pages' own, with its own threads (the
    // client API's listener then has no pages); empty: the server's.
    std::string listen;
    int threads = 2;
    // The https:// address approvers open the pages at, through a
    // TLS-terminating proxy: the pages then act as served over TLS (Secure
    // __Host- cookies, HSTS), and links to them start with it. No trailing
    // '/'; empty: none.
    std::string public_url;
    // A signed-in browser is signed out after this long without a request,
    // and after max_session whatever it does.
    std::chrono::seconds session_idle{12 * 3600};
    std::chrono::seconds max_session{7 * 86400};
    // Failed log-ins free of delay, per account and per address; past
    // them each attempt waits twice as long as the last, up to login_window.
    int login_failures_per_account = 5;
    int login_failures_per_address = 20;
    std::chrono::seconds login_window{900};
    // Log-ins' passwords are checked on threads of their own: this many at
    // once, this many more waiting, any further one answered 503. Their sum
    // stays below the server's threads, so log-ins never hold every one.
    int hash_workers = 2;
    int hash_queue = 1;
    std::chrono::seconds refresh{3};  // how often open pages ask for news
    // Every approver account needs a second factor (TOTP or a passkey) to
    // sign in to the pages or to decide from the command line.
    bool require_second_factor = false;
    // When set, password log-in is allowed only to local accounts in this
    // zel group (break-glass); everyone else signs in through a provider.
    std::string local_login_group;
    // The passkeys' relying party ID: a host name (browsers refuse an IP
    // address). Empty: the host of public_url, else of the pages' listen
    // address when that is a name (PasskeyRelyingPartyID).
    std::string passkey_rp_id;
  } web;

  // The approval rules, in order. A request no rule matches takes one
  // approval from any approver, with the defaults above.
  std::vector<Rule> policy;

  std::vector<Webhook> webhooks;

  // Web Push notices to approvers' browsers for requests they may decide.
  struct Push {
    bool enabled = false;
    // The VAPID key (owner-only PEM), made by init or serve when missing;
    // relative paths are under the state directory.
    std::string vapid_key_file = "vapid_key.pem";
    // Who the push services' operators may reach: "mailto:..." or
    // "https://..."; required when enabled.
    std::string contact;
    // How long a push service keeps a notice for a browser that is offline.
    std::chrono::seconds ttl{600};
  } push;

  std::vector<IdentityProvider> identity_providers;

  struct Metrics {
    // HOST:PORT of a loopback listener serving /metrics; empty: none.
    std::string listen;
  } metrics;

  // The audit trail's chain: serve signs its head with the Gateway's key
  // every checkpoint_every sealed events, and after checkpoint_interval
  // when anything new was sealed.
  struct Audit {
    int checkpoint_every = 1000;
    std::chrono::seconds checkpoint_interval{900};
  } audit;
  // Settings that are allowed but probably not meant, "FILE:LINE: ..." each;
  // serve logs them at start.
  std::vector<std::string> warnings;
};

// How long zel waits for a decision before it gives up on a request.
inline constexpr std::chrono::seconds kClientWait = protocol::kClientApprovalWait;

// The passkeys' relying party ID the configuration gives ([web]
// passkey_rp_id, else the host name of public_url, else that of the pages'
// listen address); empty when that is an IP address: no passkeys then.
std::string PasskeyRelyingPartyID(const Config& c);

// Reads and checks the file. Errors name the file and line.
Result<Config> LoadConfig(const std::string& path);
// The same from text; `source` names it in errors.
Result<Config> ParseConfig(std::string_view text, const std::string& source);

// Every setting at its default: the member initialisers above are the one
// place a default is written; the commented file, the approval service's
// settings and the server's options all read them from here.
const Config& Defaults();

// The commented file `init` writes: every setting at its default.
std::string DefaultConfigText();

// "HOST:PORT" or "[v6]:PORT" split; the port may be 0. Fails with
// "listen address %q: ...".
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> ParseHostPort(std::string_view text);

// A plain version "1.2.3" (digits and dots, optionally followed by a "-..."
// or "+..." suffix that is ignored) compared part by part; nullopt when
// either is not one.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace zel::server::config
