/*
 * Checks the text that the metrics registry renders, fed in two ways: by requests that pass
 * through a router with the timing middleware, and by direct calls to Observe. Both end in Render,
 * whose output is searched for whole samples, so label order and number format are part of what is
 * tested. The main rule kept is that labels come from a bounded set, whatever a client sends.
 */
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include "server/metrics/timing.h"

namespace zel::server::metrics {
namespace {

using namespace std::chrono_literals;

// The figures are kept by the router's labels: a path holding an ID falls
// under its route's pattern, and what no route has under "other".
TEST(Metrics, RequestsAreCountedByTheRouteTheyMatchedSoIdsMakeNoSeries) {
  Registry reg;
  http::Router router;
  // The calls below that match no route or use a wrong method are counted as well, so the timing
  // also has to cover answers the router gives by itself.
  router.Use("", Timed(reg));
  auto ok = [](const http::Request&) { return http::Response{}; };
  ASSERT_TRUE(router.Add({"GET", "/v1/identity", ok}));
  ASSERT_TRUE(router.Add({"GET", "/v1/requests/{id}", ok}));
  ASSERT_TRUE(router.Add({"POST", "/v1/requests/{id}/cancel", ok}));
  // The fourth member sets the label outright: /ui/devices and /ui/requests/approve both count
  // under /ui.
  ASSERT_TRUE(router.Add({"*", "/ui/{rest...}", ok, "/ui"}));
  // The two req_ paths add up to 2 in one series. The path /v1/requests/ has an empty ID, which
  // the pattern does not take, so it lands under "other" as a 4xx.
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/v1/identity"},           {"GET", "/v1/requests/req_1"},    {"GET", "/v1/requests/req_2"},
      {"POST", "/v1/requests/r/cancel"}, {"GET", "/v1/requests/r/cancel"},  // 405, under its route
      {"GET", "/v1/requests/"},          {"GET", "/ui/devices"},           {"POST", "/ui/requests/approve"},
  };
  for (const auto& [method, path] : calls) {
    http::Request req;
    req.method = method;
    req.path = path;
    (void)router.Handle(req);
  }
  const std::string text = reg.Render({});
  for (const char* want : {
           "endpoint=\"/v1/identity\",method=\"GET\",code=\"2xx\"} 1\n",
           "endpoint=\"/v1/requests/*\",method=\"GET\",code=\"2xx\"} 2\n",
           "endpoint=\"/v1/requests/*/cancel\",method=\"POST\",code=\"2xx\"} 1\n",
           "endpoint=\"/v1/requests/*/cancel\",method=\"GET\",code=\"4xx\"} 1\n",
           "endpoint=\"other\",method=\"GET\",code=\"4xx\"} 1\n",
           "endpoint=\"/ui\",method=\"GET\",code=\"2xx\"} 1\n",
           "endpoint=\"/ui\",method=\"POST\",code=\"2xx\"} 1\n",
       }) {
    // The newline that ends each wanted sample keeps a count of 1 from matching 10 or 12.
    EXPECT_NE(text.find(std::string("zel_gateway_http_requests_total{") + want), std::string::npos) << want << "\nin:\n"
                                                                                                    << text;
  }
  EXPECT_EQ(router.Labels(),
            (std::vector<std::string>{"/v1/identity", "/v1/requests/*", "/v1/requests/*/cancel", "/ui"}));
}

TEST(Metrics, RendersCountsAndLatencyHistogramsAndTheCallersSamples) {
  Registry r;
  r.Observe("GET", "/v1/requests/*", 200, 2ms);
  r.Observe("GET", "/v1/requests/*", 200, 700ms);
  // BREW is no method the registry knows, so it is rendered as "other"; made-up methods cannot add
  // series.
  r.Observe("BREW", "other", 418, 1ms);
  // Buckets are cumulative: 2ms is within 0.0025 and in every larger one, 700ms first counts at 1,
  // so 0.5 still shows 1 and both 1 and +Inf show 2. The sum is 0.002 + 0.7 = 0.702. A sample with
  // an empty label string is written without braces.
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
  // Quote, backslash and newline are the characters that would end or break a quoted label value
  // in the text format.
  EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace zel::server::metrics
