// The admin endpoints (loopback only, like the whole server) and the
// settings that flags and POST /admin/config share.

#include <charconv>

#include "devgw/gateway.h"
#include "json/writer.h"

namespace zel::devgw {
namespace {

// If the value can't be written as JSON, the body falls back to an empty object and the status
// stays as given.
void SendJSON(httplib::Response& res, int status, const json::Value& v) {
  auto text = json::Write(v);
  res.status = status;
  res.set_content(text ? *text : std::string("{}"), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& text) {
  SendJSON(res, status, json::Object{{"error", text}});
}

// The whole text must be consumed, so "0.5" gives half a second while "5s" is refused for its
// leftover letter. Zero is accepted, a negative number is not.
Result<double> ToNumber(std::string_view key, std::string_view v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size() || d < 0) {
    return Fail(Errorf("%.*s: %.*s is not a number of seconds", static_cast<int>(key.size()), key.data(),
                       static_cast<int>(v.size()), v.data()));
  }
  return d;
}

// Only the end is trimmed, which is where a body sent from a shell or a file tends to carry a
// newline.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// "web=22,2222" gives the hostname "web" and the ports 22 and 2222, in that order. "web=" is
// accepted with no ports, and a trailing comma is ignored because the loop ends once nothing is
// left. An empty port before a comma is an error.
Result<ServerEntry> ParseServer(std::string_view spec) {
  std::size_t eq = spec.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Fail(Errorf("server %.*s: want NAME=PORT[,PORT...]", static_cast<int>(spec.size()), spec.data()));
  }
  ServerEntry s{std::string(spec.substr(0, eq)), {}};
  std::string_view ports = spec.substr(eq + 1);
  while (!ports.empty()) {
    std::size_t comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size()) {
      return Fail(Errorf("server %.*s: bad port %.*s", static_cast<int>(spec.size()), spec.data(),
                         static_cast<int>(p.size()), p.data()));
    }
    s.ports.push_back(n);
    ports = comma == std::string_view::npos ? std::string_view() : ports.substr(comma + 1);
  }
  return s;
}

// Changes go to a copy that replaces the configuration only after the last item has parsed, so one
// bad item leaves all settings as they were. Items apply from left to right, and a repeated key
// takes its last value. There is no locking here: a caller whose Config is shared must hold its
// lock, as POST /admin/config does.
Result<void> ApplySettings(Config& c, std::string_view settings) {
  Config next = c;
  while (!settings.empty()) {
    std::size_t comma = settings.find(',');
    std::string_view item = settings.substr(0, comma);
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r' || item.back() == ' ')) item.remove_suffix(1);
    // Empty items are skipped, so a trailing comma or an empty body is not an error.
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("setting %.*s has no value", static_cast<int>(item.size()), item.data()));
    }
    std::string_view key = item.substr(0, eq), val = item.substr(eq + 1);
    if (key == "enroll") {
      if (val != "approved" && val != "pending") return Fail(Error::New("enroll: want approved or pending"));
      next.enroll_approved = val == "approved";
    } else if (key == "approve_after") {
      if (val == "manual") {
        // With no delay set, age alone doesn't approve a request.
        next.approve_after.reset();
      } else {
        ZEL_TRY_ASSIGN(auto d, ToNumber(key, val));
        // Fractions are kept down to the millisecond: "0.25" becomes 250 ms.
        next.approve_after = std::chrono::milliseconds(static_cast<std::int64_t>(d * 1000));
      }
    } else if (key == "statuses") {
      // The new list replaces the old one. Its entries are split at semicolons because commas
      // already separate settings. Empty entries are dropped, so "pending;;approved" gives two
      // statuses, and an empty value leaves no list at all.
      next.statuses.clear();
      while (!val.empty()) {
        std::size_t semi = val.find(';');
        if (semi != 0) next.statuses.emplace_back(val.substr(0, semi));
        val = semi == std::string_view::npos ? std::string_view() : val.substr(semi + 1);
      }
    } else if (key == "code_ttl" || key == "request_ttl") {
      // These two lifetimes are whole seconds, so "1.9" becomes 1.
      ZEL_TRY_ASSIGN(auto d, ToNumber(key, val));
      (key == "code_ttl" ? next.code_ttl : next.request_ttl) = std::chrono::seconds(static_cast<std::int64_t>(d));
    } else if (key == "cert_validity") {
      // This is only a first check. The number and unit are parsed when a certificate is issued,
      // and a value that fails there makes the poll answer 500.
      if (val.empty() || val.front() == '-')
        return Fail(Error::New("cert_validity: want +N followed by s, m, h, d or w"));
      next.cert_validity = std::string(val);
    } else {
      return Fail(Errorf("unknown setting %.*s", static_cast<int>(key.size()), key.data()));
    }
  }
  c = std::move(next);
  return {};
}

// These routes are registered directly, not through Api(), so fault rules don't touch them and
// they don't appear in the request log. Handlers that use requests, devices, settings or the log
// take mu_; the fault routes don't, because Faults has its own mutex. The lambdas capture this, so
// the Gateway must outlive the server.
void Gateway::registerAdmin(httplib::Server& server) {
  auto list_requests = [this](bool pending_only) {
    return [this, pending_only](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      json::Array out;
      for (const auto& [id, r] : requests_) {
        // A request counts as pending until it has a decision, and a forced status is not one.
        // Expiry by age is recorded only when the request is polled, so an old request that nobody
        // polls is still listed here.
        if (pending_only && !r.decision.empty()) continue;
        out.push_back(requestJSON(r));
      }
      SendJSON(res, 200, std::move(out));
    };
  };
  server.Get("/admin/requests", list_requests(false));
  server.Get("/admin/pending", list_requests(true));

  // The pattern admits just these four verbs, so the final else below can only be "status".
  server.Post(R"(/admin/requests/([^/]+)/(approve|deny|expire|status))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const std::string id = req.matches[1].str(), verb = req.matches[2].str();
                std::lock_guard lock(mu_);
                auto it = requests_.find(id);
                if (it == requests_.end()) return SendError(res, 404, "no such request");
                CertRequest& r = it->second;
                if (verb == "approve") {
                  // Only the decision is stored; the certificate is made by the next poll. A
                  // decision overrides a forced status and replaces any earlier decision.
                  r.decision = protocol::StatusApproved;
                } else if (verb == "deny") {
                  r.decision = protocol::StatusDenied;
                  r.message = req.body;
                } else if (verb == "expire") {
                  r.decision = protocol::StatusExpired;
                } else {
                  // An empty body clears the forced status, and polls go back to the configured
                  // statuses.
                  r.forced_status = Trimmed(req.body);
                }
                SendJSON(res, 200, requestJSON(r));
              });

  server.Get("/admin/devices", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json::Array out;
    for (const auto& [id, d] : devices_) {
      out.push_back(json::Object{{"device_id", id},
                                 {"name", d.name},
                                 {"hostname", d.hostname},
                                 {"key_type", d.key_type},
                                 {"key_source", d.key_source},
                                 {"approved", d.approved},
                                 {"verification_code", d.code}});
    }
    SendJSON(res, 200, std::move(out));
  });
  server.Post(R"(/admin/devices/([^/]+)/(approve|remove))",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu_);
                auto it = devices_.find(req.matches[1].str());
                if (it == devices_.end()) return SendError(res, 404, "no such device");
                if (req.matches[2].str() == "approve") {
                  // The code is dropped with the approval because enrolment answers carry one only
                  // while a device is unapproved.
                  it->second.approved = true;
                  it->second.code.clear();
                } else {
                  // Later certificate requests from this device get 401. If it enrols again it
                  // counts as new, and the enroll setting decides its approval.
                  devices_.erase(it);
                }
                SendJSON(res, 200, json::Object{{"ok", true}});
              });

  server.Get("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
    json::Array out;
    for (const FaultRule& f : faults_.List()) {
      out.push_back(json::Object{{"spec", f.spec}, {"times_left", f.times}});
    }
    SendJSON(res, 200, std::move(out));
  });
  server.Post("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto rule = ParseFault(Trimmed(req.body));
    if (!rule) return SendError(res, 400, rule.error().Text());
    faults_.Add(std::move(*rule));
    SendJSON(res, 200, json::Object{{"ok", true}});
  });
  server.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
    faults_.Clear();
    SendJSON(res, 200, json::Object{{"ok", true}});
  });

  server.Post("/admin/config", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The error text names the offending setting, and the running configuration is unchanged.
    if (auto ok = ApplySettings(config_, req.body); !ok) return SendError(res, 400, ok.error().Text());
    SendJSON(res, 200, json::Object{{"ok", true}});
  });

  server.Get("/admin/log", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json::Array out;
    for (const LogEntry& e : log_) {
      // The client header may occur several times in one request, so it is reported as an array.
      json::Array client;
      for (const std::string& c : e.client) client.emplace_back(c);
      out.push_back(json::Object{{"method", e.method},
                                 {"path", e.path},
                                 {"body", e.body},
                                 {"x_zel_client", std::move(client)},
                                 {"x_device_key_id", e.device_key_id}});
    }
    SendJSON(res, 200, std::move(out));
  });
  server.Delete("/admin/log", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.clear();
    SendJSON(res, 200, json::Object{{"ok", true}});
  });

  server.Get("/admin/ca", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(ca_.PublicKeyLine() + "\n", "text/plain");
  });
}

}  // namespace zel::devgw
