/*
 * Splits paths into segments, matches them against the registered routes in registration order and
 * dispatches. RouteGroup wraps each handler in its middleware before handing it to Router::Handle,
 * so the router stores only finished handlers. ServeHTTP stores the captured parameters and the
 * route pattern on the request, runs the handler, and turns any exception into a logged 500 after
 * dropping whatever had been written.
 */
#include "server/router.h"

#include <exception>

#include "base/strings.h"
#include "log/log.h"

namespace vl {

std::vector<std::string> SplitPath(std::string_view path) {
  size_t b = path.find_first_not_of('/');
  // "", "/" and "///" all become one empty segment.
  if (b == std::string_view::npos) return {""};
  size_t e = path.find_last_not_of('/');
  // Only outer slashes are trimmed: "//a//b/" becomes "a//b" and splits into {"a", "", "b"},
  // keeping the inner empty segment.
  path = path.substr(b, e - b + 1);
  std::vector<std::string> out;
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

bool endsWithDots(std::string_view s) { return s.size() >= 3 && s.substr(s.size() - 3) == "..."; }

bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                   std::map<std::string, std::string>* params) {
  std::map<std::string, std::string> captured;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    // Pattern "static..." matches path "/static/app.js" ({"static", "app.js"}) at its first
    // segment and ignores what follows; "/staticfoo" matches too, since only the prefix "static"
    // is checked.
    if (endsWithDots(seg)) {
      // A prefix segment takes this path segment and everything after it.
      if (i >= path.size()) return false;
      std::string_view prefix(seg.data(), seg.size() - 3);
      if (!path[i].starts_with(prefix)) return false;
      // Parameters captured before the prefix segment are kept; the prefix segment itself captures
      // nothing.
      if (params) *params = std::move(captured);
      return true;
    }
    if (i >= path.size()) return false;
    // "/sync/outcomes/:syncId" against "/sync/outcomes/42" captures syncId = "42".
    if (!seg.empty() && seg.front() == ':') {
      captured[seg.substr(1)] = path[i];
    } else if (seg != path[i]) {
      return false;
    }
  }
  // Extra path segments fail the match: "/sync/list/x" does not match "/sync/list".
  if (pattern.size() != path.size()) return false;
  // Captures are written out only on success, so a route that fails partway leaves *params
  // untouched.
  if (params) *params = std::move(captured);
  return true;
}

}  // namespace

RouteGroup RouteGroup::With(Middleware mw) const {
  // The middleware list is copied, so this group is unchanged and can keep registering.
  auto middleware = middleware_;
  middleware.push_back(std::move(mw));
  return RouteGroup(router_, std::move(middleware));
}

void RouteGroup::Handle(std::string method, std::string pattern, http::Handler handler) const {
  // Applying in reverse makes the first middleware outermost: with {A, B} the stored handler is
  // A(B(handler)).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) handler = (*it)(std::move(handler));
  router_.Handle(std::move(method), std::move(pattern), std::move(handler));
}

Router::Router() : notFound_(http::NotFound) {}

void Router::Handle(std::string method, std::string pattern, http::Handler handler) {
  // The pattern is split once here, not on every request.
  auto segments = SplitPath(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

int Router::Match(std::string_view method, std::string_view path, std::map<std::string, std::string>* params) const {
  const auto segments = SplitPath(path);
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    // The method is compared without regard to case, so a "GET" route never serves a HEAD request.
    if (!EqualFold(route.method, method)) continue;
    if (matchSegments(route.segments, segments, params)) return static_cast<int>(i);
  }
  return -1;
}

void Router::ServeHTTP(http::Response& w, http::Request& r) const {
  std::map<std::string, std::string> params;
  int idx = Match(r.Method, r.Path, &params);
  if (idx < 0) {
    notFound_(w, r);
    return;
  }
  const Route& route = routes_[static_cast<size_t>(idx)];
  // Parameters are moved into the request only after a route matched.
  r.PathParams = std::move(params);
  r.RoutePattern = route.pattern;
  std::string what;
  try {
    route.handler(w, r);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Whatever the handler had written is dropped: a half-built answer must
  // not reach the browser as a success.
  Log(kError, Sprintf("%s %s: handler failed: %s", route.method.c_str(), route.pattern.c_str(), what.c_str()), Echo::kConsole);
  // Reset discards the half-built answer before the 500 is written.
  w.Reset();
  http::Error(w, "500 Internal Server Error", 500);
}

}  // namespace vl
