/*
 * Runs an OpenID provider as a node child process and steers it over HTTP. The constructor writes
 * clients, users and a random control token to a JSON file in a temporary directory, starts the
 * script on it, and takes the issuer and port from the first line the script prints. A step that
 * fails leaves its reason in error_, which makes ok() false and makes Control() refuse later
 * requests. Key rotation, user changes and tampering all go through Control(), which presents that
 * same token.
 */
#include "support/identity_provider.h"

#include <cctype>
#include <charconv>

#include "base/crypto.h"
#include "base/http.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/node.h"

namespace zel::testing {
namespace {

json::Array Strings(const std::vector<std::string>& v) { return json::Array(v.begin(), v.end()); }

// Used both for the starting configuration and for SetUser(), so a person has the same fields
// whichever way the provider learns of them.
json::Object UserObject(const IdpUser& u) {
  return {{"id", u.id},
          {"password", u.password},
          {"email", u.email},
          {"email_verified", u.email_verified},
          {"name", u.name},
          {"preferred_username", u.preferred_username},
          {"groups", Strings(u.groups)}};
}

// A subject as one path segment (providers' subjects may hold '|' or '/').
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up non-negative, as std::isalnum requires and as the
  // kHex index needs. For example "a|b" becomes "a%7Cb": '|' is 0x7C, so the high half gives '7'
  // and the low half 'C'.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* ModeName(Tampering mode) {
  switch (mode) {
    case Tampering::kSignature:
      return "signature";
    case Tampering::kAudience:
      return "audience";
    case Tampering::kExpired:
      return "expired";
    case Tampering::kNonce:
      return "nonce";
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case Tampering::kNone:
      break;
  }
  return "none";
}

}  // namespace

std::string IdentityProvider::Unavailable() { return EnsureBrowserPackages(); }

IdentityProvider::IdentityProvider(IdentityProviderOptions options) {
  // An empty result is success and leaves ok() true; otherwise nothing is started and daemon_
  // stays null.
  if (error_ = Unavailable(); !error_.empty()) return;
  auto dir = TempDir::Create("zel-idp-");
  if (!dir) {
    error_ = dir.error().Text();
    return;
  }
  dir_.emplace(std::move(*dir));
  auto token = crypto::RandomHex(16);
  if (!token) {
    error_ = token.error().Text();
    return;
  }
  token_ = *token;

  json::Array clients, users;
  for (const IdpClient& c : options.clients) {
    clients.push_back(json::Object{{"client_id", c.id},
                                   {"client_secret", c.secret},
                                   {"redirect_uris", Strings(c.redirect_uris)},
                                   {"id_token_signed_response_alg", c.id_token_alg}});
  }
  for (const IdpUser& u : options.users) users.push_back(UserObject(u));
  // Port 0 is only a request; the port really in use comes back in the READY line below.
  auto text = json::Write(json::Object{{"port", 0},
                                       {"host", options.localhost ? "localhost" : "127.0.0.1"},
                                       {"control_token", token_},
                                       {"groups_claim", options.groups_claim},
                                       {"groups_scope", options.groups_scope},
                                       {"clients", std::move(clients)},
                                       {"users", std::move(users)}});
  const std::string config = dir_->Path() + "/config.json";
  // Mode 0600 because the file holds client secrets, passwords and the control token.
  if (!text || !WriteFile(config, *text, 0600)) {
    error_ = "cannot write " + config;
    return;
  }

  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{NodeProgram(), BrowserDir() + "/idp.mjs", config},
                                     dir_->Path() + "/idp.log", std::chrono::seconds(30));
  const std::string& line = daemon_->FirstLine();
  if (!line.starts_with("READY ")) {
    error_ = "the identity provider did not start: " + line + "\n" + Log();
    return;
  }
  issuer_ = line.substr(6);
  const std::size_t colon = issuer_.rfind(':');
  if (colon == std::string::npos ||
      std::from_chars(issuer_.data() + colon + 1, issuer_.data() + issuer_.size(), port_).ec != std::errc()) {
    error_ = "the identity provider's issuer has no port: " + issuer_;
  }
}

// daemon_ is null when the constructor returned before launching. Stopping here comes before dir_,
// with the process's configuration and log, is destroyed.
IdentityProvider::~IdentityProvider() {
  if (daemon_) daemon_->Stop();
}

std::string IdentityProvider::Log() const { return daemon_ ? daemon_->Log() : std::string(); }

// Returns the answer's body for status 200 only; any other status, even another 2xx, becomes an
// error carrying that body.
Result<std::string> IdentityProvider::Control(const std::string& method, const std::string& path,
                                              const std::string& body) {
  if (!ok()) return Fail(zel::Error::New("identity provider not running: " + error_));
  http::Request req;
  req.method = method;
  // The address it listens on, whatever host name the issuer has.
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/control/" + path;
  req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  req.require_loopback_peer = true;
  req.max_body = 1 << 20;
  auto res = http::Do(req);
  if (!res) return Fail(res.error().Wrap("identity provider " + path));
  if (res->status != 200) {
    return Fail(Errorf("identity provider %s: status %d: %s", path.c_str(), res->status, res->body.c_str()));
  }
  return std::move(res->body);
}

Result<std::vector<std::string>> IdentityProvider::RotateKeys(bool drop_old) {
  ZEL_TRY_ASSIGN(auto body, Control("POST", "rotate-keys", drop_old ? R"({"drop_old":true})" : "{}"));
  auto v = json::Parse(body);
  // kids points into v, so v has to outlive the loop below. Unparsable text and a missing list end
  // in the same error.
  const json::Value* kids = v ? v->Find("kids") : nullptr;
  if (kids == nullptr || !kids->IsArray()) return Fail(zel::Error::New("identity provider rotate-keys: no kids"));
  std::vector<std::string> out;
  for (const json::Value& k : kids->AsArray()) {
    if (k.IsString()) out.push_back(k.AsString());
  }
  return out;
}

Result<void> IdentityProvider::SetUser(const IdpUser& user) {
  auto text = json::Write(UserObject(user));
  if (!text) return Fail(text.error());
  // The id travels twice: escaped in the path and unescaped in the JSON body.
  if (auto r = Control("PUT", "users/" + PathSegment(user.id), *text); !r) return Fail(r.error());
  return {};
}

Result<void> IdentityProvider::RemoveUser(const std::string& id) {
  if (auto r = Control("DELETE", "users/" + PathSegment(id), ""); !r) return Fail(r.error());
  return {};
}

Result<void> IdentityProvider::Tamper(Tampering mode) {
  // Builds for example {"mode":"nonce"}. ModeName() returns plain lower-case words, so they need
  // no JSON escaping.
  if (auto r = Control("POST", "tamper", std::string(R"({"mode":")") + ModeName(mode) + "\"}"); !r)
    return Fail(r.error());
  return {};
}

}  // namespace zel::testing
