// The route table without a network: matching, the 404 and 405 answers,
// wrappers, and the byte ranges of ranged answers. The server's own tests
// (server_test, stream_test) put it behind real sockets.

#include "server/http/router.h"

#include <gtest/gtest.h>

#include "server/http/wrappers.h"

namespace zel::server::http {
namespace {

// Answers with the route's name and its parameters.
Handler Named(std::string name) {
  // The handler holds its own copy of the name, so it stays usable after Named returns. The body
  // tells both which route won and what it bound: "poll" asked with req_1 answers "poll id=req_1",
  // and a route without parameters answers its bare name.
  return [name](const Request& req) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.params) r.body += " " + k + "=" + v;
    return r;
  };
}

// Sets the method and the path only. A test that needs more, such as a query, fills it in on the
// returned request.
Request Req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// Compares names exactly, case included, so callers spell a header as the router writes it. The
// pointer leads into r.headers and is good only while the response lives; it is null when the
// header is absent.
const std::string* Find(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

TEST(Router, MatchesLiteralsAndParametersWholeSegmentsOnly) {
  Router router;
  // Asserted rather than expected: with a route missing, the table below would fail for a
  // misleading reason.
  ASSERT_TRUE(router.Add({"GET", "/", Named("root")}));
  ASSERT_TRUE(router.Add({"GET", "/v1/cert/poll/{id}", Named("poll")}));
  ASSERT_TRUE(router.Add({"POST", "/ui/requests/{id}/approve", Named("approve")}));
  ASSERT_TRUE(router.Add({"GET", "/ui/", Named("ui")}));
  // The "..." form takes all that is left of the path, slashes included, where a plain {id} stops
  // at one segment.
  ASSERT_TRUE(router.Add({"GET", "/files/{name...}", Named("file")}));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // for 200
  };
  // Slashes count. "/ui/" is a route and "/ui" is not, and an empty segment is still a segment, so
  // "/ui/requests//approve" finds no id. An encoded slash does not split a segment: "r%2F1"
  // arrives as one parameter, still encoded.
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/v1/cert/poll/req_1", 200, "poll id=req_1"},
      {"GET", "/v1/cert/poll/", 404, ""},  // a parameter never matches empty
      {"GET", "/v1/cert/poll", 404, ""},
      {"GET", "/v1/cert/poll/a/b", 404, ""},  // nor holds '/'
      {"GET", "/v1/cert/poll/a/", 404, ""},
      {"GET", "/v1/cert/pollx/a", 404, ""},
      {"POST", "/ui/requests/r%2F1/approve", 200, "approve id=r%2F1"},  // the path as the server gives it
      {"POST", "/ui/requests//approve", 404, ""},
      {"GET", "/ui/", 200, "ui"},
      {"GET", "/ui", 404, ""},
      {"GET", "/files/a/b/c.txt", 200, "file name=a/b/c.txt"},
      {"GET", "/files/", 404, ""},  // the rest is never empty either
      {"GET", "/files", 404, ""},
      {"GET", "", 404, ""},
      {"GET", "v1/cert/poll/x", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = router.Handle(Req(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // The rows that are not 200 are all 404, so one body serves them; a row with another status
      // would need its own text.
      EXPECT_EQ(r.body, R"({"error":"not found"})");
    }
  }
}

TEST(Router, TheMostSpecificPatternWinsWhateverTheOrderAdded) {
  // Both orders are needed. A router taking the first match would answer "rest" for /ui/devices in
  // the first pass, and one taking the last match would do so in the second.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<Route> routes = {
        {"*", "/ui/{rest...}", Named("rest")},
        {"GET", "/ui/{page}", Named("page")},
        {"GET", "/ui/devices", Named("devices")},
        {"GET", "/ui/{page}/edit", Named("edit")},
        {"*", "/ui/login", Named("login, other methods")},
        {"GET", "/ui/login", Named("login")},
    };
    if (reversed) std::reverse(routes.begin(), routes.end());
    Router router;
    for (const Route& r : routes) ASSERT_TRUE(router.Add(r));
    EXPECT_EQ(router.Handle(Req("GET", "/ui/devices")).body, "devices");
    // Both {page} and {rest...} fit here; a parameter for one segment beats one for the whole
    // rest.
    EXPECT_EQ(router.Handle(Req("GET", "/ui/history")).body, "page page=history");
    // The catch-all fits too, with rest=x/edit, but the pattern with a literal last segment is the
    // more specific.
    EXPECT_EQ(router.Handle(Req("GET", "/ui/x/edit")).body, "edit page=x");
    // No pattern of this length ends in "y", so only the catch-all is left, and its parameter
    // keeps the slash.
    EXPECT_EQ(router.Handle(Req("GET", "/ui/x/y")).body, "rest rest=x/y");
    // The catch-all takes every method the specific routes do not.
    EXPECT_EQ(router.Handle(Req("POST", "/ui/devices")).body, "rest rest=devices");
    // On one pattern, the route for the method beats the one for every method.
    EXPECT_EQ(router.Handle(Req("GET", "/ui/login")).body, "login");
    // Two "*" routes fit a PUT, this one and the catch-all; the literal path wins.
    EXPECT_EQ(router.Handle(Req("PUT", "/ui/login")).body, "login, other methods");
  }
}

TEST(Router, AKnownPathAskedWithAnotherMethodIs405WithAllow) {
  Router router;
  ASSERT_TRUE(router.Add({"GET", "/v1/items/{id}", Named("get")}));
  ASSERT_TRUE(router.Add({"DELETE", "/v1/items/{id}", Named("delete")}));
  ASSERT_TRUE(router.Add({"POST", "/v1/items", Named("add")}));
  // The path fits a pattern, but no route on it takes PUT, which makes this a 405 and not a 404.
  Response r = router.Handle(Req("PUT", "/v1/items/7"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"error":"method not allowed"})");
  ASSERT_NE(Find(r, "Allow"), nullptr);
  // Compared whole, so order and separator matter too. POST is not listed, since it belongs to
  // "/v1/items", a different pattern.
  EXPECT_EQ(*Find(r, "Allow"), "GET, DELETE");
  // The response is a temporary, but it lives until the comparison is done, so the pointer from
  // Find is still good here.
  EXPECT_EQ(*Find(router.Handle(Req("GET", "/v1/items")), "Allow"), "POST");
  // HEAD is a method of its own: a GET route does not answer it.
  EXPECT_EQ(router.Handle(Req("HEAD", "/v1/items/7")).status, 405);
  // One segment too many: no pattern fits under any method, so there is nothing to allow.
  EXPECT_EQ(router.Handle(Req("GET", "/v1/items/7/x")).status, 404);

  // The fallback replaces the 404 only. A known path with the wrong method still gets its 405, as
  // the last check shows. The status 299 is used because nothing else in this test answers with
  // it.
  router.Otherwise([](const Request&) {
    Response o;
    o.status = 299;
    return o;
  });
  EXPECT_EQ(router.Handle(Req("GET", "/elsewhere")).status, 299);
  EXPECT_EQ(router.Handle(Req("PUT", "/v1/items/7")).status, 405);
}

TEST(Router, RefusesMalformedPatternsAndTakenRoutes) {
  Router router;
  // Must come first: the "taken" row below is refused only because this route is already there.
  ASSERT_TRUE(router.Add({"GET", "/a/{id}", Named("a")}));
  // In order: no leading slash, an unclosed brace, an empty name, a name with '-', a parameter
  // filling only part of a segment, a rest that is not last, and a name used twice. After the
  // taken route come an empty method and an empty handler.
  const Route bad[] = {
      {"GET", "a/b", Named("")},
      {"GET", "/a/{id", Named("")},
      {"GET", "/a/{}", Named("")},
      {"GET", "/a/{i-d}", Named("")},
      {"GET", "/a/x{id}", Named("")},
      {"GET", "/{rest...}/x", Named("")},
      {"GET", "/{id}/{id}", Named("")},
      {"GET", "/a/{id}", Named("")},  // taken
      {"", "/b", Named("")},
      {"GET", "/c", Handler()},
  };
  for (const Route& r : bad) {
    SCOPED_TRACE(r.method + " " + r.pattern);
    EXPECT_FALSE(router.Add(r));
  }
  EXPECT_TRUE(router.Add({"POST", "/a/{id}", Named("a")}));  // another method is another route
}

TEST(Router, WrappersRunOutsideInAndPrefixWrappersAlsoWrap404And405) {
  std::vector<std::string> trace;
  // The wrapper is called long after mark returns, so it copies the name. The trace is held by
  // reference, and must therefore outlive the router's use of it.
  auto mark = [&trace](std::string name) -> Wrapper {
    return [&trace, name](const Request& req, const Handler& next) {
      // One mark on the way in and one on the way out, so the trace shows the nesting and not just
      // the order of entry.
      trace.push_back(name + ">");
      Response r = next(req);
      trace.push_back("<" + name);
      return r;
    };
  };
  Router router;
  // An empty prefix fits every path, so this wrapper sees "/none" as well, while the next one sees
  // only paths under "/v1/".
  router.Use("", mark("all"));
  router.Use("/v1/", mark("v1"));
  // A wrapper hands on what it found; another answers by itself.
  Wrapper who = [](const Request& req, const Handler& next) {
    // The request comes in as const, so the wrapper changes a copy and passes that on; what lies
    // further in sees the copy.
    Request signed_in = req;
    // Stored as a std::string on purpose. A bare literal would be held as a const char*, and the
    // any_cast<std::string> in the handler would then give null.
    signed_in.local = std::string("alice");
    return next(signed_in);
  };
  Wrapper refuse = [](const Request& req, const Handler& next) {
    // Without ok=1 the wrapper never calls next, so the handler behind it does not run.
    return req.Query("ok") == "1" ? next(req) : ErrorResponse(403, "refused");
  };
  ASSERT_TRUE(router.Add({"GET",
                          "/v1/me",
                          [](const Request& req) {
                            Response r;
                            // The cast gives null unless local holds exactly a std::string, so
                            // this handler depends on the "who" wrapper having run before it.
                            // req.route is the pattern of the matched route.
                            r.body = *std::any_cast<std::string>(&req.local) + " via " + req.route;
                            return r;
                          },
                          "",
                          {mark("route"), who}}));
  ASSERT_TRUE(router.Add({"GET", "/v1/guarded", Named("guarded"), "", {refuse}}));

  EXPECT_EQ(router.Handle(Req("GET", "/v1/me")).body, "alice via /v1/me");
  // Router wrappers go first, in the order they were added, then the route's own. "who" leaves no
  // mark, but the name in the body shows that it ran.
  EXPECT_EQ(trace, (std::vector<std::string>{"all>", "v1>", "route>", "<route", "<v1", "<all"}));
  trace.clear();
  EXPECT_EQ(router.Handle(Req("POST", "/v1/me")).status, 405);
  EXPECT_EQ(router.Handle(Req("GET", "/v1/none")).status, 404);
  EXPECT_EQ(router.Handle(Req("GET", "/none")).status, 404);
  // Three requests: the 405 and the 404 under "/v1/" leave four marks each, and "/none" leaves
  // two. "route>" is missing even for the 405 on /v1/me, because a route's own wrappers run only
  // when that route is chosen.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"all>", "v1>", "<v1", "<all", "all>", "v1>", "<v1", "<all", "all>", "<all"}));
  EXPECT_EQ(router.Handle(Req("GET", "/v1/guarded")).status, 403);
  Request ok = Req("GET", "/v1/guarded");
  ok.query = {{"ok", "1"}};
  EXPECT_EQ(router.Handle(ok).body, "guarded");
}

TEST(SecurityHeaders, EveryPageCarriesThemAndHstsOnlyOverTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Router router;
    ASSERT_TRUE(router.Add({"GET", "/ui/", Named("page"), "", {SecurityHeaders("default-src 'self'", tls)}}));
    ASSERT_TRUE(router.Add({"GET",
                            "/ui/app.css",
                            [](const Request&) {
                              Response r;
                              // Set by the handler itself, to show that the wrapper's "no-store"
                              // is a default and does not override it.
                              r.headers.emplace_back("Cache-Control", "no-cache");
                              return r;
                            },
                            "",
                            {SecurityHeaders("default-src 'self'", tls)}}));
    Response page = router.Handle(Req("GET", "/ui/"));
    EXPECT_EQ(*Find(page, "Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(*Find(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(*Find(page, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(*Find(page, "Cache-Control"), "no-store");
    // The header must be there exactly when the wrapper was told of TLS: present in the second
    // pass, absent in the first.
    EXPECT_EQ(Find(page, "Strict-Transport-Security") != nullptr, tls);
    Response css = router.Handle(Req("GET", "/ui/app.css"));
    EXPECT_EQ(*Find(css, "Cache-Control"), "no-cache");
    // Counted, because Find stops at the first match and would not show a second Cache-Control
    // added behind it.
    EXPECT_EQ(std::count_if(css.headers.begin(), css.headers.end(), [](auto& h) { return h.first == "Cache-Control"; }),
              1);
  }
}

TEST(ParseRange, OneRangeOfBytesIsServedAndTheRestWhole) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool fails;
    // First and last byte, both inclusive. It is nullopt both for a range that fails and for one
    // that is ignored; "fails" tells the two apart.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // With 1000 bytes the last is 999, so an end of 5000 is cut to 999. "-100" means the last
  // hundred, 1000 - 100 = 900 to 999, and "-5000" asks for more than there is and gets everything.
  // A start at 1000, a suffix of 0 or an empty resource leaves no byte to send, which is a
  // failure. 18446744073709551616 is 2^64, one more than the integer holds, and counts as
  // unreadable.
  const Case cases[] = {
      {"bytes=0-99", 1000, false, std::pair<std::uint64_t, std::uint64_t>{0, 99}},
      {"bytes=900-", 1000, false, std::pair<std::uint64_t, std::uint64_t>{900, 999}},
      {"bytes=900-5000", 1000, false, std::pair<std::uint64_t, std::uint64_t>{900, 999}},
      {"bytes=-100", 1000, false, std::pair<std::uint64_t, std::uint64_t>{900, 999}},
      {"bytes=-5000", 1000, false, std::pair<std::uint64_t, std::uint64_t>{0, 999}},
      {"bytes=999-999", 1000, false, std::pair<std::uint64_t, std::uint64_t>{999, 999}},
      {"bytes=1000-", 1000, true, std::nullopt},
      {"bytes=-0", 1000, true, std::nullopt},
      {"bytes=0-", 0, true, std::nullopt},
      // What cannot be read is ignored: the whole resource.
      {"bytes=5-1", 1000, false, std::nullopt},
      {"bytes=0-1,5-6", 1000, false, std::nullopt},
      {"items=0-1", 1000, false, std::nullopt},
      {"bytes=a-", 1000, false, std::nullopt},
      {"bytes=1", 1000, false, std::nullopt},
      {"bytes=18446744073709551616-", 1000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The result has two layers: an error when no byte can be served, and otherwise an optional
    // that is empty when the header is to be ignored.
    auto r = ParseRange(c.header, c.size);
    ASSERT_EQ(!r, c.fails);
    // A failure has no inner value to compare.
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*r)->first, c.want->first);
      EXPECT_EQ((*r)->last, c.want->second);
    }
  }
}

}  // namespace
}  // namespace zel::server::http
