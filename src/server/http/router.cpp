/*
 * Turns path patterns into lists of segments and answers requests by comparing paths with them.
 * Add checks a pattern, splits it and builds the handler inside its wrappers once; Find scans the
 * whole table for the best entry and yields a Match, which Handle turns into a call. A Match
 * points into the table, so it must be used with the router that made it and not outlive it. Find
 * and Handle change nothing in the router.
 */
#include "server/http/router.h"

#include <algorithm>

#include "base/strings.h"

namespace zel::server::http {
namespace {

bool ValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string DefaultLabel(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += '*';
      // Add has refused unclosed parameters by now, so the brace is found; npos would wrap to 0 at
      // the next ++i and start the scan again.
      i = pattern.find('}', i);
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Result<void> Router::Add(Route route) {
  const std::string& p = route.pattern;
  auto bad = [&](const char* why) { return Fail(Errorf("route %s %s: %s", route.method.c_str(), p.c_str(), why)); };
  if (route.method.empty()) return bad("no method");
  if (!p.starts_with('/')) return bad("the pattern does not begin with '/'");
  if (!route.handler) return bad("no handler");
  auto e = std::make_unique<Entry>();
  std::string_view rest = std::string_view(p).substr(1);
  for (;;) {
    // Without a further '/', find gives npos and the segment is all that remains. The pattern "/"
    // thus becomes one empty literal, and "/a/" the literals "a" and "", which does not match the
    // path "/a".
    std::string_view seg = rest.substr(0, rest.find('/'));
    const bool last = seg.size() == rest.size();
    if (seg.starts_with('{')) {
      if (!seg.ends_with('}')) return bad("a parameter is not closed");
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment::Kind kind = Segment::kParam;
      if (name.ends_with("...")) {
        if (!last) return bad("the rest of the path can only be the last segment");
        name.remove_suffix(3);
        kind = Segment::kRest;
      }
      if (!ValidName(name)) return bad("a parameter's name is not letters, digits and '_'");
      for (const Segment& s : e->segments) {
        if (s.kind != Segment::kLiteral && s.text == name) return bad("a parameter's name is used twice");
      }
      e->segments.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return bad("a brace inside a literal segment");
      e->segments.push_back({Segment::kLiteral, std::string(seg)});
    }
    if (last) break;
    rest.remove_prefix(seg.size() + 1);
  }
  // Patterns are compared as text, so /a/{x} and /a/{y} count as different.
  for (const auto& other : entries_) {
    if (other->route.method == route.method && other->route.pattern == p) return bad("taken already");
  }
  if (route.label.empty()) route.label = DefaultLabel(p);
  Handler h = route.handler;
  // Built from the inside out: wrappers A, B end as A around B around the handler.
  for (auto w = route.wrappers.rbegin(); w != route.wrappers.rend(); ++w) {
    h = [w = *w, next = std::move(h)](const Request& req) { return w(req, next); };
  }
  e->wrapped = std::move(h);
  // p refers into route, so it must not be read after this move.
  e->route = std::move(route);
  entries_.push_back(std::move(e));
  return {};
}

void Router::Use(std::string prefix, Wrapper wrapper) { around_.emplace_back(std::move(prefix), std::move(wrapper)); }

void Router::Otherwise(Handler handler) { otherwise_ = std::move(handler); }

// With null params this only tests. Otherwise values are appended as segments match, so a failed
// match can leave some behind.
bool Router::matches(const Entry& e, std::string_view path, std::vector<std::pair<std::string, std::string>>* params) {
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < e.segments.size(); ++i) {
    const Segment& s = e.segments[i];
    if (s.kind == Segment::kRest) {
      if (rest.empty()) return false;
      if (params != nullptr) params->emplace_back(s.text, std::string(rest));
      return true;
    }
    std::string_view seg = rest.substr(0, rest.find('/'));
    const bool last = seg.size() == rest.size();
    if (s.kind == Segment::kLiteral ? seg != s.text : seg.empty()) return false;
    if (s.kind == Segment::kParam && params != nullptr) params->emplace_back(s.text, std::string(seg));
    // The path has no more segments than the pattern, nor fewer.
    if (last != (i + 1 == e.segments.size())) return false;
    if (!last) rest.remove_prefix(seg.size() + 1);
  }
  return true;
}

// False both ways means a tie. The first differing kind decides, so for /a/b the pattern /a/{x}
// beats /{x}/b. This relies on the order of the Kind enumerators.
bool Router::moreSpecific(const Entry& a, const Entry& b) {
  // Segment by segment: a literal beats a parameter, which beats the rest.
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  const Entry* best = nullptr;
  const Entry* best_any = nullptr;  // whatever its method, for a 405
  for (const auto& e : entries_) {
    if (!matches(*e, path, nullptr)) continue;
    if (best_any == nullptr || moreSpecific(*e, *best_any)) best_any = e.get();
    // Only routes that take the method compete for best: with GET /a/{x} and POST /a/b, a GET of
    // /a/b goes to /a/{x}.
    if (e->route.method != "*" && e->route.method != method) {
      if (m.allow.find(e->route.method) == std::string::npos) {
        m.allow += (m.allow.empty() ? "" : ", ") + e->route.method;
      }
      continue;
    }
    // A route for the method beats one for every method on the same pattern.
    if (best == nullptr || moreSpecific(*e, *best) ||
        (!moreSpecific(*best, *e) && best->route.method == "*" && e->route.method != "*")) {
      best = e.get();
    }
  }
  if (best != nullptr) {
    // Entries are held by pointer, so this address survives growth of the table.
    m.route = &best->route;
    m.allow.clear();
    // A second pass, so that only the winner's parameters are collected.
    matches(*best, path, &m.params);
    m.label = best->route.label;
  } else {
    m.label = best_any != nullptr ? best_any->route.label : "other";
  }
  return m;
}

Response Router::Handle(const Request& req) const { return Handle(req, Find(req.method, req.path)); }

// Takes its own copy of the request, since it fills in the parameters and label that handlers and
// wrappers read.
Response Router::Handle(Request req, const Match& match) const {
  req.params = match.params;
  req.route = match.label;
  Handler inner;
  if (match.route != nullptr) {
    // Finds the entry by the route's address, because the Match holds the route and not its
    // wrapped handler.
    for (const auto& e : entries_) {
      if (&e->route == match.route) inner = e->wrapped;
    }
  } else if (!match.allow.empty()) {
    inner = [allow = match.allow](const Request&) {
      Response r = ErrorResponse(405, "method not allowed");
      r.headers.emplace_back("Allow", allow);
      return r;
    };
  } else if (otherwise_) {
    inner = otherwise_;
  } else {
    inner = [](const Request&) { return ErrorResponse(404, "not found"); };
  }
  // Going backwards puts the first added outermost. The prefix is plain text, not whole segments:
  // "/v1" also covers /v10. The path tested is the one that arrived, even if a wrapper passes on
  // another.
  for (auto a = around_.rbegin(); a != around_.rend(); ++a) {
    if (!req.path.starts_with(a->first)) continue;
    inner = [w = &a->second, next = std::move(inner)](const Request& r) { return (*w)(r, next); };
  }
  return inner(req);
}

// Does not include "other", the label Find gives to a path that no route has.
std::vector<std::string> Router::Labels() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (std::find(out.begin(), out.end(), e->route.label) == out.end()) out.push_back(e->route.label);
  }
  return out;
}

}  // namespace zel::server::http
