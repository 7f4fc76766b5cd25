/*
 * Counts and times answered HTTP requests and writes them out as Prometheus text. Observe folds
 * each answer into one series per route, method and status class, and Render prints a copy of
 * those series followed by the caller's own samples. Both take the same mutex for the shared map,
 * so answers can be recorded while a scrape is under way.
 */
#include "server/metrics/metrics.h"

#include <cstdio>

namespace zel::server::metrics {
namespace {

std::string Number(double v) {
  char buf[64];
  // Nine significant digits without trailing zeros: 0.0005 stays "0.0005" and 5 is "5", so a
  // bound's le label reads the same in each scrape.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// A method of the HTTP vocabulary, or "other": the label set stays small.
std::string_view KnownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"}) {
    if (m == k) return k;
  }
  return "other";
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Registry::Observe(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::string status_class = (status >= 100 && status <= 599) ? std::to_string(status / 100) + "xx" : "other";
  Key key{std::string(route), std::string(KnownMethod(method)), std::move(status_class)};
  std::lock_guard lock(mu_);
  Series& s = series_[key];
  ++s.count;
  s.sum += seconds;
  // Buckets are cumulative, as a Prometheus histogram needs: 0.03 s adds one to 0.05 and each
  // larger bound, while 7 s adds to none and shows only in count, printed as +Inf.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++s.buckets[i];
  }
}

std::string Registry::Render(const std::vector<Sample>& samples) const {
  std::string out;
  out +=
      "# HELP zel_gateway_http_requests_total HTTP requests answered, by endpoint, method and status class.\n"
      "# TYPE zel_gateway_http_requests_total counter\n";
  std::map<Key, Series> copy;
  {
    // Only the copy is made under the lock; the text is built after it, and both request metrics
    // come from the same moment.
    std::lock_guard lock(mu_);
    copy = series_;
  }
  auto labels = [](const Key& k) {
    return "endpoint=\"" + EscapeLabel(std::get<0>(k)) + "\",method=\"" + std::get<1>(k) + "\",code=\"" +
           std::get<2>(k) + "\"";
  };
  for (const auto& [k, s] : copy) {
    out += "zel_gateway_http_requests_total{" + labels(k) + "} " + std::to_string(s.count) + "\n";
  }
  out +=
      "# HELP zel_gateway_http_request_duration_seconds Time to answer HTTP requests.\n"
      "# TYPE zel_gateway_http_request_duration_seconds histogram\n";
  for (const auto& [k, s] : copy) {
    const std::string l = labels(k);
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      out += "zel_gateway_http_request_duration_seconds_bucket{" + l + ",le=\"" + Number(kBuckets[i]) + "\"} " +
             std::to_string(s.buckets[i]) + "\n";
    }
    out += "zel_gateway_http_request_duration_seconds_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(s.count) + "\n";
    out += "zel_gateway_http_request_duration_seconds_sum{" + l + "} " + Number(s.sum) + "\n";
    out += "zel_gateway_http_request_duration_seconds_count{" + l + "} " + std::to_string(s.count) + "\n";
  }
  for (const Sample& s : samples) {
    out += "# HELP " + s.name + " " + s.help + "\n# TYPE " + s.name + " " + s.type + "\n";
    for (const auto& [l, v] : s.values) {
      out += s.name + (l.empty() ? "" : "{" + l + "}") + " " + Number(v) + "\n";
    }
  }
  return out;
}

}  // namespace zel::server::metrics
