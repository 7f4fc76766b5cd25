/*
 * Checks how requests are grouped into metric series and how these come out as Prometheus text.
 * Observe files a request under its route, method and status class, and Render writes those series
 * together with samples the caller passes in. Unknown paths and methods are folded into "other",
 * so clients cannot create new series at will.
 */
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

namespace zel::server::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, PathsFallUnderTheirRouteSoIdsMakeNoSeries) {
  // A star stands for exactly one segment that is not empty: /v1/requests/a/b has one too many,
  // and /v1/requests/ has an empty one.
  Registry r({"/v1/identity", "/v1/requests/*", "/v1/requests/*/cancel"});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/identity", "/v1/identity"},
      {"/v1/requests/req_1", "/v1/requests/*"},
      {"/v1/requests/req_2/cancel", "/v1/requests/*/cancel"},
      {"/v1/requests/", "other"},  // an empty segment is not an ID
      {"/v1/requests", "other"},
      {"/v1/requests/a/b", "other"},
      {"/v1/identity/x", "other"},
      {"", "other"},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(r.Route(path), route) << path;
}

TEST(Metrics, RendersCountsAndLatencyHistogramsAndTheCallersSamples) {
  Registry r({"/v1/requests/*"});
  // Both requests share one series, so its count is 2 and its sum 0.002 + 0.7 = 0.702 s. Buckets
  // are cumulative: le="0.5" holds only the 2 ms request, and le="1" holds both.
  r.Observe("GET", "/v1/requests/req_a", 200, 2ms);
  r.Observe("GET", "/v1/requests/req_b", 200, 700ms);
  // Neither the method nor the path is known, so both become "other" and the quote and newline in
  // the path never reach the output.
  r.Observe("BREW", "/teapot\"\n", 418, 1ms);
  // Labels are passed as finished text. An empty one gives a sample without braces, as in
  // "zel_gateway_requests_pending 3".
  std::string text = r.Render({{"zel_gateway_requests_pending", "Pending requests.", "gauge", {{"", 3}}},
                               {"zel_gateway_decisions_total",
                                "Decisions.",
                                "counter",
                                {{"status=\"approved\"", 5}, {"status=\"denied\"", 1}}}});
  for (const char* want : {
           "# TYPE zel_gateway_http_requests_total counter\n",
           "zel_gateway_http_requests_total{endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\"} 2\n",
           "zel_gateway_http_requests_total{endpoint=\"other\",method=\"other\",code=\"4xx\"} 1\n",
           "zel_gateway_http_request_duration_seconds_bucket{endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\","
           "le=\"0.0025\"} 1\n",
           "zel_gateway_http_request_duration_seconds_bucket{endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\","
           "le=\"0.5\"} 1\n",
           "zel_gateway_http_request_duration_seconds_bucket{endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\","
           "le=\"1\"} 2\n",
           "le=\"+Inf\"} 2\n",
           "zel_gateway_http_request_duration_seconds_sum{endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\"} "
           "0.702\n",
           "# TYPE zel_gateway_requests_pending gauge\nzel_gateway_requests_pending 3\n",
           "zel_gateway_decisions_total{status=\"approved\"} 5\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  // The quote and the backslash each get a backslash in front, and the newline becomes a backslash
  // and an n, which keeps a label value on one line.
  EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace zel::server::metrics
