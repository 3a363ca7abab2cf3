/*
 * Checks Router's matching, its route groups and its handling of a handler that throws. Each route
 * in tableRouter answers with its own pattern and path parameters, so a test reads which route won
 * straight from the body. The first matching route in registration order wins, with leading and
 * trailing slashes ignored. Groups wrap their routes in middleware, outermost first, and With
 * extends a group's chain.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "log/log.h"
#include "support/process.h"

namespace vl {
namespace {

// A router whose handlers answer their own pattern.
Router tableRouter() {
  Router r;
  auto add = [&](const char* method, const char* pattern) {
    // The body is the pattern, then " name=value" for each path parameter.
    r.Handle(method, pattern, [p = std::string(pattern)](http::Response& w, http::Request& req) {
      std::string body = p;
      for (const auto& [k, v] : req.PathParams) body += " " + k + "=" + v;
      w.Write(body);
    });
  };
  add("GET", "/logout");
  add("GET", "/sync/prev/log/:syncId");
  add("GET", "/sync/userdata");
  add("POST", "/sync/userdata");
  add("GET", "/sync/userdata/report");
  add("GET", "/");
  add("POST", "/auth");
  // The trailing ... makes a prefix route: it takes any path starting with /static, even
  // /staticky, but not /stati or /x/static.
  add("GET", "/static...");
  add("GET", "/status");
  add("GET", "/a/:x/:y");
  add("GET", "/a/b/c");  // shadowed by the pattern above
  return r;
}

struct RouteCase {
  const char* method;
  const char* path;
  int status;
  const char* body;  // "" for the 404 body
};

// The cases show methods compared without case, an empty path matching /, :syncId needing exactly
// one segment, HEAD not served by a GET route, and an empty middle segment bound as an empty
// parameter.
TEST(RouterTest, MatchesInRegistrationOrder) {
  const Router router = tableRouter();
  const RouteCase cases[] = {
      {"GET", "/logout", 200, "/logout"},
      {"get", "/logout", 200, "/logout"},  // method without case
      {"GET", "/logout/", 200, "/logout"},
      {"GET", "//logout//", 200, "/logout"},
      {"GET", "/status/", 200, "/status"},
      {"GET", "/", 200, "/"},
      {"GET", "", 200, "/"},
      {"GET", "//", 200, "/"},
      {"GET", "/sync/prev/log/42", 200, "/sync/prev/log/:syncId syncId=42"},
      {"GET", "/sync/prev/log/42/", 200, "/sync/prev/log/:syncId syncId=42"},
      {"GET", "/sync/prev/log/", 404, ""},
      {"GET", "/sync/prev/log/42/x", 404, ""},
      {"POST", "/sync/userdata", 200, "/sync/userdata"},
      {"GET", "/sync/userdata", 200, "/sync/userdata"},
      {"DELETE", "/sync/userdata", 404, ""},
      {"GET", "/sync/userdata/report", 200, "/sync/userdata/report"},
      {"GET", "/static/css/global.css", 200, "/static..."},
      {"GET", "/static", 200, "/static..."},
      {"GET", "/staticky/whatever/else", 200, "/static..."},
      {"GET", "/stati", 404, ""},
      {"GET", "/x/static", 404, ""},
      {"GET", "/auth", 404, ""},  // only POST is routed there
      {"POST", "/auth/", 200, "/auth"},
      {"HEAD", "/status", 404, ""},  // HEAD matches no GET route
      {"GET", "/a/b/c", 200, "/a/:x/:y x=b y=c"},
      {"GET", "/a//c", 200, "/a/:x/:y x= y=c"},
      {"GET", "/nothing", 404, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request req;
    req.Method = c.method;
    req.Path = c.path;
    http::Response w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 404) {
      // Every unmatched request gets the same plain-text 404 body.
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

// Middleware that records its name around the handler.
Middleware tag(std::string name, std::string& trace) {
  return [name, &trace](http::Handler next) {
    return [name, &trace, next](http::Response& w, http::Request& r) {
      trace += name + "(";
      next(w, r);
      trace += ")";
    };
  };
}

TEST(RouterTest, GroupsWrapEveryRouteInTheirMiddlewareInOrder) {
  std::string trace;
  Router router;
  const RouteGroup open = router.Group();
  const RouteGroup gated = router.Group({tag("gate", trace)});
  const RouteGroup inner = gated.With(tag("inner", trace));
  auto handler = [&](http::Response& w, http::Request&) {
    trace += "h";
    w.Write("ok");
  };
  open.Get("/a", handler);
  gated.Post("/b", handler);
  inner.Get("/c", handler);
  gated.Get("/a", handler);  // shadowed: /a is registered earlier on the open group
  const std::pair<const char*, const char*> cases[] = {
      {"GET /a", "h"}, {"POST /b", "gate(h)"}, {"GET /c", "gate(inner(h))"}};
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    trace.clear();
    const std::string line = request;
    http::Request r;
    r.Method = line.substr(0, line.find(' '));
    r.Path = line.substr(line.find(' ') + 1);
    http::Response w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(trace, want);
  }
  // Routes() lists all four registrations in order, the shadowed one included, so index 1 is the
  // gated /b.
  ASSERT_EQ(router.Routes().size(), 4u);
  EXPECT_EQ(router.Routes()[1].pattern, "/b");
}

TEST(RouterTest, ThrowingHandlerIsAnswered500AndLogged) {
  testing::TempDir dir;
  // The logger writes into a temp file so the failure line can be read back.
  ASSERT_TRUE(InitLogger(dir.File("vl.log"), 10, 30).has_value());
  Router router;
  router.Get("/boom/:id", [](http::Response& w, http::Request&) {
    // A header and a partial body are set before the throw, to check that the router discards
    // both.
    w.SetHeader("Set-Cookie", "half=built");
    w.Write("partial page");
    throw std::runtime_error("disk on fire");
  });
  http::Request r;
  r.Method = "GET";
  r.Path = "/boom/7";
  http::Response w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "500 Internal Server Error\n");
  EXPECT_TRUE(w.Header("Set-Cookie").empty());  // nothing of the half-built answer survives
  CloseLogger();
  std::ifstream in(dir.File("vl.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log line names the route pattern, /boom/:id, not the requested path, along with the
  // exception's message.
  EXPECT_NE(log.find("GET /boom/:id: handler failed: disk on fire"), std::string::npos) << log;
}

TEST(RouterTest, SplitPathTrimsSlashes) {
  // "/" gives one empty segment, not none; a trailing slash adds no segment, while an empty middle
  // segment is kept.
  EXPECT_EQ(SplitPath("/"), std::vector<std::string>{""});
  EXPECT_EQ(SplitPath("/a/b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath("a//b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace vl
