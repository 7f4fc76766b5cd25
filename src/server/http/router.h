#pragma once
// The route table. A route is a method, a path pattern, a handler, the label
// its figures are kept under, and the wrappers it runs inside. Finding a
// route: the most specific pattern that matches the path (a literal segment
// before a parameter, a parameter before the rest; on the same pattern, a
// route for the method before one for every method); 405 with Allow for a
// path some route has under another method, 404 for any other.
//
// Patterns are segments after a leading '/': literal text ("poll"), a
// parameter ("{id}": one whole segment, never empty), or, as the last
// segment only, the rest ("{path...}": the rest of the path, never empty,
// '/' included). A parameter never holds '/' and never matches empty.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/http/server.h"

namespace zel::server::http {

// Runs around a handler: may answer itself, change the request it passes
// on, or change the answer `next` gives.
using Wrapper = std::function<Response(const Request& req, const Handler& next)>;

struct Route {
  std::string method;  // "GET", "POST"; "*" for every method
  std::string pattern;
  Handler handler;
  // The figures' name for it; empty: the pattern, each parameter as "*".
  std::string label{};
  std::vector<Wrapper> wrappers{};  // the first is outermost
  // Set: the body goes to the sink this opens, piece by piece as it
  // arrives, and the handler runs once it is complete. Wrappers run then.
  SinkOpener stream_body{};
  std::size_t max_body = 0;  // 0: the server's limit
  // The whole body must have arrived within this, or the connection is
  // closed (0: only the server's idle limit).
  std::chrono::milliseconds body_deadline{0};
};

class Router {
 public:
  Router() = default;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  // Fails for a malformed pattern, or a method and pattern already taken.
  Result<void> Add(Route route);
  // Wraps every answer for a path starting with `prefix` ("" for all),
  // 404 and 405 included, outside the routes' own wrappers; the first
  // added is outermost.
  void Use(std::string prefix, Wrapper wrapper);
  // Answers the paths no route has, in place of 404.
  void Otherwise(Handler handler);

  struct Match {
    const Route* route = nullptr;  // null: 404, or 405 when `allow` is set
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // the methods the path has, for a 405
    std::string label;  // the route's, the path's for a 405, else "other"
  };
  Match Find(std::string_view method, std::string_view path) const;

  // The request answered by its route, inside the wrappers.
  Response Handle(const Request& req) const;
  // The same for a route found already (the server finds it at the head).
  Response Handle(Request req, const Match& match) const;

  // Every route's label, once each, in the order added.
  std::vector<std::string> Labels() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Entry {
    Route route;
    std::vector<Segment> segments;
    Handler wrapped;  // the handler inside the route's wrappers
  };
  static bool matches(const Entry& e, std::string_view path, std::vector<std::pair<std::string, std::string>>* params);
  static bool moreSpecific(const Entry& a, const Entry& b);

  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::pair<std::string, Wrapper>> around_;
  Handler otherwise_;
};

}  // namespace zel::server::http
