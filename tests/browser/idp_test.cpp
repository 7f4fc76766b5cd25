// The test OpenID provider (tests/support/identity_provider.h) as the
// Gateway's tests will use it: discovery, keys and their rotation, the code
// flow with PKCE signed in through the system's Chromium (idp_smoke.mjs),
// and the spoilt ID tokens its token endpoint can hand out.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/http_server.h"
#include "support/identity_provider.h"
#include "support/node.h"
#include "support/process.h"

namespace zel::testing {
namespace {

// Encodes with the standard alphabet, then swaps the two characters that are special in URLs and
// drops the padding. A 32-byte SHA-256 digest gives 44 characters ending in one "=", so 43 remain.
std::string Base64Url(std::span<const std::uint8_t> data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Undoes Base64Url: the padding is restored up to a multiple of four, so 43 characters get one
// "=". Text that does not decode yields empty bytes, not an error.
Bytes FromBase64Url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  auto b = Base64Decode(s);
  return b ? *b : Bytes{};
}

// Percent-encodes each byte outside the unreserved set, so a space becomes %20 and ":" becomes
// %3A.
std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps them in the range isalnum accepts and makes the shift
  // below index the hex table correctly for bytes above 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only values are escaped, so names must already be plain. Fields keep the order given, which the
// test without PKCE relies on when it cuts the query short.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + FormEscape(v);
  return out;
}

// Pass false for follow_redirects to look at the redirect itself; otherwise its Location would be
// followed and lost to the caller.
Result<http::Response> Fetch(const std::string& method, const std::string& url, std::string body = "",
                             bool follow_redirects = true) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.follow_redirects = follow_redirects;
  req.timeout = std::chrono::seconds(10);
  return http::Do(req);
}

// A failed request, a status other than 200 and unparsable JSON all give a default value, so the
// caller sees them as missing members.
json::Value GetJson(const std::string& url) {
  auto r = Fetch("GET", url);
  if (!r || r->status != 200) return {};
  auto v = json::Parse(r->body);
  return v ? *v : json::Value{};
}

// Lists the key IDs in published order, which the rotation test compares. A key without an ID
// still adds an empty entry, so the count stays true.
std::vector<std::string> Kids(const std::string& issuer) {
  std::vector<std::string> kids;
  const json::Value jwks = GetJson(issuer + "/jwks");
  if (const json::Value* keys = jwks.Find("keys"); keys && keys->IsArray()) {
    for (const json::Value& k : keys->AsArray()) kids.push_back(k.Find("kid") ? k.Find("kid")->AsString() : "");
  }
  return kids;
}

// One authorization request: what the client keeps until the callback.
struct Authorization {
  // The state finds the callback's answer again, the nonce is compared with the ID token, and the
  // verifier stays with the client until the code is exchanged.
  std::string client, secret, state, nonce, verifier;
  std::string url;
};

// Sends nothing; it only builds the URL that a browser or Fetch opens later. Each call draws fresh
// random values, so several authorizations can be open at once without being confused.
Authorization Authorize(const std::string& issuer, const std::string& client, const std::string& secret,
                        const std::string& redirect_uri) {
  // The initialisers follow the member order of Authorization. The URL starts empty because it
  // needs the state, nonce and verifier made here.
  Authorization a{client, secret, *crypto::RandomHex(16), *crypto::RandomHex(16), *crypto::RandomHex(32), ""};
  // Only the hash of the verifier goes into the URL; the provider can match it when Exchange later
  // sends the verifier itself.
  const auto challenge = crypto::Sha256(AsBytes(a.verifier));
  a.url = issuer + "/auth?" +
          Form({{"client_id", client},
                {"response_type", "code"},
                {"scope", "openid email profile"},
                {"redirect_uri", redirect_uri},
                {"state", a.state},
                {"nonce", a.nonce},
                {"code_challenge", Base64Url(challenge)},
                {"code_challenge_method", "S256"}});
  return a;
}

struct TokenAnswer {
  // Stays 0 when no HTTP answer came at all, which no real status can equal.
  int status = 0;
  json::Value body;
  json::Value header, payload;  // of the ID token
  std::string signature;
};

// Redeems an authorization code at the token endpoint and unpacks the ID token without verifying
// it. The verifier is a separate parameter, although the authorization holds one, so that a test
// can send the wrong one.
TokenAnswer Exchange(const std::string& issuer, const Authorization& a, const std::string& code,
                     const std::string& redirect_uri, const std::string& verifier) {
  http::Request req;
  req.method = "POST";
  req.url = issuer + "/token";
  const std::string basic = a.client + ":" + a.secret;
  req.headers = {{"Authorization", "Basic " + Base64Encode(AsBytes(basic))},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = Form({{"grant_type", "authorization_code"},
                   {"code", code},
                   {"redirect_uri", redirect_uri},
                   {"code_verifier", verifier}});
  req.timeout = std::chrono::seconds(10);
  TokenAnswer t;
  auto r = http::Do(req);
  if (!r) return t;
  t.status = r->status;
  if (auto v = json::Parse(r->body)) t.body = *v;
  // A refusal carries no ID token; header and payload then keep their defaults, while the body
  // still holds the error.
  if (const json::Value* id = t.body.Find("id_token"); id && id->IsString()) {
    const std::string& jwt = id->AsString();
    // A JWT is header, payload and signature joined by dots. With dots at 3 and 8, the header is
    // characters 0 to 2, the payload is the 4 characters from 4, and the signature starts at 9.
    const std::size_t d1 = jwt.find('.'), d2 = jwt.find('.', d1 + 1);
    if (auto h = json::Parse(AsText(FromBase64Url(jwt.substr(0, d1))))) t.header = *h;
    if (auto p = json::Parse(AsText(FromBase64Url(jwt.substr(d1 + 1, d2 - d1 - 1))))) t.payload = *p;
    t.signature = jwt.substr(d2 + 1);
  }
  return t;
}

// A missing member and one of another type both read as an empty string.
std::string Str(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m && m->IsString() ? m->AsString() : "";
}

std::vector<std::string> StrList(const json::Value& v, std::string_view name) {
  std::vector<std::string> out;
  if (const json::Value* m = v.Find(name); m && m->IsArray()) {
    // An entry that is not a string becomes "?" instead of being skipped, so a list comparison
    // fails visibly.
    for (const json::Value& e : m->AsArray()) out.push_back(e.IsString() ? e.AsString() : "?");
  }
  return out;
}

// The fallback of 0 lies far in the past when read as a time, so a missing expiry fails the checks
// that it is later than now.
double Num(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m && m->IsNumber() ? m->AsDouble() : 0;
}

// Shared by both tests, so it is const; the test that changes her groups works on a copy.
const IdpUser kAlice{.id = "alice",
                     .password = "alice-idp-pass",
                     .email = "alice@example.com",
                     .name = "Alice Example",
                     .preferred_username = "alice",
                     .groups = {"eng", "ops"}};

TEST(IdentityProvider, PublishesDiscoveryAndRotatesKeys) {
  if (auto why = IdentityProvider::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Named localhost, as pages whose passkeys need a host name have it; it
  // still listens on 127.0.0.1 only.
  IdentityProvider idp({.clients = {{"zel", "zel-secret", {"http://127.0.0.1:9/cb"}}},
                        .users = {kAlice},
                        .groups_claim = "zel_groups",
                        .localhost = true});
  ASSERT_TRUE(idp.ok()) << idp.Error();
  // The same server is reached by address here, while its issuer says localhost. The two names
  // make it visible which published values follow the request and which stay fixed.
  const std::string at = "http://127.0.0.1:" + std::to_string(idp.Port());
  EXPECT_EQ(idp.Issuer(), "http://localhost:" + std::to_string(idp.Port()));

  const json::Value d = GetJson(at + "/.well-known/openid-configuration");
  EXPECT_EQ(Str(d, "issuer"), idp.Issuer());
  // Endpoints follow the host the request named; the issuer stays.
  EXPECT_EQ(Str(d, "jwks_uri"), at + "/jwks");
  EXPECT_EQ(StrList(d, "code_challenge_methods_supported"), std::vector<std::string>{"S256"});
  const auto claims = StrList(d, "claims_supported");
  // The configured claim name must replace the usual "groups" in the published list, not stand
  // beside it.
  EXPECT_NE(std::find(claims.begin(), claims.end(), "zel_groups"), claims.end());
  EXPECT_EQ(std::find(claims.begin(), claims.end(), "groups"), claims.end());

  // One key per algorithm; a rotation puts new ones first and keeps the
  // old ones published until they are dropped.
  const auto first = Kids(at);
  ASSERT_EQ(first.size(), 3u);
  auto kept = idp.RotateKeys(false);
  ASSERT_TRUE(kept) << kept.error().Text();
  const auto second = Kids(at);
  // The returned IDs cover the whole published set in order, not just the new keys.
  EXPECT_EQ(second, *kept);
  ASSERT_EQ(second.size(), 6u);
  // Three new keys come first, so everything from index 3 must be the first set in its old order.
  EXPECT_EQ(std::vector<std::string>(second.begin() + 3, second.end()), first);
  auto dropped = idp.RotateKeys(true);
  ASSERT_TRUE(dropped);
  const auto third = Kids(at);
  ASSERT_EQ(third.size(), 3u);
  // The second set already contains the first, so this one search proves that neither older
  // generation survived.
  for (const std::string& k : third) {
    EXPECT_EQ(std::find(second.begin(), second.end(), k), second.end()) << k;
  }

  // Authorization without PKCE is sent back refused.
  Authorization a = Authorize(at, "zel", "zel-secret", "http://127.0.0.1:9/cb");
  // The challenge and its method are the last two fields, so cutting at the challenge removes both
  // and leaves the rest of the request valid.
  const std::string no_pkce = a.url.substr(0, a.url.find("&code_challenge="));
  // Redirects are not followed because the refusal is read from the Location header, and this test
  // runs no server at the redirect address.
  auto r = Fetch("GET", no_pkce, "", false);
  ASSERT_TRUE(r);
  const std::string* location = http::FindHeader(r->headers, "Location");
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->starts_with("http://127.0.0.1:9/cb?error=invalid_request")) << *location;

  // The control API wants its token.
  auto anon = Fetch("POST", at + "/control/tamper", R"({"mode":"nonce"})");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

// Runs in three stages: authorizations are prepared, a browser script opens them and the local
// catcher stores what comes back, then the codes are exchanged and the tokens compared. The later
// checks depend on order, since they change the users and the tampering mode of the one provider.
TEST(IdentityProvider, SignsPeopleInThroughTheBrowser) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on this machine";
  if (auto why = IdentityProvider::Unavailable(); !why.empty()) GTEST_SKIP() << why;

  // The client's redirect URI: it keeps what each redirect brought, by state.
  LocalServer catcher;
  // The catcher's handler runs on a server thread while the test body reads the maps, so each
  // access takes this lock.
  std::mutex mu;
  std::map<std::string, std::string> codes, errors;
  catcher.server().Get("/cb", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A parameter that is absent reads as an empty string, so a successful callback stores a code
    // and an empty error.
    codes[req.get_param_value("state")] = req.get_param_value("code");
    errors[req.get_param_value("state")] = req.get_param_value("error");
    res.set_content("caught", "text/plain");
  });
  catcher.Start();
  // This address must be known before the provider is built, because each client registers it as
  // its redirect URI.
  const std::string cb = catcher.URL() + "/cb";

  IdpUser bob{.id = "bob|42", .password = "bob-idp-pass", .email = "bob@example.com", .groups = {"eng"}};
  IdpUser carol{.id = "carol", .password = "carol-idp-pass", .email = "carol@example.com"};
  // The last field of each client picks the algorithm that signs its ID tokens, which is checked
  // further down in the token header.
  IdentityProvider idp({.clients = {{"zel", "zel-secret", {cb}, "RS256"},
                                    {"zel-es", "zel-es-secret", {cb}, "ES256"},
                                    {"zel-ed", "zel-ed-secret", {cb}, "EdDSA"}},
                        .users = {kAlice, bob, carol}});
  ASSERT_TRUE(idp.ok()) << idp.Error();
  // Carol is configured first and then removed, so her refusal concerns a deleted account and not
  // a name the provider never had.
  ASSERT_TRUE(idp.RemoveUser("carol"));

  // Alice signs in once (after a wrong password), then comes back six
  // times without a form; consents to the other two clients; Bob signs in
  // and declines the second client; Carol, removed, cannot sign in.
  const std::string iss = idp.Issuer();
  std::vector<Authorization> alice;
  // Each scenario spends its own code: 0 is the honest exchange, 1 the wrong verifier, 2 the
  // changed groups, and 3 to 6 the spoilt audience, nonce, expiry and signature.
  for (int i = 0; i < 7; ++i) alice.push_back(Authorize(iss, "zel", "zel-secret", cb));
  const Authorization es = Authorize(iss, "zel-es", "zel-es-secret", cb);
  const Authorization ed = Authorize(iss, "zel-ed", "zel-ed-secret", cb);
  const Authorization for_bob = Authorize(iss, "zel", "zel-secret", cb);
  const Authorization for_carol = Authorize(iss, "zel", "zel-secret", cb);
  const Authorization bob_declines = Authorize(iss, "zel-es", "zel-es-secret", cb);
  // Describes one browser visit for the script. Credentials are added only when a user is given,
  // so the session, consent and cancel visits carry none.
  auto flow = [](const std::string& browser, const Authorization& a, const std::string& expect,
                 const IdpUser* u = nullptr) {
    json::Object f{{"browser", browser}, {"url", a.url}, {"expect", expect}};
    if (u != nullptr) {
      f["login"] = u->id;
      f["password"] = u->password;
    }
    return json::Value(std::move(f));
  };
  // The order matters: the login in browser "a" has to come before the visits that expect its
  // session, and Bob's login before the visit he cancels.
  json::Array flows{flow("a", alice[0], "login", &kAlice)};
  flows.back().AsObject()["wrong_password"] = "not-" + kAlice.password;
  for (int i = 1; i < 7; ++i) flows.push_back(flow("a", alice[i], "session"));
  flows.push_back(flow("a", es, "consent"));
  flows.push_back(flow("a", ed, "consent"));
  flows.push_back(flow("b", for_bob, "login", &bob));
  flows.push_back(flow("b", bob_declines, "cancel"));
  flows.push_back(flow("c", for_carol, "refused", &carol));

  RunOptions o;
  o.cwd = BrowserDir();
  o.timeout = std::chrono::seconds(120);
  o.env = {{"ZEL_CHROMIUM", chromium}, {"ZEL_CALLBACK", cb}, {"ZEL_FLOWS", *json::Write(json::Value(flows))}};
  // The script gets its whole job through the environment, with the visits as one JSON text. A
  // failure is fatal because the exchanges below need the codes it collects.
  auto r = RunProgram({NodeProgram(), "idp_smoke.mjs"}, o);
  ASSERT_EQ(r.exit_code, 0) << "--- script ---\n" << r.out << r.err << "\n--- provider log ---\n" << idp.Log();
  std::fputs(r.out.c_str(), stdout);
  // Returns a copy made under the lock. A state that never came back reads as an empty string,
  // because operator[] inserts one.
  auto code = [&](const Authorization& a) {
    std::lock_guard lock(mu);
    return codes[a.state];
  };
  EXPECT_EQ(code(for_carol), "");
  {
    std::lock_guard lock(mu);
    // This reads the error map directly, so it takes the lock itself, in a block of its own that
    // releases it before the next use of the code lambda.
    EXPECT_EQ(errors[bob_declines.state], "access_denied");
  }

  // An honest answer: the person's claims and groups, for this client.
  const TokenAnswer good = Exchange(iss, alice[0], code(alice[0]), cb, alice[0].verifier);
  ASSERT_EQ(good.status, 200) << json::Write(good.body).value_or("");
  EXPECT_EQ(Str(good.header, "alg"), "RS256");
  EXPECT_EQ(Str(good.payload, "iss"), iss);
  EXPECT_EQ(Str(good.payload, "sub"), "alice");
  EXPECT_EQ(Str(good.payload, "aud"), "zel");
  EXPECT_EQ(Str(good.payload, "nonce"), alice[0].nonce);
  EXPECT_EQ(Str(good.payload, "email"), "alice@example.com");
  EXPECT_EQ(Str(good.payload, "name"), "Alice Example");
  EXPECT_EQ(StrList(good.payload, "groups"), kAlice.groups);
  // Taken once and reused as the reference for the expiry checks below.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(Num(good.payload, "exp"), now);

  // Changed groups show in the next token.
  IdpUser moved = kAlice;
  moved.groups = {"sales"};
  ASSERT_TRUE(idp.SetUser(moved));
  // This code was issued before the groups changed, so the new groups show that claims are read at
  // the exchange and not at sign-in.
  const TokenAnswer after = Exchange(iss, alice[2], code(alice[2]), cb, alice[2].verifier);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(StrList(after.payload, "groups"), moved.groups);

  // The other algorithms, as their clients asked.
  EXPECT_EQ(Str(Exchange(iss, es, code(es), cb, es.verifier).header, "alg"), "ES256");
  EXPECT_EQ(Str(Exchange(iss, ed, code(ed), cb, ed.verifier).header, "alg"), "EdDSA");

  // Spoilt tokens: each changes one thing and nothing else.
  ASSERT_TRUE(idp.Tamper(Tampering::kAudience));
  const TokenAnswer aud = Exchange(iss, alice[3], code(alice[3]), cb, alice[3].verifier);
  EXPECT_EQ(Str(aud.payload, "aud"), "someone-else");
  EXPECT_EQ(Str(aud.payload, "nonce"), alice[3].nonce);
  EXPECT_GT(Num(aud.payload, "exp"), now);
  // Each call replaces the previous mode; the audience is expected to be right again below.
  ASSERT_TRUE(idp.Tamper(Tampering::kNonce));
  const TokenAnswer nonce = Exchange(iss, alice[4], code(alice[4]), cb, alice[4].verifier);
  EXPECT_NE(Str(nonce.payload, "nonce"), alice[4].nonce);
  EXPECT_EQ(Str(nonce.payload, "aud"), "zel");
  ASSERT_TRUE(idp.Tamper(Tampering::kExpired));
  const TokenAnswer expired = Exchange(iss, alice[5], code(alice[5]), cb, alice[5].verifier);
  // The token must have expired more than two minutes ago, not just by a moment.
  EXPECT_LT(Num(expired.payload, "exp"), now - 120);
  // The token must still be consistent in itself, issued before it expired. Since Num gives 0 for
  // a missing expiry, this also catches a token without one.
  EXPECT_LT(Num(expired.payload, "iat"), Num(expired.payload, "exp"));
  EXPECT_EQ(Str(expired.payload, "nonce"), alice[5].nonce);
  ASSERT_TRUE(idp.Tamper(Tampering::kSignature));
  const TokenAnswer forged = Exchange(iss, alice[6], code(alice[6]), cb, alice[6].verifier);
  EXPECT_EQ(Str(forged.payload, "nonce"), alice[6].nonce);
  EXPECT_EQ(Str(forged.payload, "aud"), "zel");
  // Honest tokens are restored before the refusals below, so those cannot be put down to
  // tampering.
  ASSERT_TRUE(idp.Tamper(Tampering::kNone));

  // A code is good only with its own verifier, and once: a second use
  // revokes what the grant gave, so this comes last.
  EXPECT_EQ(Exchange(iss, alice[1], code(alice[1]), cb, alice[2].verifier).status, 400);
  EXPECT_EQ(Exchange(iss, alice[0], code(alice[0]), cb, alice[0].verifier).status, 400);

  // Bob's code is refused once he is removed.
  ASSERT_TRUE(idp.RemoveUser(bob.id));
  // Bob's code dates from when his account existed, and the client and verifier are the right
  // ones, so only his removal can account for the refusal.
  const TokenAnswer gone = Exchange(iss, for_bob, code(for_bob), cb, for_bob.verifier);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(Str(gone.body, "error"), "invalid_grant");
}

}  // namespace
}  // namespace zel::testing
