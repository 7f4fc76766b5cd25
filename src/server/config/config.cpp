#include "server/config/config.h"

#include <toml++/toml.h>
#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/strings.h"

namespace zel::server::config {
namespace {

const std::set<std::string, std::less<>> kExtensions = {"permit-X11-forwarding", "permit-agent-forwarding",
                                                        "permit-port-forwarding", "permit-pty", "permit-user-rc"};

// Reads one table's keys into fields, refusing unknown keys and wrong types.
class TableReader {
 public:
  TableReader(const toml::table& t, std::string source, std::string name)
      : t_(t), source_(std::move(source)), name_(std::move(name)) {}

  Error At(const toml::source_region& where, const std::string& what) const {
    return Errorf("%s:%u: %s", source_.c_str(), where.begin.line, what.c_str());
  }

  void Text(std::string_view key, std::string& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_string()) return Fail(At(n.source(), Key(key) + " must be a string"));
      out = n.as_string()->get();
      return {};
    });
  }
  void Bool(std::string_view key, bool& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_boolean()) return Fail(At(n.source(), Key(key) + " must be true or false"));
      out = n.as_boolean()->get();
      return {};
    });
  }
  void Int(std::string_view key, int& out, std::int64_t min, std::int64_t max) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_integer()) return Fail(At(n.source(), Key(key) + " must be an integer"));
      std::int64_t v = n.as_integer()->get();
      if (v < min || v > max) {
        return Fail(At(n.source(), Sprintf("%s must be between %lld and %lld", Key(key).c_str(),
                                           static_cast<long long>(min), static_cast<long long>(max))));
      }
      out = static_cast<int>(v);
      return {};
    });
  }
  void Seconds(std::string_view key, std::chrono::seconds& out, std::int64_t min, std::int64_t max) {
    int v = static_cast<int>(out.count());
    Int(key, v, min, max);
    out = std::chrono::seconds(v);
  }
  void TextList(std::string_view key, std::vector<std::string>& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      const toml::array* a = n.as_array();
      if (a == nullptr) return Fail(At(n.source(), Key(key) + " must be a list of strings"));
      std::vector<std::string> items;
      for (const toml::node& e : *a) {
        if (!e.is_string()) return Fail(At(e.source(), Key(key) + " must be a list of strings"));
        items.push_back(e.as_string()->get());
      }
      out = std::move(items);
      return {};
    });
  }
  // The position of a key's value, for checks made after reading.
  toml::source_region Where(std::string_view key) const {
    const toml::node* n = t_.get(key);
    return n != nullptr ? n->source() : t_.source();
  }

  // Unknown keys, then the first failure.
  Result<void> Done() const {
    for (auto&& [k, v] : t_) {
      if (!known_.contains(k.str())) return Fail(At(k.source(), "unknown setting " + Key(k.str())));
    }
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  std::string Key(std::string_view key) const { return name_ + "." + std::string(key); }
  void Field(std::string_view key, const std::function<Result<void>(const toml::node&)>& read) {
    known_.insert(std::string(key));
    if (err_) return;
    if (const toml::node* n = t_.get(key)) {
      if (auto ok = read(*n); !ok) err_ = ok.error();
    }
  }

  const toml::table& t_;
  std::string source_, name_;
  std::set<std::string, std::less<>> known_;
  std::optional<Error> err_;
};

Result<Config> FromTable(const toml::table& root, const std::string& source) {
  Config c;
  using Reader = std::function<Result<void>(TableReader&)>;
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
         if (auto ok = r.Done(); !ok) return ok;
         if (auto hp = ParseHostPort(c.server.listen); !hp) return Fail(r.At(r.Where("listen"), hp.error().Text()));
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
         if (auto ok = r.Done(); !ok) return ok;
         for (auto [key, v] : {std::pair{"min_version", &c.clients.min_version},
                               std::pair{"announce_version", &c.clients.announce_version}}) {
           if (!v->empty() && !CompareVersions(*v, *v)) {
             return Fail(r.At(r.Where(key), "clients." + std::string(key) + " " + Quote(*v) + " is not a version"));
           }
         }
         return {};
       }},
      {"enrollment",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("code_ttl_seconds", c.enrollment.code_ttl, 30, 7 * 86400);
         return r.Done();
       }},
      {"requests",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("pending_timeout_seconds", c.requests.pending_timeout, 10, 86400);
         r.Seconds("clock_skew_seconds", c.requests.clock_skew, 1, 3600);
         r.Int("rate_per_minute", c.requests.rate_per_minute, 1, 100000);
         r.Int("rate_burst", c.requests.rate_burst, 1, 100000);
         return r.Done();
       }},
      {"certificates",
       [&](TableReader& r) -> Result<void> {
         r.Seconds("validity_seconds", c.certificates.validity, 10, 7 * 86400);
         r.Seconds("backdate_seconds", c.certificates.backdate, 0, 3600);
         r.TextList("extensions", c.certificates.extensions);
         r.Bool("pin_source_address", c.certificates.pin_source_address);
         if (auto ok = r.Done(); !ok) return ok;
         for (const std::string& e : c.certificates.extensions) {
           if (!kExtensions.contains(e)) {
             return Fail(r.At(r.Where("extensions"), "certificates.extensions: unknown extension " + Quote(e)));
           }
         }
         return {};
       }},
      {"web",
       [&](TableReader& r) -> Result<void> {
         r.Bool("enabled", c.web.enabled);
         r.Seconds("session_idle_seconds", c.web.session_idle, 60, 30 * 86400);
         r.Seconds("max_session_seconds", c.web.max_session, 60, 365 * 86400);
         r.Int("login_failures_per_account", c.web.login_failures_per_account, 1, 1000);
         r.Int("login_failures_per_address", c.web.login_failures_per_address, 1, 100000);
         r.Seconds("login_window_seconds", c.web.login_window, 10, 86400);
         r.Seconds("refresh_seconds", c.web.refresh, 1, 600);
         return r.Done();
       }},
      {"metrics",
       [&](TableReader& r) -> Result<void> {
         r.Text("listen", c.metrics.listen);
         if (auto ok = r.Done(); !ok) return ok;
         if (c.metrics.listen.empty()) return {};
         auto hp = ParseHostPort(c.metrics.listen);
         if (!hp) return Fail(r.At(r.Where("listen"), hp.error().Text()));
         return {};
       }},
      {"storage",
       [&](TableReader& r) -> Result<void> {
         r.Text("engine", c.storage.engine);
         r.Text("database", c.storage.database);
         r.Text("url", c.storage.url);
         r.Seconds("statement_timeout_seconds", c.storage.statement_timeout, 1, 3600);
         if (auto ok = r.Done(); !ok) return ok;
         if (c.storage.engine != "sqlite" && c.storage.engine != "postgres") {
           return Fail(r.At(r.Where("engine"), "storage.engine must be \"sqlite\" or \"postgres\""));
         }
         if (c.storage.database.empty()) return Fail(r.At(r.Where("database"), "storage.database is empty"));
         // The URL's text is not repeated: it may hold a password.
         if (c.storage.engine == "postgres" && c.storage.url.empty()) {
           return Fail(r.At(r.Where("engine"), "storage.engine \"postgres\" needs storage.url"));
         }
         return {};
       }},
  };
  for (auto&& [k, v] : root) {
    auto it = tables.find(k.str());
    if (it == tables.end()) {
      return Fail(Errorf("%s:%u: unknown section %s", source.c_str(), k.source().begin.line, Quote(k.str()).c_str()));
    }
    const toml::table* t = v.as_table();
    if (t == nullptr) {
      return Fail(Errorf("%s:%u: %s must be a table", source.c_str(), k.source().begin.line, Quote(k.str()).c_str()));
    }
    TableReader reader(*t, source, std::string(k.str()));
    if (auto ok = it->second(reader); !ok) return Fail(ok.error());
  }
  return c;
}

}  // namespace

Result<Config> ParseConfig(std::string_view text, const std::string& source) {
  // toml++ reports syntax errors by throwing; they stop here.
  try {
    toml::table root = toml::parse(text, source);
    return FromTable(root, source);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("%s:%u: %s", source.c_str(), e.source().begin.line, std::string(e.description()).c_str()));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", source.c_str(), e.what()));
  }
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error().Wrap("read configuration"));
  if (text->size() > (1 << 20)) return Fail(Errorf("read configuration %s: larger than 1 MiB", path.c_str()));
  return ParseConfig(*text, path);
}

std::string DefaultConfigText() {
  return R"toml(# zel-gateway configuration. Every setting is shown at its default;
# uncomment a line to change it. Durations are in seconds.

[server]
# Address and port to listen on; "serve --listen" overrides it.
#listen = "127.0.0.1:8443"
# TLS certificate and private key (PEM). With both set the Gateway speaks
# HTTPS; plain HTTP is refused on addresses other than loopback unless
# allow_plain_http is true (for a Gateway behind a TLS-terminating proxy).
#tls_cert = "/etc/zel-gateway/tls.crt"
#tls_key = "/etc/zel-gateway/tls.key"
#allow_plain_http = false
# Worker threads, and how long an idle or slow client may hold a connection.
#threads = 4
#connection_timeout_seconds = 15
#max_connections = 1000

[clients]
# Clients older than this are refused with 426 and told to update.
#min_version = "0.5.0"
# Announce a coming minimum version to every client ahead of time.
#announce_version = "0.6.0"
#announce_deadline = "2027-01-31"

[enrollment]
# How long a device's verification code can be used to approve it.
#code_ttl_seconds = 600

[requests]
# An undecided certificate request expires after this long.
#pending_timeout_seconds = 300
# A request's timestamp may differ from the Gateway's clock by this much.
#clock_skew_seconds = 120
# Certificate requests per device: sustained rate per minute, and burst.
#rate_per_minute = 30
#rate_burst = 10

[certificates]
# Lifetime of an issued certificate, and how far before issuing it starts
# (for clocks that run behind).
#validity_seconds = 300
#backdate_seconds = 60
# OpenSSH certificate extensions granted: permit-pty, permit-agent-forwarding,
# permit-port-forwarding, permit-X11-forwarding, permit-user-rc.
#extensions = ["permit-pty"]
# Pin each certificate to the address its request came from
# (source-address critical option).
#pin_source_address = false

[storage]
# "sqlite": one database file here, for one Gateway. "postgres": a
# PostgreSQL database that several Gateways share (see docs/deployment.md).
#engine = "sqlite"
# The SQLite database, relative to the state directory.
#database = "gateway.db"
# The PostgreSQL database, as a libpq connection string. Keep the password
# out of it: use peer authentication over the Unix socket, or a password
# file (passfile=/etc/zel-gateway/pgpass, mode 0600).
#url = "postgresql://zel-gateway@db.example.com/zel?sslmode=verify-full"
# A database statement that takes longer fails, and so does the answer.
#statement_timeout_seconds = 5

[web]
# The approvers' pages at /ui/ on the server's own listener. Approvers are
# added with "zel-gateway approver add NAME".
#enabled = true
# A browser is signed out after this long without a request, and after
# max_session_seconds in any case.
#session_idle_seconds = 43200
#max_session_seconds = 604800
# Failed log-ins allowed within login_window_seconds for one account and
# from one address; further attempts are answered 429 until older failures
# leave the window.
#login_failures_per_account = 5
#login_failures_per_address = 20
#login_window_seconds = 900
# How often an open page asks for new requests.
#refresh_seconds = 3

[metrics]
# Serve figures in the Prometheus text format at http://HOST:PORT/metrics
# (request counts and latencies by endpoint, pending requests, decisions).
# Off when empty; loopback addresses only.
#listen = "127.0.0.1:9464"
)toml";
}

Result<HostPort> ParseHostPort(std::string_view text) {
  auto bad = [&](const char* why) { return Fail(Errorf("listen address %s: %s", Quote(text).c_str(), why)); };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want HOST:PORT");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address goes in brackets");
  }
  if (host.empty()) return bad("missing host");
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  return HostPort{std::string(host), p};
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<long>> {
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<long> out;
    while (true) {
      std::size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      long n = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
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
    long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace zel::server::config
