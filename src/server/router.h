// The application's router: routes matched in registration order.
//
// A route matches when its method equals the request's (without regard to
// case) and its pattern matches the path. Path and pattern are split into
// segments at "/" after leading and trailing slashes are trimmed, so
// "/status/" is "/status". A pattern segment ":name" matches any one
// segment and captures it under "name"; a segment ending in "..." matches a
// path segment that begins with the text before the dots together with
// everything after it. Other segments match literally, and the counts must
// be equal. HEAD matches no GET route. Nothing matching: the not-found
// handler (404 "404 page not found").
//
// Routes are registered through groups: a group applies its middleware
// (the authentication gate, for instance) to every route registered on it,
// so no route wraps its handler by hand. A handler that throws is answered
// 500 and the exception is logged with the route.
//
// Thread-safety: register everything before serving; ServeHTTP may then run
// on any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.h"

namespace vl {

// Wraps a handler into one that runs before (and maybe instead of) it.
using Middleware = std::function<http::Handler(http::Handler)>;

class Router;

// A view of the router that registers routes with its middleware applied,
// outermost first. Cheap to copy; registration order is the router's.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::vector<Middleware> middleware = {})
      : router_(router), middleware_(std::move(middleware)) {}
  // A group that adds `mw` inside this group's middleware.
  RouteGroup With(Middleware mw) const;

  void Handle(std::string method, std::string pattern, http::Handler handler) const;
  void Get(std::string pattern, http::Handler handler) const { Handle("GET", std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, http::Handler handler) const {
    Handle("POST", std::move(pattern), std::move(handler));
  }

 private:
  Router& router_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  Router();

  void Handle(std::string method, std::string pattern, http::Handler handler);
  void Get(std::string pattern, http::Handler handler) { Handle("GET", std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, http::Handler handler) { Handle("POST", std::move(pattern), std::move(handler)); }
  void SetNotFound(http::Handler handler) { notFound_ = std::move(handler); }
  // A group on this router with the given middleware.
  RouteGroup Group(std::vector<Middleware> middleware = {}) { return RouteGroup(*this, std::move(middleware)); }

  // Dispatches to the first matching route, filling r.PathParams.
  void ServeHTTP(http::Response& w, http::Request& r) const;

  // The first matching route's index in registration order, or -1.
  int Match(std::string_view method, std::string_view path, std::map<std::string, std::string>* params) const;

  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    http::Handler handler;
  };
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  http::Handler notFound_;
};

// "/a/b/" -> {"a", "b"}; "/" -> {""}.
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace vl
