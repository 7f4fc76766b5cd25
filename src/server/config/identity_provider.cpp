/*
 * Turns the configuration's list of identity provider tables into checked structs, stopping at the
 * first error it reports. ReadIdentityProviders walks the list and has ReadOne fill one struct per
 * table through a TableReader. The values themselves are judged only after Done has accepted the
 * table's keys and types, so later checks can rely on both. Some values are normalised on the way:
 * groups are sorted and deduplicated, domains lower-cased, and the openid scope added when absent.
 * Name uniqueness is left to the outer loop, which alone sees the other entries.
 */
#include "server/config/identity_provider.h"

#include <algorithm>
#include <set>

#include "base/net.h"
#include "base/strings.h"
#include "server/config/reader.h"

namespace zel::server::config {
namespace {

bool ProviderName(std::string_view n) {
  return !n.empty() && n.size() <= 32 && n.front() != '-' && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool Printable(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
  // would be refused. An empty string passes, so callers that need text test for that themselves.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// An issuer is compared with what the provider says of itself, exactly: no
// query, fragment or credentials, and TLS unless it is on this machine.
std::string IssuerProblem(std::string_view url) {
  std::string_view rest;
  const bool tls = url.starts_with("https://");
  if (tls) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return "must be an https:// address";
  }
  if (!Printable(url)) return "must not hold spaces or control characters";
  if (rest.find_first_of("?#") != std::string_view::npos) return "must not carry a query or fragment";
  // Only the part before the first slash is the host, so an '@' further along in the path is not
  // taken for credentials.
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.find('@') != std::string_view::npos) return "must not carry a user or password";
  // Cuts off a port but leaves a bracketed IPv6 address whole: in "[::1]:8443" the last colon
  // follows the bracket, leaving "[::1]", while in "[::1]" a bracket still comes after it and
  // nothing is cut.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return "has no host";
  if (!tls && !net::IsLoopbackHost(host)) return "must be https:// (plain http:// only to a loopback address)";
  return {};
}

bool Domain(std::string_view d) {
  return !d.empty() && d.size() <= 253 && d.front() != '.' && d.back() != '.' &&
         std::all_of(d.begin(), d.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// [identity_provider.groups]: "provider group" = "zel group" or a list of them.
Result<void> ReadGroups(const toml::node& n, TableReader& r, std::map<std::string, std::vector<std::string>>& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return Fail(r.At(n.source(), "groups must be a table of provider group = zel group(s)"));
  for (auto&& [k, v] : *t) {
    std::vector<std::string> zel;
    if (v.is_string()) {
      zel.push_back(v.as_string()->get());
    } else if (const toml::array* a = v.as_array()) {
      for (const toml::node& e : *a) {
        if (!e.is_string()) return Fail(r.At(e.source(), "groups: a zel group must be a string"));
        zel.push_back(e.as_string()->get());
      }
    } else {
      return Fail(r.At(v.source(), "groups: " + Quote(k.str()) + " must name a zel group or a list of them"));
    }
    if (k.str().empty() || zel.empty()) return Fail(r.At(v.source(), "groups: an empty provider group or list"));
    for (const std::string& g : zel) {
      if (!GoodPersonName(g)) return Fail(r.At(v.source(), "groups: invalid zel group name " + Quote(g)));
    }
    // std::unique drops only neighbouring duplicates, hence the sort first: ["ops", "dev", "ops"]
    // becomes ["dev", "ops"].
    std::sort(zel.begin(), zel.end());
    zel.erase(std::unique(zel.begin(), zel.end()), zel.end());
    out[std::string(k.str())] = std::move(zel);
  }
  return {};
}

Result<IdentityProvider> ReadOne(const toml::table& t, const std::string& source, std::size_t index) {
  IdentityProvider p;
  p.line = static_cast<int>(t.source().begin.line);
  // Messages count tables from 1, so the second one's issuer is called
  // identity_provider[2].issuer.
  TableReader r(t, source, Sprintf("identity_provider[%zu]", index + 1));
  r.Text("name", p.name);
  r.Text("display_name", p.display_name);
  r.Text("issuer", p.issuer);
  r.Text("client_id", p.client_id);
  r.Text("client_secret_file", p.client_secret_file);
  r.Text("client_secret_env", p.client_secret_env);
  r.TextList("scopes", p.scopes);
  r.Text("groups_claim", p.groups_claim);
  r.Text("username_claim", p.username_claim);
  r.TextList("allowed_domains", p.allowed_domains);
  r.Seconds("session_seconds", p.session, 1, 7 * 86400);
  // Entries go straight into p.groups, so a bad one can leave the map half filled; Done then fails
  // and p is never returned.
  r.Node("groups", [&](const toml::node& n) { return ReadGroups(n, r, p.groups); });
  ZEL_TRY(r.Done());
  // For a key that is absent, Where gives the table's own position, so these errors still point at
  // the right entry.
  auto bad = [&](std::string_view key, const std::string& why) {
    return Fail(r.At(r.Where(key), "identity_provider " + Quote(p.name) + ": " + why));
  };
  if (!ProviderName(p.name)) {
    return Fail(r.At(r.Where("name"), "identity_provider needs a name of 1 to 32 of a-z, 0-9 and '-'"));
  }
  if (p.display_name.empty()) p.display_name = p.name;
  if (std::string why = IssuerProblem(p.issuer); !why.empty()) return bad("issuer", "issuer " + why);
  if (p.client_id.empty() || !Printable(p.client_id)) return bad("client_id", "client_id is empty or not printable");
  // Equal means both are empty or both are set; exactly one source for the secret is accepted.
  if (p.client_secret_file.empty() == p.client_secret_env.empty()) {
    return bad("client_secret_file", "needs one of client_secret_file and client_secret_env");
  }
  if (p.scopes.empty() || !std::all_of(p.scopes.begin(), p.scopes.end(), [](const std::string& s) {
        return !s.empty() && Printable(s) && s.find('"') == std::string::npos;
      })) {
    return bad("scopes", "scopes must be a list of words");
  }
  // OpenID Connect requires this scope, so ["email"] becomes ["openid", "email"]; a list that
  // already holds it keeps its order.
  if (std::find(p.scopes.begin(), p.scopes.end(), "openid") == p.scopes.end())
    p.scopes.insert(p.scopes.begin(), "openid");
  if (p.groups_claim.empty()) return bad("groups_claim", "groups_claim is empty");
  if (p.username_claim.empty()) return bad("username_claim", "username_claim is empty");
  for (std::string& d : p.allowed_domains) {
    // Lower-cased in place before the check, because Domain accepts no capitals: "Example.COM" is
    // kept as "example.com".
    for (char& c : d) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!Domain(d)) return bad("allowed_domains", "allowed_domains: invalid domain " + Quote(d));
  }
  return p;
}

}  // namespace

bool GoodPersonName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test above must come first, as front() needs a character. ".ops" is refused here,
  // while "ops.eu" passes.
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

Result<std::vector<IdentityProvider>> ReadIdentityProviders(const toml::node& list, const std::string& source) {
  const toml::array* a = list.as_array();
  if (a == nullptr || !a->is_array_of_tables()) {
    return Fail(Errorf("%s:%u: identity_provider must be a list of [[identity_provider]] tables", source.c_str(),
                       list.source().begin.line));
  }
  std::vector<IdentityProvider> out;
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < a->size(); ++i) {
    // The array-of-tables check above is what makes dereferencing as_table() valid here.
    ZEL_TRY_ASSIGN(auto p, ReadOne(*a->get(i)->as_table(), source, i));
    if (!names.insert(p.name).second) {
      return Fail(Errorf("%s:%d: identity_provider %s is named twice", source.c_str(), p.line, Quote(p.name).c_str()));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zel::server::config
