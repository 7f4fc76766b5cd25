#pragma once
// The Gateway's own figures in the Prometheus text format: answered HTTP
// requests counted and timed by endpoint and status class, and gauges the
// caller reads when the figures are scraped (pending requests, decisions,
// webhook failures). Endpoints are the labels of the routes the router
// matched ("/v1/cert/poll/*"), so a path holding a request ID does not make
// a series of its own. Thread-safe; recording an answer takes one short
// lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zel::server::metrics {

// A figure read at scrape time.
struct Sample {
  std::string name;  // "zel_gateway_requests_pending"
  std::string help;
  std::string type;  // "gauge" or "counter"
  // Label text ("status=\"approved\"", empty for none) and value.
  std::vector<std::pair<std::string, double>> values;
};

class Registry {
 public:
  // One answered HTTP request, by the label of its route.
  void Observe(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took);

  // Everything in the text exposition format, the samples after the
  // request figures.
  std::string Render(const std::vector<Sample>& samples) const;

  // Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                   0.05,   0.1,   0.25,   0.5,   1,    5};

 private:
  struct Series {
    std::uint64_t count = 0;
    double sum = 0;  // seconds
    std::array<std::uint64_t, kBuckets.size()> buckets{};
  };
  // (route, method, status class "2xx")
  using Key = std::tuple<std::string, std::string, std::string>;

  mutable std::mutex mu_;
  std::map<Key, Series> series_;
};

// A label value with its backslashes, quotes and line ends escaped.
std::string EscapeLabel(std::string_view value);

}  // namespace zel::server::metrics
